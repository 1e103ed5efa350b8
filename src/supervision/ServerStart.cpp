// Starting servers: the start thread and the start of one server.

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/StartThread.h"

namespace {

StartThread &startThread()
{
    // Never destroyed: a late stop must still find it.
    static StartThread *t = new StartThread([]() { ThSrvStart(); }, "Неожиданное исключение: AutoStartServer().");
    return *t;
}

bool hasRunner(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    return s->runner != nullptr || lifecycle::phase(*s) != ChildPhase::Idle;
}

}  // namespace

void AutoStartServer() { startThread().start("Запуск потока стартов серверов"); }
bool StopServerStartThread() { return startThread().stop(); }
void ResumeServerStartThread() { startThread().launch(false); }

int ThSrvStart()
{
    StartThread &t = startThread();
    try {
        for (SSrvDescr *s : t.initialPass() ? srvctl::serverSnapshot() : QList<SSrvDescr *>()) {
            if (t.shouldEnd())
                return 0;
            // A server that already runs (an earlier run's start) is left alone.
            if (s->Autostart && s->StartTimeout == 0 && !hasRunner(s))
                _startServer(s);
        }
        while (t.sleepTick()) {
            for (SSrvDescr *s : srvctl::serverSnapshot()) {
                if (t.shouldEnd())
                    return 0;
                if (!s->Autostart || s->StartTimeout <= 0 || s->startCountdown.load() <= 0)
                    continue;
                if (s->startCountdown.fetch_sub(1) == 1)
                    _startServer(s);
            }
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
