// Stopping many children at the service's shutdown and at a removal from the
// supervised set: all are asked at once and share one grace period, so
// children that ignore their stop events cost one grace period, not one each.

#include <gtest/gtest.h>

#include <chrono>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ServerShutdown.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using StopTogether = ProgramFixture;

TEST_F(StopTogether, ProgramsThatIgnoreTheirEventsShareOneGracePeriod)
{
    constexpr int kPrograms = 3;
    for (int id = 1; id <= kPrograms; ++id)
        addProgram(id, "EVENT_END=" + eventName(QString("deaf%1").arg(id)), true, 0, kComputer,
                   {{"DemoIgnoreStop", "1"}});
    AutoStartProg();
    for (int id = 1; id <= kPrograms; ++id)
        ASSERT_TRUE(waitDemoCount(id, "event opened", 1, 8000)) << id;

    const auto t0 = Clock::now();
    FreeAllProcSrv();
    const double took = secondsSince(t0);
    // One grace period of 10 s; one after another they took 30 s.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(logCount("остановлена принудительно."), kPrograms);
    for (int id = 1; id <= kPrograms; ++id) {
        EXPECT_EQ(demoCount(id, "stop message ignored"), 1) << id;
        for (int pid : demoPids(id))
            EXPECT_FALSE(ProcessExists(pid)) << id;
    }
    EXPECT_TRUE(g_ProgList.isEmpty());
}

TEST_F(StopTogether, ServersThatIgnoreTheirEventsAreStoppedWithinOneGracePeriod)
{
    constexpr int kServers = 3;
    for (int id = 1; id <= kServers; ++id)
        addServer(id, {{"DemoIgnoreStop", "1"}}, true, 0);
    addServer(kServers + 1, {}, true, 0);   // obeys: ends at once
    AutoStartServer();
    for (int id = 1; id <= kServers + 1; ++id)
        ASSERT_TRUE(waitDemoCount(id, "event opened", 1, 8000)) << id;

    const auto t0 = Clock::now();
    StopAllServers();
    const double took = secondsSince(t0);
    // One grace period of 40 s; one after another they took 120 s.
    EXPECT_GE(took, 39.5);
    EXPECT_LT(took, 60.0);
    EXPECT_EQ(logCount("остановлен принудительно!"), kServers);
    EXPECT_EQ(logCount("Сервер trktesthost:20004 остановлен штатно."), 1);
    for (int id = 1; id <= kServers + 1; ++id)
        for (int pid : demoPids(id))
            EXPECT_FALSE(ProcessExists(pid)) << id;
    EXPECT_TRUE(leftQueues().isEmpty());
}

}  // namespace
