#include "RVXServer/SubscriptionFilter.h"

#include <algorithm>

#include "RVXServer/RecordTypes.h"

namespace {

// Position of _KWIT in EVENT_SUB.
constexpr int kEventSubKwit = 9;

bool IsAcknowledgement(const RVXSrvMsg &msg)
{
    const int type = msg.rec ? msg.rec->Hdr.Type : 0;
    if (type == RVX_TYPE_EVENT_KWIT_NO)
        return true;
    if (type != RVX_TYPE_EVENT_SUB_NO)
        return false;
    int kwit = 0;
    return RVRGetAsBool(kEventSubKwit, msg.rec, &kwit) == 0 && kwit != 0;
}

}  // namespace

bool SubscriptionMatches(const RVXSrvMsg &msg, const std::vector<int32_t> &events,
                         const std::vector<int32_t> &params)
{
    const auto key = int32_t(msg.key);
    switch (msg.kind) {
    case RVXMsgKind::Event:
        if (events.empty())
            return false;
        if (std::binary_search(events.begin(), events.end(), key))
            return true;
        return events.front() == 0 && IsAcknowledgement(msg);
    case RVXMsgKind::Param:
        if (params.empty())
            return false;
        return params.front() == 0 || std::binary_search(params.begin(), params.end(), key);
    default:
        return false;
    }
}
