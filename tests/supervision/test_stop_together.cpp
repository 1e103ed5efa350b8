// Stopping many children at the service's shutdown and at a removal from the
// supervised set: all are asked at once and share one grace period, so
// children that ignore their stop events cost one grace period, not one each.
// (The servers' 40-second case runs against the real service binary.)

#include <gtest/gtest.h>

#include <chrono>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ServerPrograms.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

using trktest::secondsSince;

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

}  // namespace
