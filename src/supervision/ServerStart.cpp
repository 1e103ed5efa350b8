// Starting servers: the start thread and the start of one server.

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/StartThread.h"
#include "supervision/Together.h"

namespace {

StartThread &startThread()
{
    // Never destroyed: a late stop must still find it.
    static StartThread *t = new StartThread([]() { ThSrvStart(); }, "Неожиданное исключение: AutoStartServer().");
    return *t;
}

bool runnerOrLifecycleBusy(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    return s->runner != nullptr || lifecycle::phase(*s) != ChildPhase::Idle;
}

// The start thread is ended before any server is freed, so the descriptors
// of a snapshot stay valid while the starts run.
// A delayed start the ending thread did not make is left for its next pass.
void startTogether(StartThread &t, const QList<SSrvDescr *> &due, bool countedDown)
{
    together::forEach(due, [&t, countedDown](SSrvDescr *s) {
        if (!t.shouldEnd())
            _startServer(s);
        else if (countedDown)
            s->startCountdown = 1;
    });
}

}  // namespace

void AutoStartServer() { startThread().start("Запуск потока стартов серверов"); }
bool StopServerStartThread() { return startThread().stop(); }
void ResumeServerStartThread() { startThread().launch(false); }

// The servers due in one pass are started side by side: each has its own
// sequence and probe, and none waits for another's probe.
int ThSrvStart()
{
    StartThread &t = startThread();
    try {
        QList<SSrvDescr *> due;
        for (SSrvDescr *s : t.initialPass() ? srvctl::serverSnapshot() : QList<SSrvDescr *>()) {
            // A server that already runs (an earlier run's start) is left alone.
            if (s->Autostart && s->StartTimeout == 0 && !runnerOrLifecycleBusy(s))
                due.append(s);
        }
        startTogether(t, due, false);
        while (t.sleepTick()) {
            due.clear();
            for (SSrvDescr *s : srvctl::serverSnapshot()) {
                if (!s->Autostart || s->StartTimeout <= 0 || s->startCountdown.load() <= 0)
                    continue;
                if (s->startCountdown.fetch_sub(1) == 1)
                    due.append(s);
            }
            startTogether(t, due, true);
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThSrvStart().";
    }
    return 0;
}

int _startServer(SSrvDescr *s)
{
    if (!s)
        return 0;
    try {
        srvctl::ServerKind kind(s);
        const lifecycle::Launch result = lifecycle::start(kind);
        // A second start of a running server reports it as running.
        return result == lifecycle::Launch::Running || (result == lifecycle::Launch::Refused && s->started.load());
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _startServer().";
        return 0;
    }
}
