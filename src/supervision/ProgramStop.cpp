// Stopping server programs: the stop event, the 10-second grace period and
// SIGKILL; dropping programs from the list.

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"

namespace {

// Stops run one at a time: a second stop of one program waits for the first
// and then finds nothing left to stop.
std::mutex g_stopMutex;

bool hasRunner(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner != nullptr;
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

}  // namespace

void ProcSrvStop(SProgDescr *p)
{
    if (!p)
        return;
    std::lock_guard<std::mutex> serial(g_stopMutex);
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
