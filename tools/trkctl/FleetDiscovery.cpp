#include "FleetDiscovery.h"

#include <QHostAddress>
#include <QHostInfo>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"

namespace trkctl {
namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool SendTo(int fd, const QHostAddress &to, const QByteArray &bytes)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kListenPort);
    sa.sin_addr.s_addr = htonl(to.toIPv4Address());
    return ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
           bytes.size();
}

QHostAddress Resolve(const QString &host)
{
    QHostAddress a;
    if (a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol)
        return a;
    for (const QHostAddress &x : QHostInfo::fromName(host).addresses())
        if (x.protocol() == QAbstractSocket::IPv4Protocol)
            return x;
    return QHostAddress();
}

}  // namespace

bool DiscoverFleet(const QString &broadcast, const QStringList &named, int timeoutMs,
                   std::vector<FleetMember> *members, QString *error)
{
    Fd listen(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd send(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (listen.get() < 0 || send.get() < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(send.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kReplyPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listen.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *error = QStringLiteral("cannot listen on UDP port %1: %2")
                     .arg(udp::kReplyPort)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray request = udp::SerializeText(QStringLiteral("RVXUDP|CONFIG_CONNECT_GET"));
    std::map<quint32, FleetMember> found;   // by address, so the order is stable
    bool sent = false;
    if (!broadcast.isEmpty()) {
        const QHostAddress b = Resolve(broadcast);
        if (b.isNull()) {
            *error = QStringLiteral("%1 is not an IPv4 address").arg(broadcast);
            return false;
        }
        sent = SendTo(send.get(), b, request) || sent;
    }
    for (const QString &host : named) {
        const QHostAddress a = Resolve(host);
        FleetMember m;
        m.address = a.isNull() ? host : a.toString();
        found[a.isNull() ? 0xffffffffu - quint32(found.size()) : a.toIPv4Address()] = m;
        if (!a.isNull())
            sent = SendTo(send.get(), a, request) || sent;
    }
    if (!sent) {
        *error = QStringLiteral("the request could not be sent: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{listen.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        QByteArray buf(65536, '\0');
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(listen.get(), buf.data(), size_t(buf.size()), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n <= 0)
            continue;
        buf.resize(int(n));
        const QStringList f = udp::ParseText(buf).split(QStringLiteral("~|~"));
        // tag, "CONFIG_CONNECT_SET", computer, run, ..., repository, version
        if (f.size() != 7 || f[1] != QLatin1String("CONFIG_CONNECT_SET"))
            continue;
        const quint32 addr = ntohl(from.sin_addr.s_addr);
        FleetMember &m = found[addr];
        m.address = QHostAddress(addr).toString();
        m.computer = f[2];
        m.service = f[3];
        m.version = f[6];
        m.answered = true;
    }
    members->clear();
    for (auto &entry : found)
        members->push_back(entry.second);
    return true;
}

}  // namespace trkctl
