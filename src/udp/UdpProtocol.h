#ifndef UDP_UDPPROTOCOL_H
#define UDP_UDPPROTOCOL_H

// Datagram formats of the configuration channel. Text datagrams are one
// QString serialised by QDataStream version 17 (Qt 5.6), big-endian; binary
// replies are one serialised QByteArray.

#include <QByteArray>
#include <QString>

namespace udp {

constexpr quint16 kListenPort = 1352;   // requests arrive here
constexpr quint16 kReplyPort = 1454;    // replies go to the sender's address here

inline constexpr char kTag[] = "RVXUDP";
inline constexpr char kNewConfigMark[] = "RVXUDP|NEW_CONFIG|";

// Reply texts. Placeholders are filled in one pass (multi-argument
// QString::arg), so a "%1" inside an inserted text is never replaced again.
inline constexpr char kMessageReply[] = "RVXUDP~|~MESSAGE_CONFIG~|~%1~|~%2~|~%3";
inline constexpr char kConnectReply[] = "RVXUDP~|~CONFIG_CONNECT_SET~|~%1~|~%2~|~%3~|~%4~|~%5";
inline constexpr char kStatusReply[] = "RVXUDP~|~CONFIG_STATUS_SET~|~%1~|~%2~|~";
inline constexpr char kDisconnectReply[] = "RVXUDP~|~DISCONNECT~|~%1";
inline constexpr char kConfigFileReply[] = "RVXUDP~|~ENCRYPT_CFG_CONFIG~|~";

QByteArray SerializeText(const QString &text);
QByteArray SerializeBytes(const QByteArray &bytes);
// Reads one serialised QString; an empty string when the bytes are not one.
QString ParseText(const QByteArray &datagram);

}  // namespace udp

#endif
