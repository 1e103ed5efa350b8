#ifndef TRKCTL_WEB_UDPDISCOVERY_H
#define TRKCTL_WEB_UDPDISCOVERY_H

// Finds services the way the configuration tool does: CONFIG_CONNECT_GET to
// port 1352 of each target (a broadcast address reaches every computer of
// its network), answers CONFIG_CONNECT_SET collected on this computer's port
// 1454 for a bounded time.

#include <QString>
#include <QStringList>
#include <vector>

#include "web/FleetTypes.h"

namespace trkweb {

// Asks every target and gathers the answers that arrive within `windowMs`
// (one per answering address). False with `error` only when the reply port
// cannot be opened; targets that do not resolve are reported in `error` too
// but do not stop the others.
bool DiscoverServices(const QStringList &targets, int windowMs, std::vector<FoundService> *found, QString *error);

// Splits a CONFIG_CONNECT_SET text; false for any other text.
bool ParseConnectAnswer(const QString &text, FoundService *service);

}  // namespace trkweb

#endif
