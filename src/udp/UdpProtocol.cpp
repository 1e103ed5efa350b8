#include "udp/UdpProtocol.h"

#include <QDataStream>

namespace udp {

QByteArray SerializeText(const QString &text)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_5_6);
    s << text;
    return out;
}

QByteArray SerializeBytes(const QByteArray &bytes)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_5_6);
    s << bytes;
    return out;
}

QString ParseText(const QByteArray &datagram)
{
    QDataStream s(datagram);
    s.setVersion(QDataStream::Qt_5_6);
    QString text;
    s >> text;
    if (s.status() != QDataStream::Ok)
        return QString();
    return text;
}

}  // namespace udp
