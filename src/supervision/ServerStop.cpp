// Stopping a server: its stop event first, SIGKILL after the grace period.

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/StopEvents.h"

namespace srvctl {

bool stopChild(SSrvDescr *s, StopStyle style)
{
    int queue = 0;
    std::string eventName;
    {
        std::lock_guard<std::mutex> lock(s->runnerMutex);
        if (!s->runner || phase(s) == ServerPhase::Stopping)
            return false;
        // Cleared first, so the monitor thread takes the end as asked for.
        s->started = false;
        // Only a watched server has a usable event; one still in its start
        // probe is killed, and the probe gives it up.
        if (phase(s) == ServerPhase::Running)
            queue = s->stopEvent.load();
        eventName = s->stopEventName;
        setPhase(s, ServerPhase::Stopping);
    }
    const QString name = ServerDisplayName(s);
    const bool command = style == StopStyle::Command;

    if (queue != 0) {
        SetLinuxEvent(queue, eventName.c_str());
        if (waitRunnerReleased(s, kStopChecks * kStopCheckMs)) {
            const QString text = "Сервер " + name + " остановлен штатно.";
            SendMonitorsMessage(4, text);
            CLogDebug() << text;
        } else {
            killChild(s);
            waitRunnerReleased(s, kReleaseAfterKillMs);
            sleepMs(kKillSettleMs);
            const QString text = "Сервер " + name + " остановлен принудительно!";
            SendMonitorsMessage(1, text);
            CLogDebug() << text;
        }
    } else {
        killChild(s);
        waitRunnerReleased(s, kReleaseAfterKillMs);
        if (command)
            sleepMs(kKillSettleMs);
        CLogDebug() << "Сервер " + name + " остановлен принудительно! Нет системного события.";
    }
    destroyStopEvent(s->stopEvent.exchange(0), eventName);
    {
        std::lock_guard<std::mutex> lock(s->runnerMutex);
        s->stopEventName[0] = 0;
        if (phase(s) == ServerPhase::Stopping)
            setPhase(s, ServerPhase::Idle);
    }
    if (command)
        sleepMs(kAfterStopMs);
    return true;
}

}  // namespace srvctl

int _stopServer(SSrvDescr *s)
{
    if (!s)
        return 1;
    try {
        {
            std::lock_guard<std::mutex> lock(s->runnerMutex);
            if (!s->runner)
                return 1;
        }
        // The link is detached at once so nobody uses it while the server
        // goes down, and closed at the end (not leaked).
        RVXCli *detached = srvctl::detachClientLink(s);
        srvctl::stopChild(s, srvctl::StopStyle::Command);
        if (detached) {
            RVXCliClose(detached, 0);
            RVXCliFree(detached);
        }
        srvctl::closeClientLink(s);
        srvctl::clearRuntimeStatus(s);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _stopServer().";
    }
    return 1;
}
