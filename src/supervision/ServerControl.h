#ifndef SUPERVISION_SERVERCONTROL_H
#define SUPERVISION_SERVERCONTROL_H

// What is particular to a server in the shared child life cycle: its times
// (40-second grace period), its "started" mark, its stop event named after
// the computer and GUID, and its client link.

#include <QList>
#include <QString>
#include <string>
#include <vector>

#include "core/ConfigModel.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ServerLifecycle.h"

namespace srvctl {

constexpr int kThreadJoinMs = 10000;   // joining a server's threads at shutdown

// The texts of the server life cycle.
extern const char *const kStopEventFormat;   // "StopTrkSrvNOVRA14_%s_%s"

// A server as a child of the shared life cycle.
class ServerKind final : public lifecycle::ChildKind {
public:
    explicit ServerKind(SSrvDescr *s) : ChildKind(*s, lifecycle::kServerPolicy), m_s(s) {}
    void onClaimLocked() override { m_s->started = false; }
    void beforeRun(bool restart) override;
    int run(Process *runner) override;
    std::string stopEventText() const override;
    void onCommitLocked(bool restart) override;
    void onCommitUndoneLocked() override { m_s->started = false; }
    bool startMonitorThread() override;
    // Cleared by every stop, so an end after it is not taken for a crash.
    bool endIsCrashLocked() override { return m_s->started.load(); }
    void onEndLocked() override { m_s->started = false; }
    void onStopAskedLocked() override { m_s->started = false; }
    void reportLaunch(lifecycle::Launch result, bool restart, int stateAfterRun) override;
    void reportStop(lifecycle::Stopped how) override;
    void reportBackoff(int streak, int64_t delayMs) override;
    void reportCrash(const std::string &endText) override;

private:
    SSrvDescr *m_s;
};

// The start command cut at blanks.
std::vector<std::string> startArguments(const SSrvDescr *s);
// The tag of its standard error in the journal.
std::string JournalTagOf(const SSrvDescr *s);
// The event name of the server; false when it does not fit stopEventName.
bool stopEventName(const SSrvDescr *s, std::string *name);
// Creates the stop event and records it. With `keepNameOnFailure` the name is
// recorded even when the queue could not be created (the restart path).
// Caller holds runnerMutex.
void createStopEvent(SSrvDescr *s, bool keepNameOnFailure);

// Takes the client link out of the descriptor under the server's lock; the
// caller closes and frees it after the lock is released.
RVXCli *detachClientLink(SSrvDescr *s);
// Detaches, closes and frees the client link.
void closeClientLink(SSrvDescr *s);
// Frees the client link (the session is gone with its server).
void freeClientLink(SSrvDescr *s);
// Counters to 0 and texts empty.
void clearRuntimeStatus(SSrvDescr *s);

double utcSecondsNow();

// The server list at this moment.
QList<SSrvDescr *> serverSnapshot();

// A whole stop: the link detached at once so nobody uses it while the server
// goes down, the child stopped, the link closed and the status cleared.
void stopServer(SSrvDescr *s, lifecycle::StopStyle style);

}  // namespace srvctl

#endif
