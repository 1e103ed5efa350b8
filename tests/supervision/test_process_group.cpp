// What a server or program starts itself ends with it: its process group is
// ended when it ends, when it is stopped and when it is killed.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <QFile>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ServerShutdown.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

using trktest::waitFor;

using ProcessGroups = ProgramFixture;

// The pids that wrote a "forked child" line to the demo log of `id`.
std::vector<int> forkedPids(const QString &logPath)
{
    std::vector<int> pids;
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.contains("forked child"))
            pids.push_back(line.split(' ').at(0).toInt());
    return pids;
}

TEST_F(ProcessGroups, ShutdownEndsTheChildrenOfServersThatObeyTheirStopEvents)
{
    // 1: its child ends on SIGTERM; 2: its child ignores SIGTERM and is killed.
    addServer(1, {{"DemoForkChild", "1"}}, true, 0);
    addServer(2, {{"DemoForkChild", "2"}}, true, 0);
    AutoStartServer();
    for (int id = 1; id <= 2; ++id) {
        ASSERT_TRUE(waitDemoCount(id, "event opened", 1, 8000)) << id;
        ASSERT_TRUE(waitDemoCount(id, "forked child", 1, 8000)) << id;
    }
    const int obeying = forkedPids(demoLogPath(1)).at(0);
    const int deaf = forkedPids(demoLogPath(2)).at(0);
    ASSERT_TRUE(ProcessExists(obeying));
    ASSERT_TRUE(ProcessExists(deaf));

    StopAllServers();
    EXPECT_EQ(logCount("остановлен штатно."), 2);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
    EXPECT_EQ(demoCount(2, "orderly stop"), 1);
    // Reaped by whoever adopted them, a moment after the kill.
    EXPECT_TRUE(waitFor([&] { return !ProcessExists(obeying); }, 5000));
    EXPECT_TRUE(waitFor([&] { return !ProcessExists(deaf); }, 5000));
}

TEST_F(ProcessGroups, ServerThatCrashesTakesItsChildrenAlongBeforeTheRestart)
{
    addServer(1, {{"DemoForkChild", "1"}, {"DemoCrashAfterMs", "1500"}}, true, 0);
    AutoStartServer();
    ASSERT_TRUE(waitDemoCount(1, "forked child", 2, 15000));
    const std::vector<int> children = forkedPids(demoLogPath(1));
    // The child of the first run went with it; the restarted run has its own.
    EXPECT_TRUE(waitFor([&] { return !ProcessExists(children.at(0)); }, 5000));
    StopAllServers();
    for (int pid : forkedPids(demoLogPath(1)))
        EXPECT_TRUE(waitFor([&] { return !ProcessExists(pid); }, 5000)) << pid;
}

TEST_F(ProcessGroups, ProgramKilledAfterItsGraceTakesItsChildrenAlong)
{
    SProgDescr *p = addProgram(1, "", true, 0, kComputer, {{"DemoForkChild", "2"}});
    ProcSrvStart(p);
    ASSERT_TRUE(waitDemoCount(1, "forked child", 1, 8000));
    const int child = forkedPids(demoLogPath(1)).at(0);
    ProcSrvStop(p);   // no event: killed at once
    EXPECT_TRUE(waitFor([&] { return !ProcessExists(child); }, 5000));
}

}  // namespace
