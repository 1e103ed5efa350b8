#include "udp/UdpReplySender.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UdpReplySender &UdpReplySender::instance()
{
    // Never destroyed: detached handler threads may still send at exit.
    static UdpReplySender *sender = new UdpReplySender;
    return *sender;
}

UdpReplySender::UdpReplySender()
{
    m_fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool UdpReplySender::send(const QByteArray &datagram, const QHostAddress &address, quint16 port)
{
    if (address.isNull())
        return false;
    std::lock_guard<std::mutex> lock(m_SendMutex);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);   // also unwraps ::ffff:a.b.c.d
    ssize_t n = -1;
    if (isV4 && m_fd4 >= 0) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(v4);
        n = sendto(m_fd4, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                   reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    } else if (!isV4 && m_fd6 >= 0) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        memcpy(&sa.sin6_addr, &a, sizeof(a));
        sa.sin6_scope_id = address.scopeId().toUInt();
        n = sendto(m_fd6, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                   reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    }
    return n == datagram.size();
}
