// Stopping server programs: the stop event, the 10-second grace period and
// SIGKILL; dropping programs from the list.

#include <condition_variable>
#include <mutex>
#include <set>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"
#include "supervision/Together.h"

namespace {

// A second stop of one program waits for the first and then finds nothing
// left to stop; stops of different programs run side by side.
std::mutex g_stoppingMutex;
std::condition_variable g_stoppingDone;
std::set<const SProgDescr *> g_stopping;   // guarded by g_stoppingMutex

class StopTurn {
public:
    explicit StopTurn(const SProgDescr *p) : m_p(p)
    {
        std::unique_lock<std::mutex> lock(g_stoppingMutex);
        g_stoppingDone.wait(lock, [&]() { return g_stopping.count(m_p) == 0; });
        g_stopping.insert(m_p);
    }
    ~StopTurn()
    {
        {
            std::lock_guard<std::mutex> lock(g_stoppingMutex);
            g_stopping.erase(m_p);
        }
        g_stoppingDone.notify_all();
    }
    StopTurn(const StopTurn &) = delete;
    StopTurn &operator=(const StopTurn &) = delete;

private:
    const SProgDescr *const m_p;
};

bool hasRunner(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner != nullptr;
}

// Stops and frees programs already taken out of the list, all at once so
// that they share one grace period. A program whose threads do not end is
// left allocated rather than freed under them.
void dropPrograms(const QList<SProgDescr *> &programs)
{
    together::forEach(programs, [](SProgDescr *p) {
        if (!p->stopRequested.load() || hasRunner(p))
            ProcSrvStop(p);
        if (JoinProgramThreads(p, progctl::kThreadJoinMs))
            delete p;
        else
            CLogDebug() << "Серверная программа " + ProgramDisplayName(p) +
                               ": поток программы не завершился, описатель не освобождён.";
    });
}

}  // namespace

void ProcSrvStop(SProgDescr *p)
{
    if (!p)
        return;
    StopTurn turn(p);
    progctl::ProgramKind kind(p);
    lifecycle::stop(kind, lifecycle::StopStyle::Command);
    lifecycle::clearStats(*p);
}

void FreeProcSrv(const QString &configGuid)
{
    // No start thread may work on a program while it is freed.
    const bool resume = StopProgStartThread();
    dropPrograms(TakeListed(g_ProgList, [&](const SProgDescr *p) {
        return QString::fromLocal8Bit(p->ConfigGUID).compare(configGuid, Qt::CaseInsensitive) == 0;
    }));
    if (resume && !g_aIsStoping.load())
        ResumeProgStartThread();
}

void FreeAllProcSrv()
{
    StopProgStartThread();
    dropPrograms(TakeListed(g_ProgList, [](const SProgDescr *) { return true; }));
}
