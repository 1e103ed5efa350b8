#include "core/ServicePaths.h"

#include <QDir>

#include "core/FileModes.h"
#include "core/ServiceGlobals.h"

QString GetServerDirPath()
{
    if (!g_sDirPath.isEmpty())
        return g_sDirPath;
    const QString dir = QDir::homePath() + "/.config/" + "NOVRA" + "/" + "Server";
    MakeServiceDir(dir);
    return dir;
}

QString GetWorkServiceDir(const char *fallback)
{
    const QString dir = GetServerDirPath();
    if (!dir.isEmpty())
        return dir;
    return QString::fromLocal8Bit(fallback ? fallback : "");
}

QString GetConfigStorePath()
{
    return g_sDirPath + "/" + "SrvCfg.ini";
}
