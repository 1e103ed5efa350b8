#ifndef SUPERVISION_SERVERCONTROL_H
#define SUPERVISION_SERVERCONTROL_H

// Building blocks shared by the start, monitor, stop and shutdown paths of a
// server: the phase under the server's runnerMutex, its stop event, its
// client link and the bounded waits for the runner's owner.

#include <QList>
#include <QString>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConfigModel.h"
#include "supervision/ServerLifecycle.h"

namespace srvctl {

// Times of the server life cycle.
constexpr int kStartProbeMs = 500;     // a new child must still run after this
constexpr int kStopChecks = 40;        // one-second checks before a forced stop
constexpr int kStopCheckMs = 1000;
constexpr int kKillSettleMs = 200;     // after SIGKILL, before the log line
constexpr int kAfterStopMs = 1000;     // pause at the end of a stop
constexpr int kReleaseAfterKillMs = 5000;   // owner's reap after SIGKILL
constexpr int kPollMs = 20;
constexpr int kThreadJoinMs = 10000;   // joining a server's threads at shutdown

// The texts of the server life cycle.
extern const char *const kStopEventFormat;   // "StopTrkSrvNOVRA14_%s_%s"

ServerPhase phase(const SSrvDescr *s);                // caller holds runnerMutex
void setPhase(SSrvDescr *s, ServerPhase p);          // caller holds runnerMutex

// The start command cut at blanks.
std::vector<std::string> startArguments(const SSrvDescr *s);
// The event name of the server; false when it does not fit stopEventName.
bool stopEventName(const SSrvDescr *s, std::string *name);
// Creates the stop event and records it. With `keepNameOnFailure` the name is
// recorded even when the queue could not be created (the restart path).
// Caller holds runnerMutex.
void createStopEvent(SSrvDescr *s, bool keepNameOnFailure);
// Closes and removes the event `queue` of `name` (either may be empty).
void destroyStopEvent(int queue, const std::string &name);

// Takes the client link out of the descriptor under the server's lock; the
// caller closes and frees it after the lock is released.
RVXCli *detachClientLink(SSrvDescr *s);
// Detaches, closes and frees the client link.
void closeClientLink(SSrvDescr *s);
// Frees the client link (the session is gone with its server).
void freeClientLink(SSrvDescr *s);
// Counters to 0 and texts empty.
void clearRuntimeStatus(SSrvDescr *s);

// Polls until the runner's owner has let it go; false after `timeoutMs`.
bool waitRunnerReleased(SSrvDescr *s, int timeoutMs);
// Sends SIGKILL to the server's child if it still has one.
void killChild(SSrvDescr *s);

// Sleeps in slices; returns early (false) once `stop` is set.
void sleepMs(int ms);
double utcSecondsNow();

// The server list at this moment.
QList<SSrvDescr *> serverSnapshot();

// Starts a new monitor thread for `s`; false when no thread could be made.
bool startMonitorThread(SSrvDescr *s);

}  // namespace srvctl

#endif

namespace srvctl {

enum class StopStyle {
    Command,    // a stop command: pauses after the stop as the command does
    Shutdown,   // the service's shutdown: no pauses beyond the grace period
};

// Stops the server's child: the stop event and the grace period, or SIGKILL
// at once without an event; waits for the monitor thread to let the runner
// go. False when there was nothing to stop.
bool stopChild(SSrvDescr *s, StopStyle style);

}  // namespace srvctl
