#include "UdpTestClient.h"

#include <chrono>

#include "udp/UdpProtocol.h"

namespace trktest {

UdpTestClient::UdpTestClient()
{
    QString error;
    m_open = m_exchange.open(QStringLiteral("127.0.0.1"), &error);
}

bool UdpTestClient::sendRaw(const QByteArray &bytes) { return m_exchange.sendRaw(bytes); }

bool UdpTestClient::sendText(const QString &text) { return m_exchange.sendText(text); }

QByteArray UdpTestClient::receiveRaw(int timeoutMs)
{
    QByteArray datagram;
    if (!m_exchange.receiveDatagram(timeoutMs, &datagram))
        return {};
    return datagram;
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

QStringList replyFields(const QString &reply) { return trkctl::ReplyFields(reply); }

}  // namespace trktest
