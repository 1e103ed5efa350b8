#ifndef TRKCTL_WEB_WEBOPTIONS_H
#define TRKCTL_WEB_WEBOPTIONS_H

// The command line of "trkctl web" read into checked values.

#include <QString>
#include <QStringList>

namespace trkweb {

struct ListenAddress {
    QString host;
    int port = 0;
};

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (loopback); port 0 takes any free
// port. False with `error` set.
bool ParseListen(const QString &text, ListenAddress *out, QString *error);
// Whether only this computer can reach `host` ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackHost(const QString &host);
// The broadcast addresses of this computer's interfaces that are up.
QStringList LocalBroadcastAddresses();
// `host` as an IPv4 address text, or empty when it does not resolve.
QString ResolveIPv4(const QString &host);

}  // namespace trkweb

#endif
