#include "core/ServiceStartup.h"

#include <QHostInfo>
#include <exception>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "core/ServiceRun.h"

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
    if (!source || !text)
        return;
    const char *label;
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

bool InitTrkServiceData()
{
    g_sCompName = QHostInfo::localHostName();

    if (GetServerDirPath().isEmpty()) {
        CLogDebug() << "ERROR: Отсутствует путь к каталогу, где может распологаться конфигурационный файл сервера.";
        return false;
    }
    if (!SetSockActive() || RVXInit() != 0) {
        CLogDebug() << "ERROR: Ошибка начальной инициализации SetSockActive()";
        return false;
    }

    InitDedicatedService();
    return true;
}
