#include "service/ServiceRun.h"

#include "core/Guid.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/SettingsLoader.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"

void InitDedicatedService()
{
    SetServiceGUID(GuidStr32Create());
    // Programs still listed (a run not taken down first) are stopped and
    // freed once their threads ended, before the repository empties the list.
    FreeAllProcSrv();
    RepositoryLoad();
    AutoStartServer();
    AutoStartProg();
}

void InitDedicatedService(const QString &name, const QString &path)
{
    if (!LoadSettingsFromINI(path)) {
        CLogDebug() << "    - Ошибка загрузки конфигурации" << name;
        return;
    }
    CLogDebug() << "    + Загружена конфигурация" << name;
    AutoStartServer();
    AutoStartProg();
}
