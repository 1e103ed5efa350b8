#include "supervision/ChildLifecycle.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ServiceGlobals.h"
#include "supervision/ChildHistory.h"
#include "supervision/ChildRecord.h"
#include "supervision/Process.h"
#include "supervision/StopEvents.h"
#include "supervision/SysCalls.h"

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
    {ChildPhase::Starting, ChildEvent::ProbeCrash, ChildPhase::Starting},
    {ChildPhase::Starting, ChildEvent::StopAsked, ChildPhase::Stopping},
    {ChildPhase::Running, ChildEvent::EndExpected, ChildPhase::Idle},
    {ChildPhase::Running, ChildEvent::EndCrash, ChildPhase::Starting},
    {ChildPhase::Running, ChildEvent::StopAsked, ChildPhase::Stopping},
    {ChildPhase::Stopping, ChildEvent::Release, ChildPhase::Stopping},
    {ChildPhase::Stopping, ChildEvent::StopDone, ChildPhase::Idle},
};

// Notified under a child's runnerMutex whenever its phase or runner changes;
// waiters hold their own child's runnerMutex and look at their own child.
std::condition_variable_any g_childChanged;

bool stillRunning(Process *runner)
{
    runner->Wait(false);   // reaps a child that already ended
    return runner->GetState() == Process::StateRunning;
}

// Why a runner gave no child, for the status.
std::string runFailureReason(const Process *runner)
{
    std::string why;
    switch (runner->GetState()) {
    case Process::StateNoExecutable: why = "no executable file"; break;
    case Process::StateBadFormat: why = "not an executable format"; break;
    case Process::StateNoUser: why = "no such user"; break;
    case Process::StateNoCommand: why = "no start command"; break;
    default: why = "no process could be made"; break;
    }
    const std::string &path = runner->GetExePath();
    return "the program cannot be run: " + why + (path.empty() ? std::string() : " (" + path + ")");
}

// Sleeps the probe time (and the settle time of a restart), then hands the
// runner, owned by the calling thread, to a new monitor thread or frees it.
// A restart's replacement that ended within the probe is one more crash:
// `retry` gets the next replacement, already the child's runner.
Launch probeAndCommit(ChildKind &kind, Process *runner, bool restart, EndOutcome *retry)
{
    SupervisedChild &c = kind.child();
    const Policy &policy = kind.policy();
    sleepMs(policy.startProbeMs);
    bool running = stillRunning(runner);
    if (running && restart && policy.restartSettleMs > 0) {
        sleepMs(policy.restartSettleMs);
        running = stillRunning(runner);
    }
    // Built before the lock, as afterEnd does, so the child never shows a
    // moment without a runner between two tries.
    // A runner that never made a process (no executable, bad format) cannot
    // be run at all: no further try, as after a failed Run.
    const bool madeProcess = runner->GetStartedPid() > 0;
    std::unique_ptr<Process> fresh;
    if (!running && restart && madeProcess && !g_aIsStoping.load())
        fresh.reset(new Process(Process::APP_CONSOLE, false));
    bool cancelled;
    bool committed = false;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        cancelled = phase(c) != ChildPhase::Starting || g_aIsStoping.load() || c.runner != runner ||
                    !kind.mayCommitLocked();
        if (!cancelled && running) {
            kind.onCommitLocked(restart);
            c.runSinceMs = Sys().monotonicMs();
            // The monitor thread takes the runner once this lock is let go.
            if (kind.startMonitorThread()) {
                history::noteStarted(c);
                transition(c, ChildEvent::Commit);
                committed = true;
            } else {
                kind.onCommitUndoneLocked();
                destroyStopEvent(c.stopEvent.exchange(0), c.stopEventName);
                c.stopEventName[0] = 0;
                cancelled = true;
            }
        }
        if (!cancelled && !running && fresh) {
            // It ran no longer than its probe: always a short run.
            const CrashStep step = nextCrashStep(c.crashStreak.load(), policy.startProbeMs);
            c.crashStreak = step.streak;
            retry->crashed = true;
            retry->streak = step.streak;
            retry->backoffMs = step.delayMs;
            retry->replacement = fresh.release();
            c.runner = retry->replacement;
            transition(c, ChildEvent::ProbeCrash);
        }
    }
    // An end while a stop was under way may be the stop's own kill.
    if (!running && !cancelled && !madeProcess) {
        history::noteStartFailure(c, runFailureReason(runner), true);
    } else if (!running && !cancelled) {
        const int waitStatus = runner->GetWaitStatus();
        history::noteEnd(c, waitStatus);
        history::noteStartFailure(c, history::probeFailureReason(waitStatus), !retry->replacement);
    }
    if (retry->replacement) {
        const int endedPid = runner->GetStartedPid();
        retry->endText = endDescription(endedPid, runner->GetWaitStatus());
        delete runner;   // already reaped: nothing is killed
        childrecord::Ended(endedPid);
        return Launch::Retry;
    }
    if (committed)
        return Launch::Running;
    releaseRunner(c, runner);
    if (cancelled)
        history::noteIdle(c, ChildHistory::Rest::Stopped);
    return cancelled ? Launch::Cancelled : Launch::NotRunning;
}

