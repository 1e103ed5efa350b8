/*
 * Builds the advice suffix. With neither way given: "; give … or name …; the services answer …".
 * With both given, only "; the services answer …" remains.
 */
#include "FleetAdvice.h"

#include <QStringList>

namespace trkctl {

QString FleetSearchAdvice(bool broadcastGiven, bool hostsNamed)
{
    QStringList ways;
    if (!broadcastGiven)
        ways << QStringLiteral("give the network's broadcast address (--broadcast 192.168.1.255)");
    if (!hostsNamed)
        ways << QStringLiteral("name the computers (trkctl status --all HOST...)");
    QString text = QStringLiteral("; ") + (ways.isEmpty() ? QString() : ways.join(QStringLiteral(" or ")) + "; ");
    return text + QStringLiteral("the services answer on 1352/udp and reply to 1454/udp, which must pass");
}

}  // namespace trkctl
