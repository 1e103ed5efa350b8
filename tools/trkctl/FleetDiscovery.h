#ifndef TRKCTL_FLEETDISCOVERY_H
#define TRKCTL_FLEETDISCOVERY_H

// Finds the services of a network: CONFIG_CONNECT_GET sent to a broadcast
// address (and to any addresses named), answers collected until a deadline.

#include <QString>
#include <QStringList>
#include <vector>

namespace trkctl {

struct FleetMember {
    QString address;    // where the answer came from, or the address named
    QString computer;   // empty when it did not answer
    QString service;
    QString version;
    bool answered = false;
};

// Members in the order of their addresses; every address of `named` is
// listed, answered or not. False with `error` when nothing could be sent.
bool DiscoverFleet(const QString &broadcast, const QStringList &named, int timeoutMs,
                   std::vector<FleetMember> *members, QString *error);

}  // namespace trkctl

#endif
