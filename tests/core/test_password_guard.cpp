// The guessing guard on its own, with a clock the test moves: when a peer or
// a target is blocked, for how long, what a right password clears, and the
// one summary line per peer and interval.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/PasswordGuard.h"

namespace {

struct Step {
    int64_t atMs;          // clock at the step
    std::string peer;
    std::string target;
    bool right;            // the password, when it is checked
    PasswordGuard::Verdict expected;
};

struct GuardCase {
    const char *name;
    std::vector<Step> steps;
};

using V = PasswordGuard::Verdict;
// Small policies so that the cases stay short: 2 free wrong passwords per
// peer, 4 per target; blocks of 1 s doubling up to 8 s; forgotten after 60 s.
constexpr PasswordGuardPolicy kPeer = {2, 1000, 8000, 60000};
constexpr PasswordGuardPolicy kTarget = {4, 1000, 8000, 60000};

class PasswordGuardTable : public ::testing::TestWithParam<GuardCase> {};

TEST_P(PasswordGuardTable, VerdictsFollowTheCounts)
{
    int64_t now = 0;
    std::vector<std::string> lines;
    PasswordGuard guard(kPeer, kTarget, [&]() { return now; }, [&](const std::string &l) { lines.push_back(l); });
    int i = 0;
    for (const Step &s : GetParam().steps) {
        now = s.atMs;
        const V got = guard.admit(s.peer, s.target);
        EXPECT_EQ(int(got), int(s.expected)) << "step " << i << " at " << s.atMs;
        if (got == V::Check)
            guard.result(s.peer, s.target, s.right);
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordGuardTable,
    ::testing::Values(
        GuardCase{"FreeWrongThenBlocked",
                  {{0, "a", "t", false, V::Check}, {10, "a", "t", false, V::Check},
                   {20, "a", "t", false, V::Check},          // third wrong: 1 s block
                   {500, "a", "t", true, V::RefusedPeer},     // even a right one is not checked
                   {1020, "a", "t", false, V::Check},         // fourth wrong: 2 s
                   {2000, "a", "t", false, V::RefusedPeer},
                   {3020, "a", "t", false, V::Check},         // fifth: 4 s
                   {7000, "a", "t", false, V::RefusedPeer}}},
        GuardCase{"BlockGrowsToItsCap",
                  {{0, "a", "t1", false, V::Check}, {0, "a", "t2", false, V::Check},
                   {0, "a", "t3", false, V::Check},     // 1 s
                   {1000, "a", "t4", false, V::Check},  // 2 s
                   {3000, "a", "t5", false, V::Check},  // 4 s
                   {7000, "a", "t6", false, V::Check},  // 8 s
                   {15000, "a", "t7", false, V::Check}, // 16 s, capped at 8 s
                   {22999, "a", "t8", false, V::RefusedPeer},
                   {23000, "a", "t8", false, V::Check}}},
        GuardCase{"RightPasswordClearsThePeer",
                  {{0, "a", "t", false, V::Check}, {0, "a", "t", false, V::Check},
                   {0, "a", "t", true, V::Check},
                   {0, "a", "t", false, V::Check}, {0, "a", "t", false, V::Check},
                   {0, "a", "t", false, V::Check},   // the count began again: third wrong blocks
                   {10, "a", "t", true, V::RefusedPeer}}},
        GuardCase{"OtherPeersAreNotBlockedByOne",
                  {{0, "a", "t1", false, V::Check}, {0, "a", "t2", false, V::Check},
                   {0, "a", "t3", false, V::Check},
                   {100, "a", "t4", true, V::RefusedPeer},
                   {100, "b", "t4", true, V::Check}}},
        GuardCase{"TargetBlockedAgainstManyPeers",
                  {{0, "p1", "t", false, V::Check}, {0, "p2", "t", false, V::Check},
                   {0, "p3", "t", false, V::Check}, {0, "p4", "t", false, V::Check},
                   {0, "p5", "t", false, V::Check},          // fifth against t: 1 s block of t
                   {10, "p6", "t", true, V::RefusedTarget},
                   {10, "p6", "other", true, V::Check},       // another target is open
                   {1000, "p6", "t", true, V::Check}}},
        GuardCase{"QuietPeerIsForgotten",
                  {{0, "a", "t", false, V::Check}, {0, "a", "t", false, V::Check},
                   {60000, "a", "t", false, V::Check},   // counted from one again
                   {60000, "a", "t", false, V::Check},
                   {60000, "a", "t", false, V::Check},   // third of the new count blocks
                   {60001, "a", "t", false, V::RefusedPeer}}}),
    [](const ::testing::TestParamInfo<GuardCase> &info) { return std::string(info.param.name); });

TEST(PasswordGuard, OneSummaryLinePerPeerAndInterval)
{
    int64_t now = 0;
    std::vector<std::string> lines;
    PasswordGuard guard(kPeer, kTarget, [&]() { return now; }, [&](const std::string &l) { lines.push_back(l); });
    // A flood: 1000 attempts a second for 25 s from one peer.
    uint64_t refused = 0;
    for (now = 0; now < 25000; ++now) {
        if (guard.admit("10.0.0.9", "t" + std::to_string(now % 3)) == PasswordGuard::Verdict::Check)
            guard.result("10.0.0.9", "t" + std::to_string(now % 3), false);
        else
            ++refused;
    }
    std::vector<std::string> peerLines;
    for (const std::string &l : lines)
        if (l.find("с адреса 10.0.0.9") != std::string::npos)
            peerLines.push_back(l);
    // The first block at once, then at most one line per 10 s.
    EXPECT_GE(peerLines.size(), 2u);
    EXPECT_LE(peerLines.size(), 3u);
    const PasswordGuardCounts c = guard.counts();
    EXPECT_EQ(c.refused, refused);
    EXPECT_EQ(c.checked + c.refused, 25000u);
    // 2 free, then one check per block of 1, 2, 4, 8, 8, ... s.
    EXPECT_LE(c.checked, 8u);
    EXPECT_EQ(c.wrong, c.checked);
    EXPECT_EQ(c.blockedPeers, 1);
    EXPECT_GT(guard.peerBlockLeftMs("10.0.0.9"), 0);
    EXPECT_EQ(guard.peerBlockLeftMs("10.0.0.8"), 0);
}

TEST(PasswordGuard, ManyPeersStayWithinTheTableBound)
{
    int64_t now = 0;
    PasswordGuard guard(kPeer, kTarget, [&]() { return now; }, [](const std::string &) {});
    for (size_t i = 0; i < kGuardMaxEntries * 2; ++i) {
        ++now;
        const std::string peer = "p" + std::to_string(i);
        ASSERT_EQ(int(guard.admit(peer, "t" + std::to_string(i))), int(PasswordGuard::Verdict::Check));
        guard.result(peer, "t" + std::to_string(i), false);
    }
    // A blocked peer is never the one that makes room.
    for (int k = 0; k < 3; ++k) {
        if (guard.admit("hot", "x") == PasswordGuard::Verdict::Check)
            guard.result("hot", "x", false);
    }
    for (size_t i = 0; i < kGuardMaxEntries; ++i) {
        const std::string peer = "q" + std::to_string(i);
        guard.admit(peer, "y");
    }
    EXPECT_EQ(int(guard.admit("hot", "x")), int(PasswordGuard::Verdict::RefusedPeer));
}

TEST(PasswordGuard, ConcurrentChecksAreAllCounted)
{
    std::atomic<int64_t> now{0};
    std::atomic<int> lines{0};
    PasswordGuard guard(kPeer, kTarget, [&]() { return now.load(); }, [&](const std::string &) { ++lines; });
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            const std::string peer = t % 2 ? "odd" : "even";
            for (int i = 0; i < kEach; ++i) {
                now.fetch_add(1);
                if (guard.admit(peer, "target") == PasswordGuard::Verdict::Check)
                    guard.result(peer, "target", i % 50 == 0);
                (void)guard.counts();
            }
        });
    }
    for (auto &th : threads)
        th.join();
    const PasswordGuardCounts c = guard.counts();
    EXPECT_EQ(c.checked + c.refused, uint64_t(kThreads) * kEach);
    EXPECT_LT(c.checked, uint64_t(kThreads) * kEach / 10);
    EXPECT_GT(lines.load(), 0);
}

}  // namespace
