#ifndef CORE_SERVICEPATHS_H
#define CORE_SERVICEPATHS_H

#include <QString>

// The service directory: g_sDirPath when set, otherwise
// ~/.config/NOVRA/Server (created with its parents when missing).
QString GetServerDirPath();
// GetServerDirPath(), or `fallback` when that is empty.
QString GetWorkServiceDir(const char *fallback);
// The repository index: g_sDirPath + "/SrvCfg.ini".
QString GetConfigStorePath();

#endif
