#ifndef SUPERVISION_CHILDLIFECYCLE_H
#define SUPERVISION_CHILDLIFECYCLE_H

// The life cycle of one supervised child, the same for servers and server
// programs: start and probe, hand-over to the monitor thread, restart after
// an unexpected end, stop through the stop event with SIGKILL after the grace
// period. What differs between the two kinds (times, texts, the link of a
// server, the start requests of a program) is a ChildKind.
//
// Ownership: the thread that starts a child owns its runner until the probe
// commits it; from then on the child's watch owns it (its monitor thread,
// which announces the start and registers the child with the ChildWatcher,
// then the end handling the watcher hands the end to) and is the only one
// that reaps and frees it. A stop only signals (event, then SIGKILL) and
// waits, bounded, until the owner has let the runner go.
//
// The phase, in SupervisedChild::spareState, changes only in transition()
// under the child's runnerMutex:
//
//   from \ event   Claim     Commit    Release   EndExpected EndCrash  ProbeCrash StopAsked  StopDone
//   Idle           Starting  -         Idle      -           -         -          -          -
//   Starting       -         Running   Idle      -           -         Starting   Stopping   -
//   Running        -         -         -         Idle        Starting  -          Stopping   -
//   Stopping       -         -         Stopping  -           -         -          -          Idle
//
// "-" leaves the phase as it is and is refused (false). Release is the start
// path letting a child go (it did not start, or a stop came first: the stop
// then finishes with StopDone); an end while Stopping is the stop's own and
// moves nothing; EndCrash gives the monitor thread's replacement runner to
// the restart, which probes it as a start does. ProbeCrash is a restart's
// replacement that ended within its probe: one more crash of the streak, and
// a new replacement waits out the back-off delay the streak gives. Whether a
// crashed child comes back thus never depends on how long its replacement
// lived; only a stop (or the service's end) or a replacement that cannot be
// run at all ends the cycle.
//
// Every outcome is also written to the child's history (ChildHistory.h),
// which the supervisor's status shows.
//
// The log lines follow the outcomes, not the steps: every start, restart and
// stop ends in one Launch or Stopped value, and each kind's reportLaunch and
// reportStop (ServerControl.cpp, ProgramControl.cpp) write its texts for it.

#include <string>

#include "core/ConfigModel.h"

class Process;

enum class ChildPhase : int {
    Idle = -1,        // no child, no thread at work on it
    Starting = 1,     // a start or a restart is probing a new child
    Running = 2,      // watched by its monitor thread
    Stopping = 3,     // a stop was asked; the owner will let the runner go
};
// A restart held back after repeated crashes is still Starting: the monitor
// thread owns the replacement runner and waits (backoffUntilMs) before it
// runs it; a stop in that time ends the wait at once.

enum class ChildEvent {
    Claim,         // a start takes the free child
    Commit,        // the probe found the child running and a monitor thread took it
    Release,       // the start path gives the child up
    EndExpected,   // the child ended and no restart follows
    EndCrash,      // the child ended unasked and a restart follows
    ProbeCrash,    // a restart's replacement ended within its probe; another follows
    StopAsked,
    StopDone,
};

const char *ChildPhaseName(ChildPhase phase);

