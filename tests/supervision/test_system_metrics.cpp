// System metrics: CPU load from a prepared /proc/stat, memory, and the
// disconnect timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FakeSysCalls.h"
#include "core/ServiceGlobals.h"
#include "supervision/SystemMetrics.h"

namespace {

TEST(SystemMetrics, CpuLoadFromPreparedProcStat)
{
    FakeSysCalls fake;
    fake.setFile(server::System::kProcCpuInfo, "processor\t: 0\nmodel\t: x\nprocessor\t: 1\n");
    fake.setFile(server::System::kProcStat, "cpu  100 0 100 800 5 0 0\ncpu0 1 2 3 4\n");
    server::System sys;
    EXPECT_EQ(server::System::processors(), 2);

    struct Step {
        const char *name;
        const char *stat;
        double expected;
    } steps[] = {
        {"half busy", "cpu  150 0 150 900\n", 50.0},
        {"nice counts as busy", "cpu  150 100 150 1000\n", 50.0},
        {"idle only", "cpu  150 100 150 1100\n", 0.0},
        {"counters went backwards", "cpu  10 100 150 1200\n", -1.0},
        {"compared with the stored backwards sample", "cpu  40 100 150 1210\n", 75.0},
    };
    for (const Step &s : steps) {
        fake.setFile(server::System::kProcStat, s.stat);
        EXPECT_DOUBLE_EQ(sys.cpuCurrentlyUsed(), s.expected) << s.name;
    }
}

TEST(SystemMetrics, MemoryFiguresAreSane)
{
    server::System sys;
    const double total = sys.totalPhisicalMemory();
    const double used = sys.currentlyUsedPhisicalMemory();
    EXPECT_GT(total, 16.0);
    EXPECT_GT(used, 0.0);
    EXPECT_LE(used, total);
}

TEST(SystemMetrics, DisconnectTimerStepsDownToZero)
{
    const int expected[] = {1500, 500, 0, 0};
    g_aIsDisconnectByAllMonitors = 2500;
    for (int e : expected) {
        TickDisconnectTimer();
        EXPECT_EQ(g_aIsDisconnectByAllMonitors.load(), e);
    }
    g_aIsDisconnectByAllMonitors = -7;
    TickDisconnectTimer();
    EXPECT_EQ(g_aIsDisconnectByAllMonitors.load(), -7) << "an idle timer is left alone";
}

// The thread publishes the samples and reads 1500, 500, 0 from 2500 at its
// one-second ticks; it ends soon after its stop flag.
TEST(SystemMetrics, MetricsThreadPublishesAndCountsDown)
{
    using namespace std::chrono;
    std::atomic<bool> stop{false};
    g_aIsDisconnectByAllMonitors = 2500;
    dPhisMem = 0;
    const auto start = steady_clock::now();
    std::thread t([&stop]() { CpuThreadLoop(stop); });
    const int expected[] = {1500, 500, 0};
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(start + milliseconds(1500 + 1000 * i));
        EXPECT_EQ(g_aIsDisconnectByAllMonitors.load(), expected[i]) << "after " << 1.5 + i << " s";
    }
    EXPECT_GT(dPhisMem.load(), 0);
    EXPECT_GT(dAvalMem.load(), 0);
    EXPECT_GE(lCPU.load(), -1);
    EXPECT_LE(lCPU.load(), 100);
    const auto stopAt = steady_clock::now();
    stop = true;
    WakeCpuThread();
    t.join();
    EXPECT_LT(steady_clock::now() - stopAt, milliseconds(300));
}

}  // namespace

namespace {

TEST(SystemMetricsThread, EndsSoonAfterTheServiceStops)
{
    g_aIsStoping = false;
    ASSERT_TRUE(StartCpuThread());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(JoinCpuThread(0)) << "still sampling";
    g_aIsStoping = true;
    WakeCpuThread();
    EXPECT_TRUE(JoinCpuThread(500));
    g_aIsStoping = false;
}

}  // namespace
