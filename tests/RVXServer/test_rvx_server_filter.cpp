// Which sessions the subscription thread gives a record to.
#include <gtest/gtest.h>

#include "RVXServer/RecordTypes.h"
#include "RVXServer/SubscriptionFilter.h"
#include "RawRvxClient.h"

using namespace rvxtest;

namespace {

struct FilterCase {
    const char *name;
    RVXMsgKind kind;
    int type;
    uint32_t key;
    int kwit;   // -1: _KWIT null
    std::vector<int32_t> events;
    std::vector<int32_t> params;
    bool expected;
};

class SubscriptionFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SubscriptionFilterTest, Matches)
{
    const FilterCase &c = GetParam();
    RecPtr rec = NewRecord(c.type);
    if (c.kwit >= 0)
        RVRSetAsBool(9, rec.get(), c.kwit);
    RVXSrvMsg msg;
    msg.rec = rec.get();
    msg.kind = c.kind;
    msg.key = c.key;
    EXPECT_EQ(SubscriptionMatches(msg, c.events, c.params), c.expected);
    msg.rec = nullptr;
}

const int kSub = RVX_TYPE_EVENT_SUB_NO;
const int kKwit = RVX_TYPE_EVENT_KWIT_NO;
const int kRes = RVX_TYPE_RESULT_NO;

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionFilterTest,
    ::testing::Values(
        FilterCase{"EventNoSubscription", RVXMsgKind::Event, kSub, 5, -1, {}, {0}, false},
        FilterCase{"EventCodeListed", RVXMsgKind::Event, kSub, 5, -1, {3, 5, 9}, {}, true},
        FilterCase{"EventCodeNotListed", RVXMsgKind::Event, kSub, 4, -1, {3, 5, 9}, {}, false},
        FilterCase{"EventZeroTakesKwitRecord", RVXMsgKind::Event, kKwit, 4, -1, {0}, {}, true},
        FilterCase{"EventZeroTakesAcknowledgedSub", RVXMsgKind::Event, kSub, 4, 1, {0, 7}, {}, true},
        FilterCase{"EventZeroSkipsUnacknowledgedSub", RVXMsgKind::Event, kSub, 4, 0, {0, 7}, {}, false},
        FilterCase{"EventZeroSkipsOtherTypes", RVXMsgKind::Event, kRes, 4, -1, {0}, {}, false},
        FilterCase{"ParamNoSubscription", RVXMsgKind::Param, kRes, 5, -1, {0}, {}, false},
        FilterCase{"ParamZeroMeansAll", RVXMsgKind::Param, kRes, 12345, -1, {}, {0}, true},
        FilterCase{"ParamListed", RVXMsgKind::Param, kRes, 9, -1, {}, {3, 5, 9}, true},
        FilterCase{"ParamNotListed", RVXMsgKind::Param, kRes, 8, -1, {}, {3, 5, 9}, false},
        FilterCase{"NoKind", RVXMsgKind::None, kRes, 0, -1, {0}, {0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
