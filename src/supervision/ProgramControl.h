#ifndef SUPERVISION_PROGRAMCONTROL_H
#define SUPERVISION_PROGRAMCONTROL_H

// Building blocks shared by the start, monitor and stop paths of a server
// program: its start command, its stop event, the start probe and the
// bounded waits for the runner's owner.

#include <QList>
#include <QString>
#include <string>
#include <vector>

#include "core/ConfigModel.h"

class Process;

namespace progctl {

// Times of the program life cycle.
constexpr int kStartTickMs = 1000;         // one pass of the start thread
constexpr int kStopSliceMs = 100;          // the start thread looks at its end this often
constexpr int kStartProbeMs = 500;         // a new child must still run after this
constexpr int kRestartSettleMs = 1000;     // further wait of a restarted child
constexpr int kStopChecks = 10;            // one-second checks before a forced stop
constexpr int kStopCheckMs = 1000;
constexpr int kReleaseAfterKillMs = 5000;  // owner's reap after SIGKILL
constexpr int kPollMs = 20;
constexpr int kThreadJoinMs = 10000;       // joining a program's threads before it is freed

extern const char *const kEventParam;      // "EVENT_END"

// "PathProg Parameters" and the same cut at blanks.
QString commandText(const SProgDescr *p);
std::vector<std::string> startArguments(const SProgDescr *p);

// Starts `runner` for the program, as its own account or under its
// Login. Returns the result of Run or RunAsUser.
int runProgram(const SProgDescr *p, Process *runner);

// Sets up the stop event from the "EVENT_END" parameter. Caller holds
// runnerMutex. `failureText` is logged when the value is empty or the event
// cannot be made.
void setupStopEvent(SProgDescr *p, const char *failureText);
// Closes and removes the event `queue` of `name` (-1 and 0 mean none).
void destroyStopEvent(int queue, const std::string &name);

enum class Probe {
    Running,      // committed: event made, monitor thread running
    NotRunning,   // the child ended or was refused; runner freed
    Cancelled,    // a stop or the service's shutdown came first; runner freed
};
// `runner` is the program's runner, owned by the calling thread. Sleeps the
// probe time (and the settle time of a restart), then hands the runner to a
// new monitor thread or frees it.
Probe probeAndCommit(SProgDescr *p, Process *runner, bool restart);
// Clears the program's runner (owned by the caller) and frees it.
void releaseRunner(SProgDescr *p, Process *runner);

// Polls until the runner's owner has let it go; false after `timeoutMs`.
bool waitRunnerReleased(SProgDescr *p, int timeoutMs);
// Sends SIGKILL to the program's child if it still has one.
void killChild(SProgDescr *p);
// CPU and memory figures cleared.
void clearRuntimeStatus(SProgDescr *p);

// The program list at this moment.
QList<SProgDescr *> programSnapshot();
bool startMonitorThread(SProgDescr *p);

}  // namespace progctl

#endif
