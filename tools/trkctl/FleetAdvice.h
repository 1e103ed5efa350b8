#ifndef TRKCTL_FLEETADVICE_H
#define TRKCTL_FLEETADVICE_H

// What to try when a search of the network finds no service: the default
// broadcast address reaches only the networks this computer routes it to
// (none in a container or without a default route), so the operator is
// pointed at the search's other ways in.

#include <QString>

namespace trkctl {

// "; ..." to append to what went wrong: the ways the search was not given
// (--broadcast ADDR, HOST...) and the ports that must pass.
QString FleetSearchAdvice(bool broadcastGiven, bool hostsNamed);

}  // namespace trkctl

#endif
