/*
 * Finds services over UDP: one socket sends the serialized CONFIG_CONNECT_GET request to each
 * target's listen port, another, bound to the reply port on all interfaces, collects answers until
 * the window ends. Each datagram is parsed as a CONFIG_CONNECT_SET text and kept once per sender
 * address, the address taken from the datagram rather than the answer. Fd closes each socket on
 * every return path.
 */
#include "web/UdpDiscovery.h"

#include <QHostAddress>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"
#include "web/WebOptions.h"

namespace trkweb {
namespace {

// Fields of the connect answer.
enum { kCaTag, kCaKind, kCaComputer, kCaRun, kCaZero, kCaRepository, kCaVersion, kCaFields };
constexpr char kRequest[] = "RVXUDP|CONFIG_CONNECT_GET";

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool resolveV4(const QString &host, quint32 *address)
{
    // ok stays false when the resolved text is not an IPv4 address, so IPv6-only or unknown names
    // count as unresolved.
    bool ok = false;
    *address = QHostAddress(ResolveIPv4(host)).toIPv4Address(&ok);
    return ok;
}

QString strerrorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

bool ParseConnectAnswer(const QString &text, FoundService *service)
{
    // Exactly seven ~|~-separated fields are required; the zero and repository fields are not
    // read.
    const QStringList f = text.split(QStringLiteral("~|~"));
    if (f.size() != kCaFields || f[kCaTag] != QLatin1String(udp::kTag) ||
        f[kCaKind] != QLatin1String("CONFIG_CONNECT_SET"))
        return false;
    service->computer = f[kCaComputer];
    service->run = f[kCaRun];
    service->version = f[kCaVersion];
    return true;
}

bool DiscoverServices(const QStringList &targets, int windowMs, std::vector<FoundService> *found, QString *error)
{
    found->clear();
    error->clear();
    Fd listen(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd send(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (listen.get() < 0 || send.get() < 0) {
        *error = strerrorText();
        return false;
    }
    int one = 1;
    setsockopt(listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // SO_BROADCAST is needed for sendto to a broadcast address to be allowed.
    setsockopt(send.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kReplyPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        *error = QStringLiteral("cannot listen on UDP port %1: %2").arg(udp::kReplyPort).arg(strerrorText());
        return false;
    }
    const QByteArray request = udp::SerializeText(QString::fromLatin1(kRequest));
    QStringList unresolved;
    for (const QString &target : targets) {
        quint32 address = 0;
        if (!resolveV4(target, &address)) {
            unresolved << target;
            continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udp::kListenPort);
        to.sin_addr.s_addr = htonl(address);
        // A failed sendto is not reported; that target simply does not answer.
        sendto(send.get(), request.constData(), size_t(request.size()), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to));
    }
    // Unresolved targets are named in error, yet discovery goes on and returns true.
    if (!unresolved.isEmpty())
        *error = QStringLiteral("cannot resolve %1").arg(unresolved.join(QStringLiteral(", ")));

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    // 64 KiB holds any UDP datagram, so no answer is truncated.
    QByteArray buf(65536, '\0');
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{listen.get(), POLLIN, 0};
        // A timeout or poll error goes back to the top, where the remaining time is checked again.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = recvfrom(listen.get(), buf.data(), size_t(buf.size()), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0)
            continue;
        FoundService s;
        if (!ParseConnectAnswer(udp::ParseText(buf.left(int(n))), &s))
            continue;   // an answer to someone else's request, or noise
        s.address = QHostAddress(ntohl(from.sin_addr.s_addr)).toString();
        // Duplicates are found by address, so of a computer reached both by broadcast and by name,
        // the first answer is kept.
        bool seen = false;
        for (const FoundService &f : *found)
            seen = seen || f.address == s.address;
        if (!seen)
            found->push_back(s);
    }
    return true;
}

}  // namespace trkweb
