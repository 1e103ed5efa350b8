/*
 * Builds operator advice around network commands: a resolve check before a host is contacted, an
 * explanation of ports and directions when UDP replies never come, and a TCP probe after a failed
 * Monitor session that maps the connection result to a likely cause.
 */
#include "HostCheck.h"

#include <QHostAddress>
#include <QHostInfo>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"

namespace trkctl {

bool HostResolves(const QString &host, QString *error)
{
    // A literal address passes without any lookup; only names go to the blocking QHostInfo
    // resolver.
    if (QHostAddress().setAddress(host))
        return true;
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
        return true;
    *error = QStringLiteral("host name does not resolve (%1): check the spelling, /etc/hosts or DNS")
                 .arg(info.errorString());
    return false;
}

QString UdpNoAnswerAdvice(const QString &host, int waitedMs, bool refused)
{
    if (refused)
        return QStringLiteral("nothing listens on %1:%2/udp (the computer answered \"port unreachable\"): "
                              "TrkService is not running there (systemctl status trkservice)")
            .arg(host)
            .arg(udp::kListenPort);
    // The wait is shown in whole seconds, so 2500 ms prints as 2 s.
    return QStringLiteral("no answer from the service on %1 within %2 s. Requests go to %1:%3/udp and replies "
                          "come back to port %4/udp here: is TrkService running there (systemctl status "
                          "trkservice), and do firewalls on both sides let %3/udp in there and %4/udp in here?")
        .arg(host)
        .arg(waitedMs / 1000)
        .arg(udp::kListenPort)
        .arg(udp::kReplyPort);
}

QString TcpFailureAdvice(const QString &host, int port, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toLocal8Bit();
    const QByteArray service = QByteArray::number(port);
    // Only IPv4 stream addresses are requested, and only the first result is probed.
    if (getaddrinfo(name.constData(), service.constData(), &hints, &found) != 0 || !found)
        return QStringLiteral("host name does not resolve");
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        err = errno;
        // Because the socket is non-blocking, a pending connect is finished by waiting up to
        // timeoutMs for writability and then reading SO_ERROR. A poll that times out or fails
        // counts as ETIMEDOUT.
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, timeoutMs) == 1) {
                socklen_t len = sizeof(err);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ETIMEDOUT;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(found);
    const QString where = QStringLiteral("%1:%2/tcp").arg(host).arg(port);
    switch (err) {
    // err stays 0 when the probe connects, which places the earlier failure after the connection,
    // at login.
    case 0:
        return QStringLiteral("%1 accepts connections but the login failed: is it a TrkService Monitor server "
                              "of the same version?")
            .arg(where);
    case ECONNREFUSED:
        return QStringLiteral("nothing listens on %1: is TrkService running there (systemctl status trkservice)?")
            .arg(where);
    case ETIMEDOUT:
        return QStringLiteral("no answer from %1: the computer is down or a firewall drops %2/tcp").arg(where).arg(port);
    default:
        return QStringLiteral("cannot reach %1: %2").arg(where, QString::fromLocal8Bit(strerror(err)));
    }
}

}  // namespace trkctl
