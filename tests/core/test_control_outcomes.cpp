// The ring of the last control commands and their verdicts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/ControlOutcomes.h"

namespace {

class ControlOutcomesTest : public ::testing::Test {
protected:
    void SetUp() override { control_outcomes::Clear(); }
};

TEST_F(ControlOutcomesTest, KeepsTheLastSixtyFourOldestFirstWithGrowingIds)
{
    std::vector<uint64_t> ids;
    for (int i = 0; i < kControlOutcomes + 10; ++i)
        ids.push_back(control_outcomes::Record("10.0.0.1", "STOP_SERVER", "guid-" + std::to_string(i),
                                               ControlVerdict::Accepted));
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]);
    const std::vector<ControlEntry> kept = control_outcomes::Snapshot();
    ASSERT_EQ(kept.size(), size_t(kControlOutcomes));
    EXPECT_EQ(kept.front().target, "guid-10");
    EXPECT_EQ(kept.back().target, "guid-" + std::to_string(kControlOutcomes + 9));
    EXPECT_EQ(kept.back().id, ids.back());
    EXPECT_GT(kept.front().atMs, 0);
}

TEST_F(ControlOutcomesTest, SettleChangesOnlyItsOwnEntryAndForgetsDroppedOnes)
{
    const uint64_t first = control_outcomes::Record("a", "START_SERVER", "x", ControlVerdict::Accepted);
    const uint64_t second = control_outcomes::Record("b", "STOP_SERVER", "y", ControlVerdict::Accepted);
    control_outcomes::Settle(second, ControlVerdict::WrongPassword);
    control_outcomes::Settle(0, ControlVerdict::Done);   // no entry: ignored
    std::vector<ControlEntry> kept = control_outcomes::Snapshot();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].verdict, ControlVerdict::Accepted);
    EXPECT_EQ(kept[1].verdict, ControlVerdict::WrongPassword);

    for (int i = 0; i < kControlOutcomes; ++i)
        control_outcomes::Record("c", "STOP_SRVPROG", "z", ControlVerdict::Busy);
    control_outcomes::Settle(first, ControlVerdict::Done);   // dropped by now
    for (const ControlEntry &e : control_outcomes::Snapshot())
        EXPECT_NE(e.verdict, ControlVerdict::Done);
}

TEST_F(ControlOutcomesTest, LongTargetsAndPeersAreCut)
{
    control_outcomes::Record(std::string(300, 'p'), "RESTART_SERVER", std::string(1000, 't'), ControlVerdict::BadRequest);
    const ControlEntry e = control_outcomes::Snapshot().at(0);
    EXPECT_EQ(e.target, std::string(kControlTargetChars, 't'));
    EXPECT_EQ(e.peer.size(), kControlPeerChars);
}

TEST_F(ControlOutcomesTest, VerdictNamesAreTheDocumentedOnes)
{
    const std::vector<std::pair<ControlVerdict, const char *>> names = {
        {ControlVerdict::Accepted, "accepted"},           {ControlVerdict::Done, "done"},
        {ControlVerdict::Failed, "failed"},               {ControlVerdict::WrongPassword, "wrong-password"},
        {ControlVerdict::UnknownTarget, "unknown-target"}, {ControlVerdict::RefusedStopping, "refused-stopping"},
        {ControlVerdict::Busy, "busy"},                   {ControlVerdict::BadRequest, "bad-request"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(ControlVerdictName(n.first), n.second);
}

// Sessions record and command threads settle at once; every id is unique.
TEST_F(ControlOutcomesTest, ConcurrentRecordsAndSettlesKeepIdsUnique)
{
    const uint64_t before = control_outcomes::Record("p", "START_SERVER", "g", ControlVerdict::Accepted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([]() {
            for (int i = 0; i < 200; ++i) {
                const uint64_t id = control_outcomes::Record("p", "STOP_SERVER", "g", ControlVerdict::Accepted);
                control_outcomes::Settle(id, ControlVerdict::Done);
                control_outcomes::Snapshot();
            }
        });
    for (std::thread &t : threads)
        t.join();
    const std::vector<ControlEntry> kept = control_outcomes::Snapshot();
    ASSERT_EQ(kept.size(), size_t(kControlOutcomes));
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_GT(kept[i].id, kept[i - 1].id);
    EXPECT_EQ(kept.back().id, before + 800);
}

}  // namespace
