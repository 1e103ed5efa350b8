// The watch of a running program: a short thread announces the start and
// hands the child (under su: the program behind the su chain) to the child
// watcher; once it has ended, the end handling (on a thread of its own) lets
// the runner go and restarts the program after an unexpected end.

#include "core/ConfigModel.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ChildWatcher.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"

namespace {

// Everything after the program's end; the wait returns at once when the
// watcher saw the end, and blocks when it had to be waited for here.
void programEnded(SProgDescr *p, Process *runner)
{
    try {
        runner->Wait(true);
        // Nothing the child started outlives it.
        runner->EndGroup(lifecycle::kGroupGraceMs);
        p->startRequest = false;

        progctl::ProgramKind kind(p);
        lifecycle::EndOutcome end;
        try {
            end = lifecycle::afterEnd(kind, runner);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 2.";
        }
        if (!end.crashed)
            return;
        kind.reportCrash(end.endText);
        if (!end.replacement)
            return;
        try {
            lifecycle::restart(kind, end);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 3.";
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg().";
    }
}

}  // namespace

void ThreadMonitoringStatusSrvProg(SProgDescr *p)
{
    try {
        Process *runner = lifecycle::currentRunner(*p);
        if (!runner)
            return;
        const QString started = "Серверная программа " + ProgramDisplayName(p) + " запущена от имени " +
                                (p->Login.isEmpty() ? QString("СЛУЖБЫ.") : "пользователя: " + p->Login);
        CLogDebug() << started;
        NoteJournal(JournalEvent::ChildStarted, started, QString::fromStdString(progctl::JournalTagOf(p)), p->GUID);
        // No thread stays with the running program: the watcher hands its
        // end to a thread of this program. Without a pidfd this thread waits.
        if (!ChildWatcher::instance().watch(p, runner->GetPid(), [p, runner]() { programEnded(p, runner); }))
            programEnded(p, runner);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg().";
    }
}
