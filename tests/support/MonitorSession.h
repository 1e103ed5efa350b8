#ifndef TESTS_SUPPORT_MONITORSESSION_H
#define TESTS_SUPPORT_MONITORSESSION_H

// A Monitor session of a test against the real service: logged in with the
// test login, text commands sent one at a time, freed with the object.

#include <QByteArray>
#include <climits>
#include <string>

struct RVXCli;

namespace trktest {

class MonitorSession {
public:
    MonitorSession() = default;
    ~MonitorSession();
    MonitorSession(const MonitorSession &) = delete;
    MonitorSession &operator=(const MonitorSession &) = delete;

    // Starts the messaging library's sockets if need be and logs in.
    bool open(int port = 9991, int timeoutMs = 10000);
    RVXCli *cli() const { return m_cli; }
    // Sends `name` with `data` (`withData` false: no _Data at all); its _Code,
    // INT32_MIN without an answer; _Text and _Data when asked for.
    int call(const std::string &name, const std::string &data, std::string *text = nullptr, QByteArray *out = nullptr,
             bool withData = true);

private:
    RVXCli *m_cli = nullptr;
    int m_timeoutMs = 10000;
};

}  // namespace trktest

#endif
