// Starting server programs: the start thread and the start of one program.

#include <atomic>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"
#include "supervision/StartThread.h"

namespace {

StartThread &startThread()
{
    // Never destroyed: a late stop must still find it.
    static StartThread *t = new StartThread([]() { ThProcSrvStart(); }, "Неожиданное исключение: AutoStartProg().");
    return *t;
}

bool onThisComputer(const SProgDescr *p)
{
    return QString::fromLocal8Bit(p->computerName).compare(g_sCompName, Qt::CaseInsensitive) == 0;
}

// One program at one pass of the start thread.
void servePass(SProgDescr *p)
{
    if (p->startRequest.load()) {
        if (!p->stopRequested.load()) {
            if (p->StartTimeout != 0)
                p->startCountdown = p->StartTimeout;
            else
                ProcSrvStart(p);
        }
        p->startRequest = false;
    } else if (p->startCountdown.load() > 0) {
        if (p->stopRequested.load()) {
            p->startCountdown = 0;
        } else if (p->startCountdown.fetch_sub(1) == 1) {
            ProcSrvStart(p);
            p->startRequest = false;
        }
    }
}

// Set once by the service before the start thread runs; read by that thread.
std::atomic<void (*)()> g_passHook{nullptr};

void runPassHook()
{
    if (void (*hook)() = g_passHook.load())
        hook();
}

}  // namespace

void AutoStartProg() { startThread().start("Запуск потока стартов-рестартов серверных процессов"); }
bool StopProgStartThread() { return startThread().stop(); }
void ResumeProgStartThread() { startThread().launch(false); }
void SetProgStartPassHook(void (*hook)()) { g_passHook.store(hook); }

void ThProcSrvStart()
{
    StartThread &t = startThread();
    try {
        if (t.initialPass())
            for (SProgDescr *p : progctl::programSnapshot())
                if (!p->stopRequested.load())
                    p->startRequest = true;
        // The start thread is ended before any program is freed, so the
        // descriptors of a snapshot stay valid for the pass.
        do {
            for (SProgDescr *p : progctl::programSnapshot()) {
                if (t.shouldEnd())
                    return;
                if (onThisComputer(p))
                    servePass(p);
            }
            runPassHook();
        } while (t.sleepTick());
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThProcSrvStart().";
    }
}

void ProcSrvStart(SProgDescr *p)
{
    if (!p)
        return;
    try {
        p->startRequest = false;
        progctl::ProgramKind kind(p);
        lifecycle::start(kind);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ProcSrvStart().";
    }
}
