#include "UdpTestClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"

namespace trktest {

UdpTestClient::UdpTestClient()
{
    m_listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kReplyPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(m_listen);
        m_listen = -1;
    }
    m_send = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

UdpTestClient::~UdpTestClient()
{
    if (m_listen >= 0)
        close(m_listen);
    if (m_send >= 0)
        close(m_send);
}

bool UdpTestClient::sendRaw(const QByteArray &bytes)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kListenPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(m_send, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                  reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == bytes.size();
}

bool UdpTestClient::sendText(const QString &text)
{
    return sendRaw(udp::SerializeText(text));
}

QByteArray UdpTestClient::receiveRaw(int timeoutMs)
{
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return {};
    QByteArray buf(65536, '\0');
    const ssize_t n = recv(m_listen, buf.data(), static_cast<size_t>(buf.size()), 0);
    if (n <= 0)
        return {};
    buf.resize(static_cast<int>(n));
    return buf;
}

QString UdpTestClient::receiveText(int timeoutMs)
{
    const QByteArray raw = receiveRaw(timeoutMs);
    if (raw.isEmpty())
        return QString();
    return udp::ParseText(raw);
}

QStringList UdpTestClient::receiveUntilFinal(int timeoutMs)
{
    QStringList out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return out;
        const QString reply = receiveText(static_cast<int>(left));
        if (reply.isNull())
            return out;
        out << reply;
        const QStringList f = replyFields(reply);
        if (f.size() < 2 || f[1] != "MESSAGE_CONFIG" || f.last() != "0")
            return out;
    }
}

void UdpTestClient::drain()
{
    while (!receiveRaw(0).isEmpty()) {
    }
}

QStringList replyFields(const QString &reply)
{
    return reply.split("~|~");
}

}  // namespace trktest
