#include "supervision/ServerProbe.h"

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"

namespace srvprobe {

void releaseRunner(SSrvDescr *s, Process *runner)
{
    {
        std::lock_guard<std::mutex> lock(s->runnerMutex);
        if (s->runner == runner)
            s->runner = nullptr;
        if (srvctl::phase(s) != ServerPhase::Stopping)
            srvctl::setPhase(s, ServerPhase::Idle);
    }
    delete runner;   // kills and reaps a child that still runs
}

Probe probeAndCommit(SSrvDescr *s, Process *runner, bool restart)
{
    srvctl::sleepMs(srvctl::kStartProbeMs);
    // Reap first: a child that already ended must not look like a running one.
    runner->Wait(false);
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(s->runnerMutex);
        if (runner->GetState() == Process::StateRunning) {
            if (srvctl::phase(s) == ServerPhase::Starting && !g_aIsStoping.load()) {
                s->started = true;
                srvctl::createStopEvent(s, restart);
                srvctl::setPhase(s, ServerPhase::Running);
                if (srvctl::startMonitorThread(s))
                    return Probe::Running;
                s->started = false;
                const int queue = s->stopEvent.exchange(0);
                srvctl::destroyStopEvent(queue, s->stopEventName);
                s->stopEventName[0] = 0;
            }
            cancelled = true;
        }
    }
    releaseRunner(s, runner);
    return cancelled ? Probe::Cancelled : Probe::NotRunning;
}

}  // namespace srvprobe
