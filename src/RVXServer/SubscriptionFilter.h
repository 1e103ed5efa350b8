#ifndef RVXSERVER_SUBSCRIPTIONFILTER_H
#define RVXSERVER_SUBSCRIPTIONFILTER_H

// Which sessions receive a record of the outgoing queue.

#include <cstdint>
#include <vector>

#include "RVXServer/RVXSrvDat.h"

// `events` and `params` are a session's subscriptions, sorted ascending.
// An event record goes to a session that subscribed to its code, or whose
// first code is 0 when the record is an acknowledgement (EVENT_KWIT, or an
// EVENT_SUB whose _KWIT is true). A parameter record goes to a session that
// subscribed to its identifier, or whose first identifier 0 means all.
bool SubscriptionMatches(const RVXSrvMsg &msg, const std::vector<int32_t> &events,
                         const std::vector<int32_t> &params);

#endif
