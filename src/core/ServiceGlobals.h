#ifndef CORE_SERVICEGLOBALS_H
#define CORE_SERVICEGLOBALS_H

// Service-wide globals. They live for the whole process.

#include <QString>
#include <atomic>
#include <cstdint>

class ServiceServer;
class CUDPThread;

// Service directory; after start-up it always ends with "/".
// Written only by main before any other thread starts.
extern QString g_sDirPath;
// Local host name, taken at start-up.
extern QString g_sCompName;
// Display name of the service in log lines.
extern const char *const TrkServiceName;
// Version text reported to the configurator and Monitor clients.
extern const QString g_FileVersion;
// Set as the first step of a shutdown; never cleared.
extern std::atomic<bool> g_aIsStoping;
// The Monitor server; null when it could not be opened. Read by library threads.
extern std::atomic<ServiceServer *> g_pServerApp;
// The UDP endpoint while the event loop runs.
extern std::atomic<CUDPThread *> pUdpThread;

// Identity of the current supervision run (g_sServiceGUID). Replaced at each
// run while other threads read it, so it is only reached through these.
QString ServiceGUID();
void SetServiceGUID(const QString &guid);

// UTC ms at which the process started (its static initialisation).
int64_t ServiceStartedMs();

#endif
