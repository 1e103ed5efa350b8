#ifndef TRKCTL_WEB_WEBJSON_H
#define TRKCTL_WEB_WEBJSON_H

// The fleet's values as the JSON documents of the dashboard's API.

#include <nlohmann/json.hpp>

#include "web/FleetWatcher.h"

namespace trkweb {

// A card of the fleet view; `detail` adds the servers and programs.
nlohmann::json CardJson(const ComputerCard &card, bool detail);
nlohmann::json LogChunkJson(const LogChunk &chunk);

}  // namespace trkweb

#endif
