#include "core/ServiceRun.h"

#include "core/Guid.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/SettingsLoader.h"
#include "supervision/ServerLifecycle.h"

void InitDedicatedService()
{
    SetServiceGUID(GuidStr32Create());
    RepositoryLoad();
    AutoStartServer();
}

void InitDedicatedService(const QString &name, const QString &path)
{
    if (!LoadSettingsFromINI(path)) {
        CLogDebug() << "    - Ошибка загрузки конфигурации" << name;
        return;
    }
    CLogDebug() << "    + Загружена конфигурация" << name;
    AutoStartServer();
}