namespace lifecycle {

// Times and flags of one kind of child.
struct Policy {
    int startProbeMs;      // a new child must still run after this
    int restartSettleMs;   // further wait of a restarted child before it counts as running
    int stopChecks;        // one-second checks for an end through the stop event
    int killSettleMs;      // after SIGKILL of a child that had an event
    int afterStopMs;       // pause at the end of a stop command
};

// The two kinds side by side.
//                                       startProbeMs restartSettleMs stopChecks killSettleMs afterStopMs
inline constexpr Policy kServerPolicy = {500, 0, 40, 200, 1000};
inline constexpr Policy kProgramPolicy = {500, 1000, 10, 0, 0};

constexpr int kStopCheckMs = 1000;
constexpr int kReleaseAfterKillMs = 5000;   // owner's reap after SIGKILL
// Crash loops: a child that ran less than kHealthyRunMs before it crashed
// adds to its streak; a longer run starts a new one. The first
// kImmediateRestarts crashes of a streak restart at once, each further one
// waits twice as long as the one before, from kFirstBackoffMs up to
// kMaxBackoffMs.
constexpr int64_t kHealthyRunMs = 60000;
constexpr int kImmediateRestarts = 2;
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kMaxBackoffMs = 60000;

struct CrashStep {
    int streak;          // crashes in a row after this one
    int64_t delayMs;     // wait before the restart, 0 = at once
};
// The streak and delay after a crash of a child that ran `runMs`.
CrashStep nextCrashStep(int streakBefore, int64_t runMs);

// What a child leaves in its process group when it ends (its own children)
// gets SIGTERM, then SIGKILL after this.
constexpr int kGroupGraceMs = 5000;

enum class Launch {
    Refused,      // the child already has a runner or the kind refused
    RunFailed,    // Run gave no child; runner freed
    Running,      // committed: event made, monitor thread running
    NotRunning,   // the child ended within the probe; runner freed
    Cancelled,    // a stop or the service's shutdown came first; runner freed
    Retry,        // a restart's replacement ended within its probe; another try follows
};

enum class StopStyle {
    Command,    // a stop command: pauses after the stop as the command does
    Shutdown,   // the service's shutdown: no pauses beyond the grace period
};
enum class Stopped {
    Nothing,         // no child, or a stop already under way
    ThroughEvent,    // ended within the grace period
    Forced,          // killed after the grace period
    ForcedNoEvent,   // killed at once: no usable stop event
};
// What differs between a server and a program. The `locked` hooks run under
// the child's runnerMutex.
class ChildKind {
public:
    ChildKind(SupervisedChild &child, const Policy &policy) : m_child(child), m_policy(policy) {}
    virtual ~ChildKind() = default;
    SupervisedChild &child() { return m_child; }
    const Policy &policy() const { return m_policy; }
    // False refuses a start of an idle child (locked).
    virtual bool mayClaimLocked() { return true; }
    virtual void onClaimLocked() {}
    // Before the child is run, a first start or a restart.
    virtual void beforeRun(bool restart) { (void)restart; }
    // Starts `runner`; the result of Process::Run or RunAsUser.
    virtual int run(Process *runner) = 0;
    // The name of the stop event the child will listen on; empty: none.
    // Known before the start, so the record of started children has it from
    // the child's first moment.
    virtual std::string stopEventText() const { return std::string(); }
    // False cancels a commit although the child runs (locked).
    virtual bool mayCommitLocked() { return true; }
    // Records the child as started and makes its stop event (locked).
    virtual void onCommitLocked(bool restart) = 0;
    // Undoes onCommitLocked when no monitor thread could be made (locked).
    virtual void onCommitUndoneLocked() {}
    virtual bool startMonitorThread() = 0;
    // An end while Running: true when it counts as a crash (locked).
    virtual bool endIsCrashLocked() { return true; }
    virtual void onEndLocked() {}
    // A stop begins (locked).
    virtual void onStopAskedLocked() {}
    // The log lines of a start (`restart`: after a crash) that did not
    // commit; `stateAfterRun` is the runner's state right after Run.
    virtual void reportLaunch(Launch result, bool restart, int stateAfterRun) = 0;
    // The log lines of a stop.
    virtual void reportStop(Stopped how) = 0;
    // The log line of a crash: of a watched child, or of a replacement that
    // ended within its probe; `endText` is endDescription's.
    virtual void reportCrash(const std::string &endText) = 0;
    // The log line of a restart held back by `delayMs` after `streak`
    // crashes in a row.
    virtual void reportBackoff(int streak, int64_t delayMs) = 0;

private:
    SupervisedChild &m_child;
    const Policy &m_policy;
};

// Moves the phase for `event`; false (phase kept) when the table has no such
// transition. Caller holds runnerMutex.
bool transition(SupervisedChild &c, ChildEvent event);
ChildPhase phase(const SupervisedChild &c);

// Claims the child, runs and probes it; the kind reports the result.
Launch start(ChildKind &kind);

// The child's runner at this moment (the monitor thread's own).
Process *currentRunner(SupervisedChild &c);

// The monitor thread's part after the child's end: lets the runner go and,
// on a crash, closes the event and hands a replacement to `restart`.
struct EndOutcome {
    bool crashed = false;
    Process *replacement = nullptr;   // owned by the caller, already the child's runner
    int streak = 0;                   // crashes in a row, this one included
    int64_t backoffMs = 0;            // wait before the replacement runs
    std::string endText;              // " (pid N, ...)" of the ended child, for the crash line
};
EndOutcome afterEnd(ChildKind &kind, Process *ended);
// Waits out the back-off of `end` (reported by the kind), then runs and
// probes the replacement; the kind reports the result. A replacement that
// ends within its probe is one more crash (reported as such): the next one
// waits out the delay of the longer streak, and so on. A stop during a wait
// or a probe lets the replacement go (Cancelled); a replacement that cannot
// be run ends the cycle (RunFailed).
Launch restart(ChildKind &kind, const EndOutcome &end);
// Seconds until a held-back restart, rounded up; 0 when none is waiting.
int backoffSecondsLeft(const SupervisedChild &c);
// " (pid N, код выхода X)" or " (pid N, сигнал S)" for a reaped wait status.
std::string endDescription(int pid, int waitStatus);

// Stops the child: the stop event and the grace period, or SIGKILL at once
// without an event; waits for the owner to let the runner go, then retires
// the event. The kind reports how it ended.
Stopped stop(ChildKind &kind, StopStyle style);

// Clears the child's runner (owned by the caller) and frees it.
void releaseRunner(SupervisedChild &c, Process *runner);
// Waits until the runner's owner has let it go; false after `timeoutMs`.
bool waitRunnerReleased(SupervisedChild &c, int timeoutMs);
// Sends SIGKILL to the child and its process group if it still has one.
void killChild(SupervisedChild &c);
// Closes and removes the event `queue` of `name` (-1 and 0 mean no queue).
void destroyStopEvent(int queue, const std::string &name);
// The runtime statistics cleared.
void clearStats(SupervisedChild &c);
void sleepMs(int ms);

}  // namespace lifecycle

#endif
