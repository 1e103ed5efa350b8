/*
 * Starts the service: it tunes malloc, brings up the RVX socket library, opens the Monitor server
 * on kMonitorPort, registers the hooks that other threads call, and then starts the first
 * supervision run and the CPU metrics thread. InitTrkServiceData undoes what it had set up when
 * the port cannot be opened.
 */
#include "service/ServiceStartup.h"

#include <QHostInfo>
#include <exception>
#include <malloc.h>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "monitor/ServiceServer.h"
#include "service/ServiceRun.h"
#include "supervision/ServerPrograms.h"
#include "supervision/SystemMetrics.h"
#include "udp/ConfigCommands.h"

namespace {

// Buffers from this size up are mapped on their own.
constexpr int kLargeBufferBytes = 256 * 1024;

}  // namespace

void KeepLargeBuffersOutOfTheHeap()
{
    // A fixed threshold also fixes the trim threshold's default: freed heap
    // tops are returned as well.
    mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
}

// When the library is stopping this gives false, when it is in any state other than inactive it
// gives true, and only an inactive library is initialised.
bool SetSockActive()
{
    const int state = RVSockIsActive();
    if (state == RVX_ERR_STOPPING)
        return false;
    if (state != RVX_ERR_INACTIVE)
        return true;
    return RVSockInit(150) == 0;
}

void LogMessageRVX(int level, const char *source, const char *text)
{
    // A message that lacks its source or its text is dropped.
    if (!source || !text)
        return;
    const char *label;
    // Levels 1 to 5 get their own label, and any other level gets the plain one.
    switch (level) {
    case 1: label = "RVX Message CRITICAL:"; break;
    case 2: label = "RVX Message ERROR:"; break;
    case 3: label = "RVX Message WARNING:"; break;
    case 4: label = "RVX Message INFO:"; break;
    case 5: label = "RVX Message DEBUG:"; break;
    default: label = "RVX Message:"; break;
    }
    CLogDebug() << label << source << text;
}

namespace {

// The Monitor server frees its closed sessions from the program start
// thread's pass, about once a second.
void DropClosedMonitorSessions()
{
    ServiceServer *server = g_pServerApp.load();
    // Nothing is freed while the server is closing or marked closed.
    if (server && !server->IsClosing() && !server->IsClosedMark() && server->ClosedSessionCount() > 0)
        server->DelSesClosed();
}

}  // namespace

bool InitTrkServiceData()
{
    g_sCompName = QHostInfo::localHostName();

    if (GetServerDirPath().isEmpty()) {
        CLogDebug() << "ERROR: Отсутствует путь к каталогу, где может распологаться конфигурационный файл сервера.";
        return false;
    }
    // RVXInit runs only after SetSockActive succeeds.
    if (!SetSockActive() || RVXInit() != 0) {
        CLogDebug() << "ERROR: Ошибка начальной инициализации SetSockActive()";
        return false;
    }

    ServiceServer *server = nullptr;
    try {
        server = new ServiceServer();
    } catch (const std::exception &e) {
        CLogDebug() << e.what();
        return false;
    }
    g_pServerApp.store(server);
    if (!server->Open(kMonitorPort, nullptr)) {
        CLogDebug() << "ERROR: Ошибка открытия порта";
        // The global is cleared before the server is closed and deleted, so a thread that loads it
        // cannot reach a freed server.
        g_pServerApp.store(nullptr);
        server->Close();
        delete server;
        RVSockFree();
        return false;
    }
    CLogDebug() << "Открыт RVX сервер с портом:" << kMonitorPort;

    // The hooks are set before the first run starts programs, so their first pass already drops
    // closed sessions.
    SetProgStartPassHook(&DropClosedMonitorSessions);
    SetConfigRestartHooks(ConfigRestartHooks{&InitDedicatedService, &InitDedicatedService});
    InitDedicatedService();
    // A failed metrics thread is logged but does not fail startup.
    if (!StartCpuThread())
        CLogDebug() << "ERROR: не удалось запустить поток CpuThread";
    return true;
}
