#include "monitor/ServiceServer.h"

#include <cstdio>
#include <malloc.h>

#include "RVXServer/AnonymousLogGate.h"
#include "RVXServer/RecordTypes.h"
#include "core/LogDebug.h"
#include "monitor/ServiceSession.h"

ServiceServer::~ServiceServer()
{
    // Close here, while the overrides are still ours: a close event may still call them.
    Close();
}

RVXSession *ServiceServer::NewSession(uint32_t socket)
{
    return new ServiceSession(socket);
}

void ServiceServer::TypesPrepare()
{
    RVXServer::TypesPrepare();
    const RvxTypeDef *defs = RvxTypeTable();
    for (int k = 0; k < RVX_TRK_TYPE_COUNT; ++k)
        TypesAdd(defs[RVX_CORE_TYPE_COUNT + k].text);
}

void ServiceServer::OnSockClose(bool abnormal)
{
    char line[96];
    std::snprintf(line, sizeof line, "Сервер (0x%x) %s", SocketHandle(),
                  abnormal ? "закрыт аварийно" : "закрыт пользователем");
    CLogDebug() << line;
}

namespace {
constexpr size_t kTrimAfterSessions = 64;
}

void ServiceServer::DelSesClosed()
{
    // Every closed session goes on each pass: a client that connects and
    // closes in a loop must not make them pile up.
    try {
        WriteLocker lock(g_CliSes);
        const std::vector<RVXSession *> closed = ClosedSessionsLocked();
        for (RVXSession *ses : closed) {
            if (ses->WasAuthenticated() || AnonymousLogAdmit()) {
                char info[32];
                std::snprintf(info, sizeof info, "(0x%x)", ses->Socket());
                CLogDebug() << "Закрытая сессия" << info << "удалена.";
            }
            DeleteSessionLocked(ses);
        }
        // After a burst the freed memory goes back to the system, not only
        // to the allocator: the service's size returns to its level.
        if (closed.size() >= kTrimAfterSessions)
            malloc_trim(0);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceServer::DelSesClosed().";
    }
    AnonymousLogFlush();
}
