#include "core/ServiceRun.h"

#include "core/Guid.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"

void InitDedicatedService()
{
    SetServiceGUID(GuidStr32Create());
}

void InitDedicatedService(const QString &name, const QString &path)
{
    (void)path;
    CLogDebug() << "    - Ошибка загрузки конфигурации" << name;
}
