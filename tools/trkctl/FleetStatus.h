#ifndef TRKCTL_FLEETSTATUS_H
#define TRKCTL_FLEETSTATUS_H

// trkctl status --all: every computer of the network, asked at once.

#include "Command.h"

namespace trkctl {

// Finds the services, asks each for its status through a bounded pool of
// Monitor sessions (started as their answers arrive), prints one row (or one
// JSON entry) per computer. Exits kExitFailure, with the counts, when a
// computer named, expected or found did not give its status.
int StatusAll(const Args &args, int port, int timeoutMs);

}  // namespace trkctl

#endif
