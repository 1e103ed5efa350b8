#ifndef SUPERVISION_PROGRAMCONTROL_H
#define SUPERVISION_PROGRAMCONTROL_H

// What is particular to a server program in the shared child life cycle: its
// times (10-second grace period, a further second before a restarted child
// counts as running), its start and stop requests, its start command run as
// its own account or under its Login, and the stop event named by its
// "EVENT_END" parameter.

#include <QList>
#include <QString>
#include <string>
#include <vector>

#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"

class Process;

namespace progctl {

constexpr int kThreadJoinMs = 10000;   // joining a program's threads before it is freed

extern const char *const kEventParam;   // "EVENT_END"

// A program as a child of the shared life cycle.
class ProgramKind final : public lifecycle::ChildKind {
public:
    explicit ProgramKind(SProgDescr *p) : ChildKind(*p, lifecycle::kProgramPolicy), m_p(p) {}
    // A program being stopped keeps its stop request and its event until the
    // stop is over; nothing starts while the service stops.
    bool mayClaimLocked() override { return m_p->stopEvent.load() == 0 && !g_aIsStoping.load(); }
    void onClaimLocked() override { m_p->stopRequested = false; }
    int run(Process *runner) override;
    std::string stopEventText() const override;
    bool mayCommitLocked() override { return !m_p->stopRequested.load(); }
    void onCommitLocked(bool restart) override;
    bool startMonitorThread() override;
    bool endIsCrashLocked() override { return !m_p->stopRequested.load(); }
    void onStopAskedLocked() override;
    void reportLaunch(lifecycle::Launch result, bool restart, int stateAfterRun) override;
    void reportStop(lifecycle::Stopped how) override;
    void reportCrash(const std::string &endText) override;
    void reportBackoff(int streak, int64_t delayMs) override;

private:
    SProgDescr *m_p;
};

// "PathProg Parameters" and the same cut at blanks.
QString commandText(const SProgDescr *p);
std::vector<std::string> startArguments(const SProgDescr *p);
// The tag of its standard error in the journal.
std::string JournalTagOf(const SProgDescr *p);

// Starts `runner` for the program, as its own account or under its
// Login. Returns the result of Run or RunAsUser.
int runProgram(const SProgDescr *p, Process *runner);

// Sets up the stop event from the "EVENT_END" parameter. Caller holds
// runnerMutex. `failureText` is logged when the value is empty or the event
// cannot be made.
void setupStopEvent(SProgDescr *p, const char *failureText);

// The program list at this moment.
QList<SProgDescr *> programSnapshot();

}  // namespace progctl

#endif
