#include "core/ServiceGlobals.h"

#include <QDateTime>
#include <mutex>

QString g_sDirPath;
QString g_sCompName;
const char *const TrkServiceName = "NOVRA-14 Control";
const QString g_FileVersion = QStringLiteral("2.2.0.0");
std::atomic<bool> g_aIsStoping{false};
std::atomic<ServiceServer *> g_pServerApp{nullptr};
std::atomic<CUDPThread *> pUdpThread{nullptr};

namespace {
// A std::mutex rather than a QMutex: ThreadSanitizer sees its ordering.
std::mutex g_ServiceGUIDMutex;   // guards g_sServiceGUID
QString g_sServiceGUID;
const int64_t g_serviceStartedMs = QDateTime::currentMSecsSinceEpoch();
}  // namespace

int64_t ServiceStartedMs() { return g_serviceStartedMs; }

QString ServiceGUID()
{
    std::lock_guard<std::mutex> lock(g_ServiceGUIDMutex);
    return g_sServiceGUID;
}

void SetServiceGUID(const QString &guid)
{
    std::lock_guard<std::mutex> lock(g_ServiceGUIDMutex);
    g_sServiceGUID = guid;
}