Launch launch(ChildKind &kind, Process *runner, bool restart, EndOutcome *retry)
{
    kind.beforeRun(restart);
    Launch result = Launch::RunFailed;
    int stateAfterRun = Process::StateNotRunning;
    if (kind.run(runner) < 0) {
        history::noteStartFailure(kind.child(), runFailureReason(runner), true);
        releaseRunner(kind.child(), runner);
    } else {
        // Written down before anything else, so that a service that dies
        // from here on leaves nothing a successor cannot find.
        if (runner->GetPid() > 0)
            childrecord::Started(runner->GetPid(), kind.policy().stopChecks * kStopCheckMs, kind.stopEventText());
        if (restart)
            history::noteRestartRun(kind.child());
        stateAfterRun = runner->GetState();
        result = probeAndCommit(kind, runner, restart, retry);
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
            g_childChanged.notify_all();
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
            c.crashStreak = 0;   // a start asked for begins a new count of crashes
            c.runner = fresh.release();
            transition(c, ChildEvent::Claim);
        }
    }
    if (fresh) {
        kind.reportLaunch(Launch::Refused, false, Process::StateNotRunning);
        return Launch::Refused;
    }
    EndOutcome unused;
    return launch(kind, runner, false, &unused);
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
    out.endText = endDescription(ended->GetStartedPid(), ended->GetWaitStatus());
    const int64_t ranMs = Sys().monotonicMs() - c.runSinceMs.load();
    int queue = 0;
    std::string eventName;
    {
        std::lock_guard<std::mutex> lock(c.runnerMutex);
        c.runner = nullptr;
        g_childChanged.notify_all();
        // A stopper moved the phase to Stopping and finishes the stop itself.
        // Still Running means nobody asked for this end: the stop event is
        // ours to close.
        if (phase(c) == ChildPhase::Running) {
            history::noteEnd(c, ended->GetWaitStatus());
            out.crashed = kind.endIsCrashLocked();
            kind.onEndLocked();
            queue = c.stopEvent.exchange(0);
            eventName = c.stopEventName;
            c.stopEventName[0] = 0;
            if (out.crashed) {
                const CrashStep step = nextCrashStep(c.crashStreak.load(), ranMs);
                c.crashStreak = step.streak;
                out.streak = step.streak;
                out.backoffMs = step.delayMs;
            }
            if (out.crashed && fresh && !g_aIsStoping.load()) {
                out.replacement = fresh.release();
                c.runner = out.replacement;
                transition(c, ChildEvent::EndCrash);
            } else {
                history::noteIdle(c, ChildHistory::Rest::Exited);
                transition(c, ChildEvent::EndExpected);
            }
        }
    }
    const int endedPid = ended->GetStartedPid();
    delete ended;   // already reaped: nothing is killed
    childrecord::Ended(endedPid);
    destroyStopEvent(queue, eventName);
    return out;
}

Launch restart(ChildKind &kind, const EndOutcome &first)
{
    SupervisedChild &c = kind.child();
    EndOutcome end = first;
    for (;;) {
        Process *replacement = end.replacement;
        if (end.backoffMs > 0) {
            kind.reportBackoff(end.streak, end.backoffMs);
            const int64_t untilMs = Sys().monotonicMs() + end.backoffMs;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(end.backoffMs);
            bool go;
            {
                std::unique_lock<std::mutex> lock(c.runnerMutex);
                c.backoffUntilMs = untilMs;
                auto stopped = [&]() {
                    return phase(c) != ChildPhase::Starting || c.runner != replacement || g_aIsStoping.load();
                };
                g_childChanged.wait_until(lock, until, stopped);
                c.backoffUntilMs = 0;
                go = !stopped();
            }
            if (!go) {
                releaseRunner(c, replacement);
                history::noteIdle(c, ChildHistory::Rest::Stopped);
                return Launch::Cancelled;
            }
        }
        EndOutcome next;
        const Launch result = launch(kind, replacement, true, &next);
        if (result != Launch::Retry)
            return result;
        kind.reportCrash(next.endText);
        end = next;
    }
}

CrashStep nextCrashStep(int streakBefore, int64_t runMs)
{
    // Capped: the delay stopped growing long before.
    const int streak = runMs >= kHealthyRunMs ? 1 : (streakBefore < 1000 ? streakBefore + 1 : streakBefore);
    if (streak <= kImmediateRestarts)
        return {streak, 0};
    int64_t delay = kFirstBackoffMs;
    for (int i = kImmediateRestarts + 1; i < streak && delay < kMaxBackoffMs; ++i)
        delay *= 2;
    return {streak, delay < kMaxBackoffMs ? delay : kMaxBackoffMs};
}

int backoffSecondsLeft(const SupervisedChild &c)
{
    const int64_t until = c.backoffUntilMs.load();
    if (until == 0)
        return 0;
    const int64_t left = until - Sys().monotonicMs();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

std::string endDescription(int pid, int waitStatus)
{
    std::string text = " (pid " + std::to_string(pid);
    if (waitStatus >= 0 && WIFSIGNALED(waitStatus))
        text += ", сигнал " + std::to_string(WTERMSIG(waitStatus));
    else if (waitStatus >= 0 && WIFEXITED(waitStatus))
        text += ", код выхода " + std::to_string(WEXITSTATUS(waitStatus));
    return text + ")";
}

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
    history::noteIdle(c, ChildHistory::Rest::Stopped);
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
        if (!transition(c, ChildEvent::Release))
            g_childChanged.notify_all();
    }
    const int pid = runner ? runner->GetStartedPid() : 0;
    delete runner;   // kills and reaps a child that still runs
    if (pid > 0)
        childrecord::Ended(pid);
}

bool waitRunnerReleased(SupervisedChild &c, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(c.runnerMutex);
    return g_childChanged.wait_until(lock, until, [&]() { return c.runner == nullptr; });
}

void killChild(SupervisedChild &c)
{
    std::lock_guard<std::mutex> lock(c.runnerMutex);
    if (c.runner)
        c.runner->KillGroup();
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
