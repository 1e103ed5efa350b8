#ifndef TRKCTL_MONITORCLIENT_H
#define TRKCTL_MONITORCLIENT_H

// A Monitor session of trkctl: logs in to a service's Monitor server and
// sends text commands (_PACKET) one at a time. Kept apart from printing so
// other front ends can reuse it.

#include <QByteArray>
#include <QString>
#include <memory>

#include "TrkRvx.h"

namespace trkctl {

constexpr int kMonitorPort = 9991;
// The login name of trkctl's Monitor sessions, and how long a login may take.
constexpr char kMonitorLogin[] = "login";
constexpr int kMonitorLoginTimeoutMs = 10000;

// Frees a client of the messaging library.
struct RvxCliDeleter {
    void operator()(RVXCli *c) const;
};

struct MonitorReply {
    int code = -1;
    QString text;      // _Text
    QByteArray data;   // _Data, empty when absent
};

// The messaging library's socket layer for the life of the object.
class MonitorLibrary {
public:
    MonitorLibrary();
    ~MonitorLibrary();
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

class MonitorClient {
public:
    MonitorClient();
    ~MonitorClient();
    MonitorClient(const MonitorClient &) = delete;
    MonitorClient &operator=(const MonitorClient &) = delete;

    // Logs in; false with `error` set. The CONNECT_SET text that follows the
    // login is kept (connectSet()).
    bool open(const QString &host, int port, int timeoutMs, QString *error);
    // Sends `command` with `data` (null: no _Data) and waits for the reply.
    bool call(const char *command, const QByteArray *data, int timeoutMs, MonitorReply *reply, QString *error);
    // "computer~|~service~|~25~|~0~|~time~|~version", or empty.
    const QString &connectSet() const { return m_connectSet; }

private:
    std::unique_ptr<RVXCli, RvxCliDeleter> m_cli;
    QString m_connectSet;
};

// Why a library call failed, in words.
QString MonitorError(int rc);

}  // namespace trkctl

#endif
