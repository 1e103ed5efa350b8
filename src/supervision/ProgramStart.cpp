// Starting server programs: the start thread and the start of one program.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"

namespace {

// The one program start thread and its stop request.
struct StartThread {
    std::mutex launchMutex;         // one launch at a time
    std::mutex mutex;               // guards thread, stop, initialPass
    std::condition_variable wake;   // stop was asked
    std::thread thread;
    bool stop = false;
    bool initialPass = true;        // a resume leaves the start requests as they are
};

StartThread &startThread()
{
    static StartThread *t = new StartThread;   // never destroyed: a late stop must find it
    return *t;
}

bool shouldEnd()
{
    if (g_aIsStoping.load())
        return true;
    StartThread &t = startThread();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.stop;
}

// Sleeps one pass; false when the thread must end.
bool sleepTick()
{
    StartThread &t = startThread();
    std::unique_lock<std::mutex> lock(t.mutex);
    for (int slept = 0; slept < progctl::kStartTickMs; slept += progctl::kStopSliceMs) {
        if (t.stop || g_aIsStoping.load())
            return false;
        t.wake.wait_for(lock, std::chrono::milliseconds(progctl::kStopSliceMs));
    }
    return !t.stop && !g_aIsStoping.load();
}

void launch(bool initialPass)
{
    StartThread &t = startThread();
    std::lock_guard<std::mutex> launching(t.launchMutex);
    StopProgStartThread();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.stop = false;
    t.initialPass = initialPass;
    try {
        t.thread = std::thread([]() { ThProcSrvStart(); });
    } catch (const std::exception &) {
        CLogDebug() << "Неожиданное исключение: AutoStartProg().";
    }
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

void SetProgStartPassHook(void (*hook)()) { g_passHook.store(hook); }

bool StopProgStartThread()
{
    StartThread &t = startThread();
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.stop = true;
        old = std::move(t.thread);
    }
    t.wake.notify_all();
    // Seen within 100 ms, or after the start in progress (about half a second).
    if (!old.joinable())
        return false;
    old.join();
    return true;
}

void AutoStartProg()
{
    CLogDebug() << "Запуск потока стартов-рестартов серверных процессов";
    launch(true);
}

void ResumeProgStartThread() { launch(false); }

void ThProcSrvStart()
{
    try {
        bool initialPass;
        {
            StartThread &t = startThread();
            std::lock_guard<std::mutex> lock(t.mutex);
            initialPass = t.initialPass;
        }
        if (initialPass)
            for (SProgDescr *p : progctl::programSnapshot())
                if (!p->stopRequested.load())
                    p->startRequest = true;
        // The start thread is ended before any program is freed, so the
        // descriptors of a snapshot stay valid for the pass.
        do {
            for (SProgDescr *p : progctl::programSnapshot()) {
                if (shouldEnd())
                    return;
                if (onThisComputer(p))
                    servePass(p);
            }
            runPassHook();
        } while (sleepTick());
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThProcSrvStart().";
    }
}

void ProcSrvStart(SProgDescr *p)
{
    if (!p)
        return;
    Process *runner = nullptr;
    try {
        std::unique_ptr<Process> fresh(new Process(Process::APP_CONSOLE, false));
        {
            std::lock_guard<std::mutex> lock(p->runnerMutex);
            p->startRequest = false;
            // One child per program; a program being stopped keeps its
            // stop request and its event until the stop is over.
            if (p->runner || p->stopEvent.load() != 0 || g_aIsStoping.load())
                return;
            p->stopRequested = false;
            runner = fresh.release();
            p->runner = runner;
        }
        const QString command = progctl::commandText(p);
        if (progctl::runProgram(p, runner) < 0) {
            CLogDebug() << "Ошибка запуска серверной подпрограммы: " + command + " Ошибка вызова Process::Run().";
            Process *owned = runner;
            runner = nullptr;
            progctl::releaseRunner(p, owned);
            return;
        }
        const int state = runner->GetState();
        Process *owned = runner;
        runner = nullptr;
        if (progctl::probeAndCommit(p, owned, false) == progctl::Probe::NotRunning) {
            CLogDebug() << "Ошибка запуска серверной подпрограммы: " + command;
            if (!p->Login.isEmpty() && state != Process::StateRunning)
                CLogDebug() << "Серверная программа " + ProgramDisplayName(p) +
                                   " не запущена: запуск от имени пользователя: " + p->Login +
                                   " невозможен на этом компьютере (" + QString(Process::StateText(state)) + ").";
        }
    } catch (...) {
        if (runner)
            progctl::releaseRunner(p, runner);
    }
}
