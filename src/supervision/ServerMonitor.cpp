// The monitor thread of a running server: it owns the server's runner, waits
// for the child to end, and restarts it once after each unexpected end.

#include <memory>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLink.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerProbe.h"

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
    const QString command = QString::fromLocal8Bit(s->startCommand);
    // The replacement is built before the lock, so the server never has a
    // moment without a runner that a start could mistake for "not running".
    std::unique_ptr<Process> fresh;
    if (!g_aIsStoping.load())
        fresh.reset(new Process(Process::APP_CONSOLE, false));

    int queue = 0;
    std::string eventName;
    Process *replacement = nullptr;
    bool crashed = false;
    {
        std::lock_guard<std::mutex> lock(s->runnerMutex);
        s->runner = nullptr;
        // A stopper moved the phase to Stopping and finishes the stop itself.
        // Still Running means nobody asked for this end: the stop event is
        // ours to close, and a server still marked started has crashed.
        if (srvctl::phase(s) == ServerPhase::Running) {
            crashed = s->started.load();
            s->started = false;
            queue = s->stopEvent.exchange(0);
            eventName = s->stopEventName;
            s->stopEventName[0] = 0;
            if (crashed && fresh && !g_aIsStoping.load()) {
                replacement = fresh.release();
                s->runner = replacement;
                srvctl::setPhase(s, ServerPhase::Starting);
            } else {
                srvctl::setPhase(s, ServerPhase::Idle);
            }
        }
    }
    delete ended;   // already reaped: nothing is killed
    srvctl::destroyStopEvent(queue, eventName);
    if (!crashed)
        return;
    const QString crash = "Аварийное завершение работы сервера: " + command;
    SendMonitorsMessage(1, crash);
    CLogDebug() << crash;
    if (!replacement)
        return;

    if (replacement->Run(srvctl::startArguments(s), false, nullptr) < 0) {
        CLogDebug() << "Ошибка перезапуска сервера: " + command + "Ошибка вызова Process::Run().";
        srvprobe::releaseRunner(s, replacement);
        return;
    }
    if (srvprobe::probeAndCommit(s, replacement, true) == srvprobe::Probe::NotRunning)
        CLogDebug() << "Ошибка перезапуска сервера: " + command;
}

}  // namespace

void ServiceThreadMonitoringStatusServer(SSrvDescr *s)
{
    try {
        Process *runner;
        {
            std::lock_guard<std::mutex> lock(s->runnerMutex);
            runner = s->runner;
        }
        if (!runner)
            return;
        // A server stopped before this thread got going still needs its owner
        // to reap the child, so only the announcement is skipped.
        if (s->started.load()) {
            const QString text = startMessage(s);
            SendMonitorsMessage(4, text);
            CLogDebug() << text;
            s->startTime = srvctl::utcSecondsNow();
            // A link that belongs to this server is kept; otherwise a new
            // link thread takes over (an older one ends on the new start time).
            bool linked;
            {
                ReadLocker lock(s->lock);
                RVXCli *link = s->clientLink.load();
                linked = link && RVXCliGetDat(link);
            }
            if (!linked) {
                if (!StartServerLinkThread(s))
                    CLogDebug() << "Неожиданное исключение: ServiceThreadMonitoringStatusServer().";
            }
        }
        runner->Wait(true);
        srvctl::freeClientLink(s);
        afterChildEnd(s, runner);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadMonitoringStatusServer().";
    }
}
