/*
 * Sends requests to the host's request port and waits for replies on this computer's fixed reply
 * port, using two plain UDP sockets: one bound to udp::kReplyPort for incoming datagrams, one
 * connected to the host's udp::kListenPort for outgoing ones. open() must succeed before any send
 * or receive. sendRaw connects the sending socket on its first use. receiveDatagram watches that
 * socket for a refusal while waiting on the listening one, which is how refused() becomes true.
 * receive then decodes each datagram as tagged text or as a serialised byte array.
 */
#include "UdpExchange.h"

#include <QDataStream>
#include <QHostInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"

namespace trkctl {

UdpExchange::UdpExchange() = default;

UdpExchange::~UdpExchange()
{
    if (m_listen >= 0)
        close(m_listen);
    if (m_send >= 0)
        close(m_send);
}

bool UdpExchange::open(const QString &host, QString *error)
{
    // A literal address is used as given; otherwise the first IPv4 address of a lookup is taken,
    // so a name with only IPv6 addresses fails below.
    if (!m_host.setAddress(host)) {
        const QHostInfo info = QHostInfo::fromName(host);
        for (const QHostAddress &a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                m_host = a;
                break;
            }
        }
    }
    bool isV4 = false;
    const quint32 v4 = m_host.toIPv4Address(&isV4);
    if (!isV4) {
        *error = QStringLiteral("cannot resolve %1 to an IPv4 address").arg(host);
        return false;
    }
    (void)v4;
    m_listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_send = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // When only one socket was created, it stays open until the destructor closes it.
    if (m_listen < 0 || m_send < 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kReplyPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        *error = QStringLiteral("cannot listen on UDP port %1: %2")
                     .arg(udp::kReplyPort)
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

bool UdpExchange::sendRaw(const QByteArray &bytes)
{
    // Connected, so the kernel hands back the "port unreachable" answer of a
    // computer where nothing listens (see receive()).
    if (!m_connected) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(udp::kListenPort);
        sa.sin_addr.s_addr = htonl(m_host.toIPv4Address());
        // On failure m_connected stays false, so the next send tries to connect again.
        m_connected = ::connect(m_send, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
        if (!m_connected)
            return false;
    }
    return send(m_send, bytes.constData(), static_cast<size_t>(bytes.size()), 0) == bytes.size();
}

bool UdpExchange::sendText(const QString &text)
{
    return sendRaw(udp::SerializeText(text));
}

bool UdpExchange::receiveDatagram(int timeoutMs, QByteArray *datagram)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // With no events requested, poll still reports POLLERR on the sending socket, and that is
        // how a "port unreachable" answer shows up.
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_send, 0, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0)
            return false;
        if (p[1].revents & POLLERR) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(m_send, SOL_SOCKET, SO_ERROR, &err, &len);
            // Any other pending error is ignored and the wait continues until the deadline.
            if (err == ECONNREFUSED) {
                m_refused = true;
                return false;
            }
        }
        if (p[0].revents & POLLIN)
            break;
    }
    // 65536 bytes covers the largest UDP payload, so no datagram is cut short.
    QByteArray buf(65536, '\0');
    const ssize_t n = recv(m_listen, buf.data(), static_cast<size_t>(buf.size()), 0);
    if (n <= 0)
        return false;
    buf.resize(static_cast<int>(n));
    *datagram = buf;
    return true;
}

bool UdpExchange::receive(int timeoutMs, QString *text, QByteArray *binary)
{
    QByteArray buf;
    if (!receiveDatagram(timeoutMs, &buf))
        return false;
    // A text reply is a serialised string beginning with the tag; anything
    // else is a serialised byte array.
    const QString t = udp::ParseText(buf);
    if (t.startsWith(QLatin1String(udp::kTag))) {
        *text = t;
        binary->clear();
        return true;
    }
    QDataStream s(buf);
    s.setVersion(QDataStream::Qt_5_6);
    QByteArray bytes;
    s >> bytes;
    text->clear();
    *binary = s.status() == QDataStream::Ok ? bytes : QByteArray();
    return true;
}

QStringList ReplyFields(const QString &text)
{
    // "ok~|~3" gives ["ok", "3"]; a text without the separator gives one field.
    return text.split(QStringLiteral("~|~"));
}

}  // namespace trkctl
