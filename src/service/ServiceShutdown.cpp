#include "service/ServiceShutdown.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "monitor/ServiceServer.h"
#include "supervision/ChildWatcher.h"
#include "supervision/ServerLink.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ServerShutdown.h"
#include "supervision/SystemMetrics.h"
#include "supervision/ThreadRegistry.h"

void SleepMs(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool StopTrkService()
{
    g_aIsStoping.store(true);
    // Link and metrics threads sleep between their passes; they end now, not
    // at the next.
    WakeServerLinks();
    WakeCpuThread();
    if (ServiceServer *server = g_pServerApp.load())
        server->CloseSes();
    SleepMs(1000);
    RVSockFree();
    CLogDebug() << "RVX сервер закрыт.";
    StopTrkThread();
    return true;
}

namespace {
// Bound for the supervision threads still running once every server and
// program was stopped (link threads inside a connect, late restarts).
constexpr int kLeftThreadsJoinMs = 10000;
}  // namespace

void StopTrkThread()
{
    FreeAllProcSrv();
    StopAllServers();
    SleepMs(300);
    RVSockFree();
    CLogDebug() << "RVX сервер закрыт.";
    // Programs listed meanwhile; FreeAllProcSrv leaves none behind.
    FreeAllProcSrv();
    // Every child was stopped: the watcher has nothing left to hand on.
    ChildWatcher::instance().stop();
    ThreadRegistry::instance().join(nullptr, kLeftThreadsJoinMs);
    JoinCpuThread(2000);
    // The rest of the model goes with the run; lookups under the lock find
    // nothing from now on.
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    qDeleteAll(g_ConfigList);
    qDeleteAll(g_GroupList);
    qDeleteAll(g_ServiceList);
    g_ConfigList.clear();
    g_GroupList.clear();
    g_ServiceList.clear();
}
