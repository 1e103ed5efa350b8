#ifndef TRKCTL_UDPEXCHANGE_H
#define TRKCTL_UDPEXCHANGE_H

// The configurator side of the UDP channel: requests go to HOST:1352, replies
// come back to this computer's port 1454.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace trkctl {

class UdpExchange {
public:
    UdpExchange();
    ~UdpExchange();
    UdpExchange(const UdpExchange &) = delete;
    UdpExchange &operator=(const UdpExchange &) = delete;

    // Resolves the host and binds the reply port. False with `error` set.
    bool open(const QString &host, QString *error);

    bool sendText(const QString &text);
    bool sendRaw(const QByteArray &bytes);

    // One datagram on the reply port within `timeoutMs`, as it came. False on
    // time-out.
    bool receiveDatagram(int timeoutMs, QByteArray *datagram);
    // One reply from the service within `timeoutMs`: `text` is set for a text
    // reply, `binary` for a binary one. False on time-out.
    bool receive(int timeoutMs, QString *text, QByteArray *binary);
    // The computer answered "port unreachable": nothing listens on its
    // request port. Set by receive().
    bool refused() const { return m_refused; }

private:
    QHostAddress m_host;
    int m_listen = -1;
    int m_send = -1;
    bool m_connected = false;
    bool m_refused = false;
};

// Fields of a reply text, split at "~|~".
QStringList ReplyFields(const QString &text);

}  // namespace trkctl

#endif
