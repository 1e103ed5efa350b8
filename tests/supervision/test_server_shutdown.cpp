// The servers' part of the service's shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ServerFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerShutdown.h"

namespace {

using ServerShutdown = ServerFixture;

TEST_F(ServerShutdown, StopAllServersLeavesNoChildNoQueueAndNoDescriptor)
{
    addServer(1, {}, true, 0);
    addServer(2, {{"DemoStopDelayMs", "200"}}, true, 0);
    // Crashes over and over while the others are stopped: must not come back.
    addServer(3, {{"DemoCrashAfterMs", "700"}}, true, 0);
    addServer(4, {}, true, 30);   // still counting down: never started
    AutoStartServer();
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 4000));
    ASSERT_TRUE(waitDemoCount(2, "event opened", 1, 4000));
    ASSERT_TRUE(waitDemoCount(3, "crashing", 1, 4000));

    StopAllServers();
    EXPECT_TRUE(g_SrvList.isEmpty());
    EXPECT_EQ(logCount("Сервер trktesthost:20001 остановлен штатно."), 1);
    EXPECT_EQ(logCount("Сервер trktesthost:20002 остановлен штатно."), 1);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
    EXPECT_EQ(demoCount(2, "orderly stop"), 1);
    EXPECT_TRUE(leftQueues().isEmpty());
    const size_t crashes = demoPids(3).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int id = 1; id <= 4; ++id)
        for (int pid : demoPids(id))
            EXPECT_FALSE(ProcessExists(pid)) << id << " " << pid;
    EXPECT_EQ(demoPids(3).size(), crashes) << "no restart after the shutdown";
    EXPECT_TRUE(demoPids(4).empty());
}

}  // namespace
