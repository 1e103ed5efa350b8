#ifndef TRKCTL_WEB_MONITORLINK_H
#define TRKCTL_WEB_MONITORLINK_H

// A Monitor session with one service (trkctl's Monitor client), logged in on
// first use and again after it broke. Calls are serialised: one request at a
// time per session, whichever thread of the web server asks.

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>

#include "MonitorClient.h"

namespace trkweb {

using trkctl::MonitorReply;

class MonitorLink {
public:
    MonitorLink(const QString &host, int port, int timeoutMs);
    ~MonitorLink();
    MonitorLink(const MonitorLink &) = delete;
    MonitorLink &operator=(const MonitorLink &) = delete;

    // Sends the text command `name` with `data` (null: no _Data) and waits
    // for its _RESULT. False with `error` when the session cannot be opened
    // or gives no answer in time (the session is then dropped and opened
    // again by the next call).
    bool call(const char *name, const QByteArray &data, MonitorReply *reply, QString *error);

private:
    const QString m_host;
    const int m_port;
    const int m_timeoutMs;
    std::mutex m_mutex;   // guards m_client and serialises calls
    std::unique_ptr<trkctl::MonitorClient> m_client;
};

}  // namespace trkweb

#endif
