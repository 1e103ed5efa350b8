// Starting many children: the start thread starts every due server or
// program at once and their start probes run side by side, so none waits
// for the probes of the others.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "support/TestSupport.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ServerShutdown.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
int claimed(const std::vector<T *> &children)
{
    int n = 0;
    for (T *c : children)
        if (lifecycle::phase(*c) != ChildPhase::Idle)
            ++n;
    return n;
}

// Waits for the first line of `text` in the log and tells how many of
// `children` were already claimed by a start at that moment.
template <class T>
int claimedAtFirst(const QString &logPath, const QString &text, const std::vector<T *> &children)
{
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        const int n = claimed(children);
        if (trktest::countText(logPath, text) > 0)
            return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

using StartTogether = ProgramFixture;

TEST_F(StartTogether, DueServersAreAllStartedBeforeTheFirstProbeEnds)
{
    constexpr int kServers = 8;
    std::vector<SSrvDescr *> servers;
    for (int id = 1; id <= kServers; ++id)
        servers.push_back(addServer(id, {}, true, 0));
    AutoStartServer();
    // One after another, at most two were claimed when the first probe ended.
    EXPECT_EQ(claimedAtFirst(logPath(), "запущен с параметрами", servers), kServers);
    for (int id = 1; id <= kServers; ++id)
        EXPECT_TRUE(waitDemoCount(id, "event opened", 1, 10000)) << id;
    // A child may open its event before the service writes its start line.
    EXPECT_TRUE(trktest::waitFor([&] { return logCount("запущен с параметрами") >= kServers; }, 10000));
    EXPECT_EQ(logCount("запущен с параметрами"), kServers);
    StopAllServers();
}

TEST_F(StartTogether, DueProgramsAreAllStartedBeforeTheFirstProbeEnds)
{
    constexpr int kPrograms = 8;
    std::vector<SProgDescr *> programs;
    for (int id = 1; id <= kPrograms; ++id)
        programs.push_back(addProgram(id, "EVENT_END=" + eventName(QString("many%1").arg(id))));
    AutoStartProg();
    EXPECT_EQ(claimedAtFirst(logPath(), "запущена от имени СЛУЖБЫ.", programs), kPrograms);
    for (int id = 1; id <= kPrograms; ++id)
        EXPECT_TRUE(waitDemoCount(id, "event opened", 1, 10000)) << id;
    // A child may open its event before the service writes its start line.
    EXPECT_TRUE(trktest::waitFor([&] { return logCount("запущена от имени СЛУЖБЫ.") >= kPrograms; }, 10000));
    EXPECT_EQ(logCount("запущена от имени СЛУЖБЫ."), kPrograms);
    FreeAllProcSrv();
}

}  // namespace
