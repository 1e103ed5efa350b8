// The watch of a running server: a short thread announces the start and
// hands the child to the child watcher; once the child has ended, the end
// handling (on a thread of its own) lets the runner go and restarts the
// server once after each unexpected end. The runner belongs to the watch
// from the start's commit to the end handling.

#include "core/ConfigModel.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ChildWatcher.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLink.h"
#include "supervision/ServerLifecycle.h"

namespace {

QString startMessage(const SSrvDescr *s)
{
    QString text = "Сервер " + ServerDisplayName(s) + " запущен с параметрами: " +
                   QString::fromLocal8Bit(s->startCommand) + " от имени ";
    if (!s->Login.isEmpty())
        text += "пользователя: " + s->Login;
    else
        text += "СЛУЖБЫ.";
    return text;
}

// After the child's end: a requested end lets the runner go; an unexpected
// one closes the stop event, reports the crash and restarts the server once.
void afterChildEnd(SSrvDescr *s, Process *ended)
{
    srvctl::ServerKind kind(s);
    const lifecycle::EndOutcome end = lifecycle::afterEnd(kind, ended);
    if (!end.crashed)
        return;
    kind.reportCrash(end.endText);
    if (end.replacement)
        lifecycle::restart(kind, end);
}

// Everything after the child's end; the wait returns at once when the
// watcher saw the end, and blocks when the child had to be waited for here.
void childEnded(SSrvDescr *s, Process *runner)
{
    try {
        runner->Wait(true);
        // Nothing the child started outlives it.
        runner->EndGroup(lifecycle::kGroupGraceMs);
        srvctl::freeClientLink(s);
        afterChildEnd(s, runner);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadMonitoringStatusServer().";
    }
}

}  // namespace

void ServiceThreadMonitoringStatusServer(SSrvDescr *s)
{
    try {
        Process *runner = lifecycle::currentRunner(*s);
        if (!runner)
            return;
        // A server stopped before this thread got going still needs its owner
        // to reap the child, so only the announcement is skipped.
        if (s->started.load()) {
            const QString text = startMessage(s);
            SendMonitorsMessage(4, text);
            CLogDebug() << text;
            NoteJournal(JournalEvent::ChildStarted, text, QString::fromStdString(srvctl::JournalTagOf(s)), s->GUID);
            s->startTime = srvctl::utcSecondsNow();
            // An older link thread of this server ends on the new start time.
            WakeServerLinks();
            // Every start gets a link of its own; a session already made to
            // this server is kept and the new link posts on it. (Leaving such
            // a server without a new link, as when only a missing session
            // started one, left a session an older link had just made with
            // nobody posting on it once that older link ended.)
            if (!StartServerLinkThread(s))
                CLogDebug() << "Неожиданное исключение: ServiceThreadMonitoringStatusServer().";
        }
        // No thread stays with the running child: the watcher hands its end
        // to a thread of this server. Without a pidfd this thread waits.
        if (!ChildWatcher::instance().watch(s, runner->GetPid(), [s, runner]() { childEnded(s, runner); }))
            childEnded(s, runner);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadMonitoringStatusServer().";
    }
}
