#ifndef TRKCTL_WEB_CONFIGNAMES_H
#define TRKCTL_WEB_CONFIGNAMES_H

// What an operator calls the servers and programs of a configuration: the
// status report gives only GUIDs, the configuration gives the executable, the
// server number, the group and the port.

#include <QByteArray>
#include <vector>

#include "web/FleetTypes.h"

namespace trkweb {

// Entries for every server and program of one stored configuration (packed
// "#LZ2" block or plain settings text). An empty list when it cannot be read.
std::vector<ConfigEntry> ReadConfigNames(const QByteArray &stored);

}  // namespace trkweb

#endif
