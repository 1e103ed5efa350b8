// The monitor thread of a running program: it owns the program's runner,
// waits for the child to end, and restarts it after an unexpected end.

#include <memory>
#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"

namespace {

void restart(SProgDescr *p, Process *replacement)
{
    const QString command = progctl::commandText(p);
    if (progctl::runProgram(p, replacement) < 0) {
        // The start thread tries again at its next pass.
        p->startRequest = true;
        CLogDebug() << "ThreadMonitoringStatusSrvProg. Ошибка запуска серверной программы: " + command +
                           " Ошибка вызова Process::Run().";
        progctl::releaseRunner(p, replacement);
        return;
    }
    if (progctl::probeAndCommit(p, replacement, true) == progctl::Probe::NotRunning)
        CLogDebug() << "Ошибка запуска серверной программы: " + command + " " + ProgramDisplayName(p);
}

}  // namespace

void ThreadMonitoringStatusSrvProg(SProgDescr *p)
{
    try {
        Process *runner;
        {
            std::lock_guard<std::mutex> lock(p->runnerMutex);
            runner = p->runner;
        }
        if (!runner)
            return;
        CLogDebug() << "Серверная программа " + ProgramDisplayName(p) + " запущена от имени " +
                           (p->Login.isEmpty() ? QString("СЛУЖБЫ.") : "пользователя: " + p->Login);
        runner->Wait(true);
        p->startRequest = false;

        // The replacement is made before the lock, so the program never has a
        // moment without a runner that a start could mistake for "stopped".
        std::unique_ptr<Process> fresh;
        if (!g_aIsStoping.load())
            fresh.reset(new Process(Process::APP_CONSOLE, false));
        int queue = 0;
        std::string eventName;
        Process *replacement = nullptr;
        bool crashed;
        {
            std::lock_guard<std::mutex> lock(p->runnerMutex);
            p->runner = nullptr;
            // A stop asked for this end and closes the event itself.
            crashed = !p->stopRequested.load();
            if (crashed) {
                queue = p->stopEvent.exchange(0);
                eventName = p->stopEventName;
                p->stopEventName[0] = 0;
                if (fresh && !g_aIsStoping.load()) {
                    replacement = fresh.release();
                    p->runner = replacement;
                }
            }
        }
        delete runner;   // already reaped: nothing is killed
        if (!crashed)
            return;
        try {
            progctl::destroyStopEvent(queue, eventName);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 2.";
        }
        CLogDebug() << "Аварийное завершение работы серверной программы: " + ProgramDisplayName(p);
        progctl::clearRuntimeStatus(p);
        if (!replacement)
            return;
        try {
            restart(p, replacement);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 3.";
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg().";
    }
}
