/*
 * Reads and checks the command-line values of the web command: the listen address, whether a host
 * is reachable only from this computer, the IPv4 broadcast addresses of the local interfaces, and
 * a host name resolved to IPv4 text.
 */
#include "web/WebOptions.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace trkweb {

bool ParseListen(const QString &text, ListenAddress *out, QString *error)
{
    // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080".
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        *error = QStringLiteral("--listen is HOST:PORT, e.g. 127.0.0.1:8080");
        return false;
    }
    QString host = text.left(colon);
    // Brackets are stripped ("[::1]" becomes "::1"). An unbracketed host that still holds a colon,
    // such as from "::1:8080", is refused, because its split point cannot be told apart from the
    // address's own colons.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("an IPv6 address is written in brackets: [::1]:8080");
        return false;
    }
    // ":8080" leaves an empty host, which becomes 127.0.0.1.
    if (host.isEmpty())
        host = QStringLiteral("127.0.0.1");
    bool ok = false;
    // toInt fails on an empty or non-numeric port, so "host:" and "host:http" are refused.
    const int port = text.mid(colon + 1).toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        *error = QStringLiteral("the port of --listen must be a number from 0 (any free port) to 65535");
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

bool IsLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // No name other than "localhost" is resolved; a name that is not an address literal gives
    // false.
    QHostAddress a;
    return a.setAddress(host) && a.isLoopback();
}

QStringList LocalBroadcastAddresses()
{
    QStringList out;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (!(i.flags() & QNetworkInterface::IsUp) || !(i.flags() & QNetworkInterface::CanBroadcast))
            continue;
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            // Only IPv4 entries with a broadcast address count; duplicates from several interfaces
            // are removed below.
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.broadcast().isNull())
                out << e.broadcast().toString();
        }
    }
    out.removeDuplicates();
    return out;
}

QString ResolveIPv4(const QString &host)
{
    QHostAddress a;
    // An address literal is returned without a lookup; an IPv6 literal gives empty.
    if (a.setAddress(host))
        return a.protocol() == QAbstractSocket::IPv4Protocol ? a.toString() : QString();
    // The system's resolver directly: Qt's wants an application object.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // SOCK_DGRAM keeps getaddrinfo from listing each address once per socket type; only the first
    // result is used.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toLocal8Bit();
    if (name.isEmpty() || getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found)
        return QString();
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    // sin_addr is in network byte order and QHostAddress's integer constructor takes host order,
    // hence ntohl.
    const QString text = QHostAddress(ntohl(in->sin_addr.s_addr)).toString();
    freeaddrinfo(found);
    return text;
}

}  // namespace trkweb
