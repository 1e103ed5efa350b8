#ifndef TRKCTL_WEB_MONITORLINK_H
#define TRKCTL_WEB_MONITORLINK_H

// A Monitor session with one service, logged in on first use and again after
// it broke. Calls are serialised: one request at a time per session.

#include <QByteArray>
#include <QString>
#include <mutex>

struct RVXCli;

namespace trkweb {

constexpr int kMonitorPort = 9991;

// A _RESULT as it came back.
struct MonitorReply {
    int code = 0;
    QString text;
    QByteArray data;
};

class MonitorLink {
public:
    MonitorLink(const QString &host, int port, int timeoutMs);
    ~MonitorLink();
    MonitorLink(const MonitorLink &) = delete;
    MonitorLink &operator=(const MonitorLink &) = delete;

    // Sends the text command `name` with `data` and waits for its _RESULT.
    // False with `error` when the session cannot be opened or gives no answer
    // in time (the session is then dropped and opened again by the next call).
    bool call(const QString &name, const QByteArray &data, MonitorReply *reply, QString *error);

private:
    bool openLocked(QString *error);
    void dropLocked();

    const QString m_host;
    const int m_port;
    const int m_timeoutMs;
    std::mutex m_mutex;        // guards m_cli and serialises calls
    RVXCli *m_cli = nullptr;
};

// The messaging library's socket layer, active while this object lives.
class MessagingLayer {
public:
    MessagingLayer();
    ~MessagingLayer();
    MessagingLayer(const MessagingLayer &) = delete;
    MessagingLayer &operator=(const MessagingLayer &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

}  // namespace trkweb

#endif
