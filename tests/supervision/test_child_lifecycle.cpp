// The life cycle shared by servers and programs: its table of transitions,
// a start given up when a stop comes first, a commit undone when no monitor
// thread can be made, and a program's phase through start, crash and stop.

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/Process.h"
#include "supervision/ServerPrograms.h"

namespace {

constexpr ChildPhase I = ChildPhase::Idle;
constexpr ChildPhase S = ChildPhase::Starting;
constexpr ChildPhase R = ChildPhase::Running;
constexpr ChildPhase X = ChildPhase::Stopping;

struct TransitionCase {
    ChildPhase from;
    ChildEvent event;
    bool allowed;
    ChildPhase to;   // the phase afterwards (the same one when refused)
};

const char *eventName(ChildEvent e)
{
    switch (e) {
    case ChildEvent::Claim: return "Claim";
    case ChildEvent::Commit: return "Commit";
    case ChildEvent::Release: return "Release";
    case ChildEvent::EndExpected: return "EndExpected";
    case ChildEvent::EndCrash: return "EndCrash";
    case ChildEvent::StopAsked: return "StopAsked";
    case ChildEvent::StopDone: return "StopDone";
    }
    return "?";
}

// Every phase against every event, as the table in ChildLifecycle.h reads.
TEST(ChildLifecycleTable, EveryPhaseAndEventMovesAsTheTableSays)
{
    using E = ChildEvent;
    const std::vector<TransitionCase> cases = {
        {I, E::Claim, true, S},        {I, E::Commit, false, I},     {I, E::Release, true, I},
        {I, E::EndExpected, false, I}, {I, E::EndCrash, false, I},   {I, E::StopAsked, false, I},
        {I, E::StopDone, false, I},

        {S, E::Claim, false, S},       {S, E::Commit, true, R},      {S, E::Release, true, I},
        {S, E::EndExpected, false, S}, {S, E::EndCrash, false, S},   {S, E::StopAsked, true, X},
        {S, E::StopDone, false, S},

        {R, E::Claim, false, R},       {R, E::Commit, false, R},     {R, E::Release, false, R},
        {R, E::EndExpected, true, I},  {R, E::EndCrash, true, S},    {R, E::StopAsked, true, X},
        {R, E::StopDone, false, R},

        {X, E::Claim, false, X},       {X, E::Commit, false, X},     {X, E::Release, true, X},
        {X, E::EndExpected, false, X}, {X, E::EndCrash, false, X},   {X, E::StopAsked, false, X},
        {X, E::StopDone, true, I},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(std::string(ChildPhaseName(c.from)) + " + " + eventName(c.event));
        SProgDescr p;
        p.spareState = static_cast<int>(c.from);
        EXPECT_EQ(lifecycle::transition(p, c.event), c.allowed);
        EXPECT_EQ(lifecycle::phase(p), c.to);
    }
}

// A kind around a plain program ("sleep 30"), recording what it is told.
class SleepKind final : public lifecycle::ChildKind {
public:
    SleepKind(SProgDescr *p, bool monitorThreadWorks) : ChildKind(*p, lifecycle::kProgramPolicy), m_p(p),
                                                         m_monitorThreadWorks(monitorThreadWorks)
    {
    }
    int run(Process *runner) override { return runner->Run({"sleep", "30"}, false, nullptr); }
    void onCommitLocked(bool) override
    {
        m_p->stopEvent = -1;   // an event without a queue: nothing real is closed
        m_commits++;
    }
    void onCommitUndoneLocked() override { m_undone++; }
    bool startMonitorThread() override { return m_monitorThreadWorks; }
    void reportLaunch(lifecycle::Launch result, bool, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_launches.push_back(result);
    }
    void reportStop(lifecycle::Stopped how) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stops.push_back(how);
    }
    std::vector<lifecycle::Launch> launches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_launches;
    }
    std::vector<lifecycle::Stopped> stops()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stops;
    }
    int m_commits = 0;
    int m_undone = 0;

