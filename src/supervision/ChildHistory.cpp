/*
 * Records a supervised child's starts, restarts, ends and start failures in its history under
 * historyMutex, and builds a ChildStatus from that history plus the child's live phase and runner.
 * snapshot takes runnerMutex before historyMutex, the order the header sets for holding both.
 * Every note function except noteStarted and noteRestartRun clears startedAtMs, so a start time
 * stays only while a run is live.
 */
#include "supervision/ChildHistory.h"

#include <QDateTime>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>

#include "supervision/ChildLifecycle.h"
#include "supervision/Process.h"

namespace history {

int64_t utcNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

void noteStarted(SupervisedChild &c)
{
    std::lock_guard<std::mutex> lock(c.historyMutex);
    c.history.startedAtMs = utcNowMs();
}

void noteRestartRun(SupervisedChild &c)
{
    std::lock_guard<std::mutex> lock(c.historyMutex);
    ++c.history.restarts;
}

void noteEnd(SupervisedChild &c, int waitStatus)
{
    std::lock_guard<std::mutex> lock(c.historyMutex);
    c.history.lastEndAtMs = utcNowMs();
    c.history.lastEndWaitStatus = waitStatus;
    // Clearing the start time here keeps a later snapshot from showing a start time for a child
    // that has already ended.
    c.history.startedAtMs = 0;
}

void noteStartFailure(SupervisedChild &c, const std::string &reason, bool final)
{
    std::lock_guard<std::mutex> lock(c.historyMutex);
    c.history.lastFailureAtMs = utcNowMs();
    c.history.lastFailureReason = reason;
    c.history.startedAtMs = 0;
    // Only a final failure changes rest; when another try follows, rest keeps its earlier value.
    if (final)
        c.history.rest = ChildHistory::Rest::FailedToStart;
}

void noteIdle(SupervisedChild &c, ChildHistory::Rest rest)
{
    std::lock_guard<std::mutex> lock(c.historyMutex);
    c.history.rest = rest;
    c.history.startedAtMs = 0;
}

std::string signalName(int signal)
{
    // A null abbreviation marks a number without a name, which falls back to the number itself,
    // e.g. 200 gives "SIG200".
    if (const char *abbrev = sigabbrev_np(signal))
        return std::string("SIG") + abbrev;
    return "SIG" + std::to_string(signal);
}

std::string probeFailureReason(int waitStatus)
{
    std::string text = "ended within the start probe";
    // A negative status means none is known, and the text then gets no detail in parentheses.
    if (waitStatus >= 0 && WIFEXITED(waitStatus))
        text += " (exit status " + std::to_string(WEXITSTATUS(waitStatus)) + ")";
    else if (waitStatus >= 0 && WIFSIGNALED(waitStatus))
        text += " (signal " + signalName(WTERMSIG(waitStatus)) + ")";
    return text;
}

ChildStatus snapshot(SupervisedChild &c)
{
    ChildStatus out;
    std::lock_guard<std::mutex> runner(c.runnerMutex);
    const ChildPhase now = lifecycle::phase(c);
    // A nonzero backoffUntilMs means a restart is waiting out its delay, so the replacement runner
    // has not run yet and no pid is shown.
    const bool heldBack = c.backoffUntilMs.load() != 0;
    if (now != ChildPhase::Idle && c.runner && !heldBack && c.runner->GetPid() > 0)
        out.pid = c.runner->GetPid();
    out.crashStreak = c.crashStreak.load();
    std::lock_guard<std::mutex> lock(c.historyMutex);
    const ChildHistory &h = c.history;
    switch (now) {
    case ChildPhase::Running: out.state = "running"; break;
    case ChildPhase::Starting: out.state = heldBack ? "backoff" : "starting"; break;
    case ChildPhase::Stopping: out.state = "stopping"; break;
    case ChildPhase::Idle:
        out.state = h.rest == ChildHistory::Rest::Exited          ? "exited"
                     : h.rest == ChildHistory::Rest::FailedToStart ? "failed-to-start"
                                                                   : "stopped";
        break;
    }
    if (heldBack)
        out.nextTrySeconds = lifecycle::backoffSecondsLeft(c);
    // The start time is reported only together with a pid, so an idle or held-back child shows 0.
    if (out.pid > 0)
        out.startedAtMs = h.startedAtMs;
    out.restarts = h.restarts;
    out.lastEndAtMs = h.lastEndAtMs;
    out.lastEndWaitStatus = h.lastEndWaitStatus;
    out.lastFailureAtMs = h.lastFailureAtMs;
    out.lastFailureReason = h.lastFailureReason;
    return out;
}

}  // namespace history
