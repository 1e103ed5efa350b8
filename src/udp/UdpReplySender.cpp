#include "udp/UdpReplySender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/LogDebug.h"

UdpReplySender &UdpReplySender::instance()
{
    // Never destroyed: detached handler threads may still send at exit.
    static UdpReplySender *sender = new UdpReplySender;
    return *sender;
}

UdpReplySender::UdpReplySender()
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    reopen(true);
    reopen(false);
}

int &UdpReplySender::socketFor(bool v4)
{
    return v4 ? m_fd4 : m_fd6;
}

bool UdpReplySender::reopen(bool v4)
{
    int &fd = socketFor(v4);
    if (fd >= 0)
        ::close(fd);
    fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CLogDebug() << "ERROR: не удалось открыть сокет ответов UDP:" << strerror(errno);
        return false;
    }
    return true;
}

ssize_t UdpReplySender::sendOnce(bool v4, const QByteArray &datagram, const QHostAddress &address, quint32 ip4,
                                 quint16 port)
{
    const int fd = socketFor(v4);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (v4) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(ip4);
        return sendto(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                      reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    const Q_IPV6ADDR a = address.toIPv6Address();
    memcpy(&sa.sin6_addr, &a, sizeof(a));
    sa.sin6_scope_id = address.scopeId().toUInt();
    return sendto(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                  reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

bool UdpReplySender::send(const QByteArray &datagram, const QHostAddress &address, quint16 port)
{
    if (address.isNull())
        return false;
    std::lock_guard<std::mutex> lock(m_SendMutex);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);   // also unwraps ::ffff:a.b.c.d
    if (socketFor(isV4) < 0 && !reopen(isV4))
        return false;
    ssize_t n = sendOnce(isV4, datagram, address, v4, port);
    if (n < 0 && errno != EMSGSIZE && errno != EINTR) {
        // A socket that failed may stay broken: the next one is fresh. The
        // datagram itself is sent once more on it.
        if (reopen(isV4))
            n = sendOnce(isV4, datagram, address, v4, port);
    }
    return n == datagram.size();
}