private:
    SProgDescr *m_p;
    const bool m_monitorThreadWorks;
    std::mutex m_mutex;
    std::vector<lifecycle::Launch> m_launches;
    std::vector<lifecycle::Stopped> m_stops;
};

class ChildLifecycle : public ::testing::Test {
protected:
    void SetUp() override { g_aIsStoping = false; }
};

// A stop that comes while the new child is in its probe kills it; the start
// is then given up, not reported as a child that failed to start.
TEST_F(ChildLifecycle, StopDuringTheProbeCancelsTheStart)
{
    SProgDescr p;
    SleepKind kind(&p, true);
    auto started = std::async(std::launch::async, [&]() { return lifecycle::start(kind); });
    for (int i = 0; i < 500 && lifecycle::phase(p) != ChildPhase::Starting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(lifecycle::phase(p), ChildPhase::Starting);

    EXPECT_EQ(lifecycle::stop(kind, lifecycle::StopStyle::Shutdown), lifecycle::Stopped::ForcedNoEvent);
    EXPECT_EQ(started.get(), lifecycle::Launch::Cancelled);
    EXPECT_EQ(kind.launches(), std::vector<lifecycle::Launch>{lifecycle::Launch::Cancelled});
    EXPECT_EQ(kind.stops(), std::vector<lifecycle::Stopped>{lifecycle::Stopped::ForcedNoEvent});
    EXPECT_EQ(kind.m_commits, 0);
    EXPECT_EQ(lifecycle::phase(p), ChildPhase::Idle);
    EXPECT_EQ(lifecycle::currentRunner(p), nullptr);

    // A second stop finds nothing and says so.
    EXPECT_EQ(lifecycle::stop(kind, lifecycle::StopStyle::Shutdown), lifecycle::Stopped::Nothing);
}

// No monitor thread: the commit is undone, the event retired and the child
// killed and freed, so the next start is not refused.
TEST_F(ChildLifecycle, CommitWithoutMonitorThreadIsUndone)
{
    SProgDescr p;
    SleepKind kind(&p, false);
    EXPECT_EQ(lifecycle::start(kind), lifecycle::Launch::Cancelled);
    EXPECT_EQ(kind.m_commits, 1);
    EXPECT_EQ(kind.m_undone, 1);
    EXPECT_EQ(p.stopEvent.load(), 0);
    EXPECT_EQ(lifecycle::phase(p), ChildPhase::Idle);
    EXPECT_EQ(lifecycle::currentRunner(p), nullptr);

    EXPECT_EQ(lifecycle::start(kind), lifecycle::Launch::Cancelled) << "claimed again, not refused";
    EXPECT_EQ(kind.m_commits, 2);
}

class ProgramPhase : public ProgramFixture {};

// A program has the phase a server has: running while watched, starting
// again after a crash, idle after its stop; a start while it runs is refused.
TEST_F(ProgramPhase, FollowsStartCrashAndStop)
{
    const QString ev = eventName("phase");
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev, false);
    EXPECT_EQ(lifecycle::phase(*p), ChildPhase::Idle);
    ProcSrvStart(p);
    EXPECT_EQ(lifecycle::phase(*p), ChildPhase::Running);
    ASSERT_TRUE(waitDemoCount(1, "event opened " + ev, 1, 5000));
    ProcSrvStart(p);
    EXPECT_EQ(demoCount(1, "started id"), 1) << "one child per program";

    const std::vector<int> first = demoPids(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first.back(), SIGKILL), 0);
    ASSERT_TRUE(waitDemoCount(1, "event opened " + ev, 2, 10000));
    for (int i = 0; i < 500 && lifecycle::phase(*p) != ChildPhase::Running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lifecycle::phase(*p), ChildPhase::Running);
    EXPECT_EQ(logCount("Аварийное завершение работы серверной программы"), 1);

    ProcSrvStop(p);
    EXPECT_EQ(lifecycle::phase(*p), ChildPhase::Idle);
    EXPECT_EQ(logCount("остановлена через событие останова."), 1);
    EXPECT_EQ(lifecycle::currentRunner(*p), nullptr);
}

}  // namespace
