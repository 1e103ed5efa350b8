#include "supervision/ChildLifecycle.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/StopEvents.h"

const char *ChildPhaseName(ChildPhase phase)
{
    switch (phase) {
    case ChildPhase::Idle: return "idle";
    case ChildPhase::Starting: return "starting";
    case ChildPhase::Running: return "running";
    case ChildPhase::Stopping: return "stopping";
    }
    return "?";
}

namespace lifecycle {

namespace {

struct Transition {
    ChildPhase from;
    ChildEvent event;
    ChildPhase to;
};

// The table of the header, row by row.
constexpr Transition kTransitions[] = {
    {ChildPhase::Idle, ChildEvent::Claim, ChildPhase::Starting},
    {ChildPhase::Idle, ChildEvent::Release, ChildPhase::Idle},
    {ChildPhase::Starting, ChildEvent::Commit, ChildPhase::Running},
    {ChildPhase::Starting, ChildEvent::Release, ChildPhase::Idle},
    {ChildPhase::Starting, ChildEvent::StopAsked, ChildPhase::Stopping},
    {ChildPhase::Running, ChildEvent::EndExpected, ChildPhase::Idle},
    {ChildPhase::Running, ChildEvent::EndCrash, ChildPhase::Starting},
    {ChildPhase::Running, ChildEvent::StopAsked, ChildPhase::Stopping},
    {ChildPhase::Stopping, ChildEvent::Release, ChildPhase::Stopping},
    {ChildPhase::Stopping, ChildEvent::StopDone, ChildPhase::Idle},
};

bool stillRunning(Process *runner)
{
    runner->Wait(false);   // reaps a child that already ended
    return runner->GetState() == Process::StateRunning;
}

// Sleeps the probe time (and the settle time of a restart), then hands the
// runner, owned by the calling thread, to a new monitor thread or frees it.
Launch probeAndCommit(ChildKind &kind, Process *runner, bool restart)
{
    SupervisedChild &c = kind.child();
    const Policy &policy = kind.policy();
    sleepMs(policy.startProbeMs);
    bool running = stillRunning(runner);
    if (running && restart && policy.restartSettleMs > 0) {
        sleepMs(policy.restartSettleMs);
        running = stillRunning(runner);
    }
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        cancelled = phase(c) != ChildPhase::Starting || g_aIsStoping.load() || c.runner != runner ||
                    !kind.mayCommitLocked();
        if (!cancelled && running) {
            kind.onCommitLocked(restart);
            // The monitor thread takes the runner once this lock is let go.
            if (kind.startMonitorThread()) {
                transition(c, ChildEvent::Commit);
                return Launch::Running;
            }
            kind.onCommitUndoneLocked();
            destroyStopEvent(c.stopEvent.exchange(0), c.stopEventName);
            c.stopEventName[0] = 0;
            cancelled = true;
        }
    }
    releaseRunner(c, runner);
    return cancelled ? Launch::Cancelled : Launch::NotRunning;
}

Launch launch(ChildKind &kind, Process *runner, bool restart)
{
    kind.beforeRun(restart);
    Launch result = Launch::RunFailed;
    int stateAfterRun = Process::StateNotRunning;
    if (kind.run(runner) < 0) {
        releaseRunner(kind.child(), runner);
    } else {
        stateAfterRun = runner->GetState();
        result = probeAndCommit(kind, runner, restart);
    }
    kind.reportLaunch(result, restart, stateAfterRun);
    return result;
}

}  // namespace

ChildPhase phase(const SupervisedChild &c) { return static_cast<ChildPhase>(c.spareState.load()); }

bool transition(SupervisedChild &c, ChildEvent event)
{
    const ChildPhase from = phase(c);
    for (const Transition &t : kTransitions) {
        if (t.from == from && t.event == event) {
            c.spareState.store(static_cast<int>(t.to));
            return true;
        }
    }
    return false;
}

Launch start(ChildKind &kind)
{
    SupervisedChild &c = kind.child();
    std::unique_ptr<Process> fresh(new Process(Process::APP_CONSOLE, false));
    Process *runner = fresh.get();
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        // One child at a time: a second start is refused.
        if (!c.runner && phase(c) == ChildPhase::Idle && kind.mayClaimLocked()) {
            kind.onClaimLocked();
            c.runner = fresh.release();
            transition(c, ChildEvent::Claim);
        }
    }
    if (fresh) {
        kind.reportLaunch(Launch::Refused, false, Process::StateNotRunning);
        return Launch::Refused;
    }
    return launch(kind, runner, false);
}

