// Stopping server programs: the stop event, the 10-second grace period and
// SIGKILL; dropping programs from the list.

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"
#include "supervision/StopEvents.h"

namespace {

// Stops run one at a time: two stops of one program would otherwise both
// close its stop event.
std::mutex g_stopMutex;

bool hasRunner(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner != nullptr;
}

// Closes and removes the stop event `queue` unless the program no longer
// records it (whoever cleared it closes it).
void retireStopEvent(SProgDescr *p, int queue, const std::string &name)
{
    {
        std::lock_guard<std::mutex> lock(p->runnerMutex);
        int expected = queue;
        if (!p->stopEvent.compare_exchange_strong(expected, 0))
            return;
        p->stopEventName[0] = 0;
    }
    progctl::destroyStopEvent(queue, name);
}

// Stops and frees programs already taken out of the list. A program whose
// threads do not end is left allocated rather than freed under them.
void dropPrograms(const QList<SProgDescr *> &programs)
{
    for (SProgDescr *p : programs) {
        if (!p->stopRequested.load() || hasRunner(p))
            ProcSrvStop(p);
        if (JoinProgramThreads(p, progctl::kThreadJoinMs))
            delete p;
        else
            CLogDebug() << "Серверная программа " + ProgramDisplayName(p) +
                               ": поток программы не завершился, описатель не освобождён.";
    }
}

// Takes the programs `select` picks out of the list.
template <class Select>
QList<SProgDescr *> takePrograms(Select select)
{
    QList<SProgDescr *> taken;
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    for (int i = 0; i < g_ProgList.size();) {
        if (select(g_ProgList.at(i)))
            taken.append(g_ProgList.takeAt(i));
        else
            ++i;
    }
    return taken;
}

}  // namespace

void ProcSrvStop(SProgDescr *p)
{
    if (!p)
        return;
    std::lock_guard<std::mutex> serial(g_stopMutex);
    int queue;
    std::string eventName;
    bool running;
    {
        std::lock_guard<std::mutex> lock(p->runnerMutex);
        p->startCountdown = 0;
        p->stopRequested = true;
        p->startRequest = false;
        running = p->runner != nullptr;
        queue = p->stopEvent.load();
        eventName = p->stopEventName;
    }
    const QString name = ProgramDisplayName(p);
    if (queue != 0 && running) {
        if (queue > 0)
            SetLinuxEvent(queue, eventName.c_str());
        // The monitor thread reaps the child and lets the runner go.
        const bool ended = progctl::waitRunnerReleased(p, progctl::kStopChecks * progctl::kStopCheckMs);
        if (!ended) {
            progctl::killChild(p);
            progctl::waitRunnerReleased(p, progctl::kReleaseAfterKillMs);
            CLogDebug() << "Серверная программа " + name + " остановлена принудительно.";
        }
        try {
            retireStopEvent(p, queue, eventName);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ProcSrvStop().";
        }
        if (ended)
            CLogDebug() << "Серверная программа " + name + " остановлена через событие останова.";
    } else {
        if (running) {
            progctl::killChild(p);
            progctl::waitRunnerReleased(p, progctl::kReleaseAfterKillMs);
        }
        if (queue != 0)
            retireStopEvent(p, queue, eventName);
        CLogDebug() << "Серверная программа " + name + " остановлена принудительно (Без события останова).";
    }
    progctl::clearRuntimeStatus(p);
}

void FreeProcSrv(const QString &configGuid)
{
    // No start thread may work on a program while it is freed.
    const bool resume = StopProgStartThread();
    dropPrograms(takePrograms([&](const SProgDescr *p) {
        return QString::fromLocal8Bit(p->ConfigGUID).compare(configGuid, Qt::CaseInsensitive) == 0;
    }));
    if (resume && !g_aIsStoping.load())
        ResumeProgStartThread();
}

void FreeAllProcSrv()
{
    StopProgStartThread();
    dropPrograms(takePrograms([](const SProgDescr *) { return true; }));
}
