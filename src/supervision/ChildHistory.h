#ifndef SUPERVISION_CHILDHISTORY_H
#define SUPERVISION_CHILDHISTORY_H

// What the supervisor remembers of a child (SupervisedChild::history) and
// the status it shows for it. The life cycle (ChildLifecycle.cpp) writes the
// history at its outcomes; readers take a ChildStatus snapshot. The history
// is guarded by the child's historyMutex, taken after its runnerMutex when
// both are held.

#include <cstdint>
#include <string>

#include "core/ConfigModel.h"

namespace history {

int64_t utcNowMs();

// A child passed its probe and is watched.
void noteStarted(SupervisedChild &c);
// A replacement was run after a crash.
void noteRestartRun(SupervisedChild &c);
// The child ended without being asked to (wait status as waitpid gave it).
void noteEnd(SupervisedChild &c, int waitStatus);
// A start or restart failed for `reason`; `final` when no further try follows.
void noteStartFailure(SupervisedChild &c, const std::string &reason, bool final);
// The child is idle now, and shows `rest`.
void noteIdle(SupervisedChild &c, ChildHistory::Rest rest);

// "ended within the start probe (exit status 7)" / "(signal SIGKILL)".
std::string probeFailureReason(int waitStatus);
// "SIGKILL" for 9; "SIG<n>" for a number without a name.
std::string signalName(int signal);

struct ChildStatus {
    const char *state = "stopped";   // running, starting, stopping, backoff, exited, failed-to-start, stopped
    int pid = 0;                     // 0 = no child process
    int64_t startedAtMs = 0;         // 0 = unknown
    int restarts = 0;
    int crashStreak = 0;
    int64_t lastEndAtMs = 0;         // 0 = never ended unasked
    int lastEndWaitStatus = -1;
    int nextTrySeconds = -1;         // -1 = no restart held back
    int64_t lastFailureAtMs = 0;     // 0 = never failed to start
    std::string lastFailureReason;
};
ChildStatus snapshot(SupervisedChild &c);

}  // namespace history

#endif
