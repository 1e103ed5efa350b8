// A datagram on the configuration port: read as a serialised string, split
// into fields, and checked for the binary NEW_CONFIG mark, as the endpoint does.
#include "udp/UdpProtocol.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const QString text = udp::ParseText(datagram);
    if (text.startsWith(udp::kTag)) {
        const QStringList fields = text.split('|');
        // The reply formats must take any field back without trouble.
        if (fields.size() > 1)
            udp::SerializeText(QString::fromLatin1(udp::kMessageReply).arg(fields[0], fields[1], "4"));
    } else if (!datagram.isEmpty()) {
        datagram.indexOf(udp::kNewConfigMark);
    }
    return 0;
}
