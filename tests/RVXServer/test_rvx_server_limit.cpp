// The cap on a session's running command threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "RVXServer/CommandThreadLimit.h"

namespace {

TEST(CommandThreadLimit, RefusesPastMaximumAndReleasesOnSlotEnd)
{
    auto limit = std::make_shared<CommandThreadLimit>(2);
    CommandThreadLimit::Slot a = CommandThreadLimit::TryAcquire(limit);
    CommandThreadLimit::Slot b = CommandThreadLimit::TryAcquire(limit);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(CommandThreadLimit::TryAcquire(limit));
    EXPECT_EQ(limit->Running(), 2);
    a.Release();
    EXPECT_EQ(limit->Running(), 1);
    CommandThreadLimit::Slot c = CommandThreadLimit::TryAcquire(limit);
    EXPECT_TRUE(c);
}

TEST(CommandThreadLimit, SlotMovedIntoThreadOutlivesTheSessionsCounterReference)
{
    auto limit = std::make_shared<CommandThreadLimit>(1);
    std::weak_ptr<CommandThreadLimit> watch = limit;
    CommandThreadLimit::Slot slot = CommandThreadLimit::TryAcquire(limit);
    ASSERT_TRUE(slot);
    limit.reset();   // the session is gone; the running thread still holds the counter
    EXPECT_FALSE(watch.expired());
    std::thread worker([s = std::move(slot)]() mutable { s.Release(); });
    worker.join();
    EXPECT_TRUE(watch.expired());
}

TEST(CommandThreadLimit, ConcurrentAcquirersNeverExceedMaximum)
{
    auto limit = std::make_shared<CommandThreadLimit>(3);
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CommandThreadLimit::Slot s = CommandThreadLimit::TryAcquire(limit);
                if (s) {
                    int running = limit->Running();
                    int seen = peak.load();
                    while (running > seen && !peak.compare_exchange_weak(seen, running)) {
                    }
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(limit->Running(), 0);
}

}  // namespace

TEST(PeerCommandLimits, OneSharePerPeerHeldOnlyWhileItsSlotsAre)
{
    PeerCommandLimits limits(2);
    std::vector<CommandThreadLimit::Slot> held;
    // The peer's share is the same object for every session of the peer.
    for (int i = 0; i < 3; ++i)
        held.push_back(CommandThreadLimit::TryAcquire(limits.ForPeer("10.0.0.1")));
    EXPECT_TRUE(held[0]);
    EXPECT_TRUE(held[1]);
    EXPECT_FALSE(held[2]);
    // Another peer has a share of its own.
    held.push_back(CommandThreadLimit::TryAcquire(limits.ForPeer("10.0.0.2")));
    EXPECT_TRUE(held[3]);
    EXPECT_EQ(limits.Peers(), 2u);
    // Released, a peer's share is forgotten, and whole again when asked for.
    held.clear();
    EXPECT_EQ(limits.Peers(), 0u);
    auto again = limits.ForPeer("10.0.0.1");
    EXPECT_EQ(again->Running(), 0);
    EXPECT_EQ(again->Maximum(), 2);
}
