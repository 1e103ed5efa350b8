// The registry of supervision threads: a burst of short threads gives its
// stacks back as the threads end, without waiting for a later start or join.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>

#include "supervision/ThreadRegistry.h"

namespace {

int threadsOfThisProcess()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

TEST(ThreadRegistry, ThreadsThatEndedAreJoinedByTheThreadsEndingAfterThem)
{
    ThreadRegistry &registry = ThreadRegistry::instance();
    ASSERT_TRUE(registry.join(nullptr, 10000));
    const int base = threadsOfThisProcess();
    static int owner;
    constexpr int kBurst = 40;
    std::atomic<int> ended{0};
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(registry.start(&owner, [&ended] { ++ended; }));
    // Nothing else starts or joins: only the threads' own ends may join.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended.load() < kBurst || registry.count(&owner) > 1 || threadsOfThisProcess() > base + 1) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended.load(), kBurst);
    // At most the last thread to end is left to a later start or join.
    EXPECT_LE(registry.count(&owner), 1);
    EXPECT_LE(threadsOfThisProcess(), base + 1);
    EXPECT_TRUE(registry.join(&owner, 10000));
    EXPECT_EQ(registry.count(&owner), 0);
}

}  // namespace