Process *currentRunner(SupervisedChild &c)
{
    std::lock_guard<std::mutex> lock(c.runnerMutex);
    return c.runner;
}

EndOutcome afterEnd(ChildKind &kind, Process *ended)
{
    SupervisedChild &c = kind.child();
    // The replacement is built before the lock, so the child never has a
    // moment without a runner that a start could mistake for "not running".
    std::unique_ptr<Process> fresh;
    if (!g_aIsStoping.load())
        fresh.reset(new Process(Process::APP_CONSOLE, false));

    EndOutcome out;
    int queue = 0;
    std::string eventName;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        c.runner = nullptr;
        // A stopper moved the phase to Stopping and finishes the stop itself.
        // Still Running means nobody asked for this end: the stop event is
        // ours to close.
        if (phase(c) == ChildPhase::Running) {
            out.crashed = kind.endIsCrashLocked();
            kind.onEndLocked();
            queue = c.stopEvent.exchange(0);
            eventName = c.stopEventName;
            c.stopEventName[0] = 0;
            if (out.crashed && fresh && !g_aIsStoping.load()) {
                out.replacement = fresh.release();
                c.runner = out.replacement;
                transition(c, ChildEvent::EndCrash);
            } else {
                transition(c, ChildEvent::EndExpected);
            }
        }
    }
    delete ended;   // already reaped: nothing is killed
    destroyStopEvent(queue, eventName);
    return out;
}

Launch restart(ChildKind &kind, Process *replacement) { return launch(kind, replacement, true); }

Stopped stop(ChildKind &kind, StopStyle style)
{
    SupervisedChild &c = kind.child();
    const Policy &policy = kind.policy();
    int queue = 0;
    std::string eventName;
    bool nothing = false;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        kind.onStopAskedLocked();
        if (!c.runner || phase(c) == ChildPhase::Stopping) {
            nothing = true;
        } else {
            // Only a watched child has a usable event; one still in its start
            // probe is killed, and the probe gives it up.
            if (phase(c) == ChildPhase::Running)
                queue = c.stopEvent.load();
            eventName = c.stopEventName;
            transition(c, ChildEvent::StopAsked);
        }
    }
    if (nothing) {
        kind.reportStop(Stopped::Nothing);
        return Stopped::Nothing;
    }

    Stopped result;
    if (queue != 0) {
        // -1: the child has an event parameter without a name; it gets the
        // grace period all the same.
        if (queue > 0)
            SetLinuxEvent(queue, eventName.c_str());
        if (waitRunnerReleased(c, policy.stopChecks * kStopCheckMs)) {
            result = Stopped::ThroughEvent;
        } else {
            killChild(c);
            waitRunnerReleased(c, kReleaseAfterKillMs);
            sleepMs(policy.killSettleMs);
            result = Stopped::Forced;
        }
    } else {
        killChild(c);
        waitRunnerReleased(c, kReleaseAfterKillMs);
        if (style == StopStyle::Command)
            sleepMs(policy.killSettleMs);
        result = Stopped::ForcedNoEvent;
    }
    int current;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        current = c.stopEvent.exchange(0);
        c.stopEventName[0] = 0;
        transition(c, ChildEvent::StopDone);
    }
    destroyStopEvent(current, eventName);
    kind.reportStop(result);
    if (style == StopStyle::Command)
        sleepMs(policy.afterStopMs);
    return result;
}

void releaseRunner(SupervisedChild &c, Process *runner)
{
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        if (c.runner == runner)
            c.runner = nullptr;
        transition(c, ChildEvent::Release);
    }
    delete runner;   // kills and reaps a child that still runs
}

bool waitRunnerReleased(SupervisedChild &c, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(c.runnerMutex);
            if (!c.runner)
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void killChild(SupervisedChild &c)
{
    std::lock_guard<std::mutex> lock(c.runnerMutex);
    if (c.runner)
        c.runner->SendSignal(SIGKILL);
}

void destroyStopEvent(int queue, const std::string &name)
{
    if (queue > 0)
        CloseLinuxEvent(queue);
    if (!name.empty())
        DeleteLinuxEvent(name.c_str());
}

void clearStats(SupervisedChild &c)
{
    std::lock_guard<std::mutex> stats(c.statsMutex);
    for (SRuntimeStats &block : c.stats)
        block = SRuntimeStats();
}

void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace lifecycle
