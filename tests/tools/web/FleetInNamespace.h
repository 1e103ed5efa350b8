#ifndef TESTS_TOOLS_WEB_FLEETINNAMESPACE_H
#define TESTS_TOOLS_WEB_FLEETINNAMESPACE_H

// The fleet of scripts/demo-fleet with trkctl web inside its private network:
// the calling thread joins the bridge's network namespace, so what it starts
// and the connections it makes from then on are the fleet's.

#include <QString>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace webtest {

struct FleetWithDashboard {
    trktest::ChildProcess fleet;
    trktest::ChildProcess web;
    std::string url;   // http://127.0.0.1:PORT/
    int port = 0;
};

// Starts the fleet with `env` (FLEET_* of scripts/demo-fleet), waits for it,
// joins its network and starts "trkctl web --listen 127.0.0.1:0 WEBARGS".
// False with `why`; outputs go to `dir`.
bool StartFleetWithDashboard(const QString &dir, const std::vector<std::string> &env, int fleetMs,
                             const std::vector<std::string> &webArgs, FleetWithDashboard *f, std::string *why);

}  // namespace webtest

#endif
