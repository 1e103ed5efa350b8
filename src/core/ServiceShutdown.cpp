#include "core/ServiceShutdown.h"

#include <cerrno>
#include <ctime>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "monitor/ServiceServer.h"
#include "supervision/ServerShutdown.h"
#include "supervision/SystemMetrics.h"

void SleepMs(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool StopTrkService()
{
    g_aIsStoping.store(true);
    if (ServiceServer *server = g_pServerApp.load())
        server->CloseSes();
    SleepMs(1000);
    RVSockFree();
    CLogDebug() << "RVX сервер закрыт.";
    StopTrkThread();
    return true;
}

void StopTrkThread()
{
    StopAllServers();
    SleepMs(300);
    RVSockFree();
    CLogDebug() << "RVX сервер закрыт.";
    JoinCpuThread(2000);
}
