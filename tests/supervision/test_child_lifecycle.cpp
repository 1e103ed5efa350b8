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
    case ChildEvent::ProbeCrash: return "ProbeCrash";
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
        {I, E::StopDone, false, I},    {I, E::ProbeCrash, false, I},

        {S, E::Claim, false, S},       {S, E::Commit, true, R},      {S, E::Release, true, I},
        {S, E::EndExpected, false, S}, {S, E::EndCrash, false, S},   {S, E::StopAsked, true, X},
        {S, E::StopDone, false, S},    {S, E::ProbeCrash, true, S},

        {R, E::Claim, false, R},       {R, E::Commit, false, R},     {R, E::Release, false, R},
        {R, E::EndExpected, true, I},  {R, E::EndCrash, true, S},    {R, E::StopAsked, true, X},
        {R, E::StopDone, false, R},    {R, E::ProbeCrash, false, R},

        {X, E::Claim, false, X},       {X, E::Commit, false, X},     {X, E::Release, true, X},
        {X, E::EndExpected, false, X}, {X, E::EndCrash, false, X},   {X, E::StopAsked, false, X},
        {X, E::StopDone, true, I},     {X, E::ProbeCrash, false, X},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(std::string(ChildPhaseName(c.from)) + " + " + eventName(c.event));
        SProgDescr p;
        p.spareState = static_cast<int>(c.from);
        EXPECT_EQ(lifecycle::transition(p, c.event), c.allowed);
        EXPECT_EQ(lifecycle::phase(p), c.to);
    }
}

// The restart after a crash: at once after an isolated crash (and a second
// one), then held back
// longer and longer while crashes follow short runs, capped at a minute, and
// at once again after a long healthy run.
TEST(CrashStep, DelaysGrowWithQuickCrashesAndResetAfterAHealthyRun)
{
    struct Case {
        int streakBefore;
        int64_t runMs;
        int streak;
        int64_t delayMs;
    };
    const Case cases[] = {
        {0, 800, 1, 0},           // the first crash: at once
        {1, 800, 2, 0},           // the second one too
        {2, 800, 3, 1000},        // the third quick one in a row: 1 s
        {2, lifecycle::kServerPolicy.startProbeMs, 3, 1000},   // a replacement ended within its probe
        {3, 800, 4, 2000},
        {4, 59999, 5, 4000},
        {7, 800, 8, 32000},
        {8, 800, 9, 60000},       // capped
        {40, 800, 41, 60000},
        {1000, 800, 1000, 60000}, // the streak stops counting
        {7, 60000, 1, 0},         // a healthy run starts over
        {0, 600000, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.streakBefore) + " after " + std::to_string(c.runMs) + " ms");
        const lifecycle::CrashStep step = lifecycle::nextCrashStep(c.streakBefore, c.runMs);
        EXPECT_EQ(step.streak, c.streak);
        EXPECT_EQ(step.delayMs, c.delayMs);
    }
}

TEST(CrashStep, EndDescriptionNamesThePidAndTheExitCodeOrSignal)
{
    EXPECT_EQ(lifecycle::endDescription(4242, 3 << 8), " (pid 4242, код выхода 3)");
    EXPECT_EQ(lifecycle::endDescription(17, 0), " (pid 17, код выхода 0)");
    EXPECT_EQ(lifecycle::endDescription(99, SIGABRT), " (pid 99, сигнал 6)");
    EXPECT_EQ(lifecycle::endDescription(5, -1), " (pid 5)");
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
    void reportBackoff(int, int64_t) override {}
    void reportCrash(const std::string &) override {}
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
