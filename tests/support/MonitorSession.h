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

    // Starts the messaging library's sockets if need be and logs in to
    // 127.0.0.1:`port`, from `source` when given (a loopback address such as
    // 127.0.0.2: another peer of the same computer).
    bool open(int port = 9991, int timeoutMs = 10000, const std::string &source = std::string());
    RVXCli *cli() const { return m_cli; }
    // Sends `name` with `data` (`withData` false: no _Data at all); its _Code,
    // INT32_MIN without an answer; _Text and _Data when asked for.
    int call(const std::string &name, const std::string &data, std::string *text = nullptr, QByteArray *out = nullptr,
             bool withData = true);
    // The same, its _Text only.
    int command(const std::string &name, const std::string &data, std::string *text = nullptr)
    {
        return call(name, data, text);
    }

private:
    RVXCli *m_cli = nullptr;
    int m_timeoutMs = 10000;
};

}  // namespace trktest

#endif
