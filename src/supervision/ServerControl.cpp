#include "supervision/ServerControl.h"

#include <QDateTime>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/LogDebug.h"
#include "supervision/Process.h"
#include "supervision/StopEvents.h"
#include "supervision/ThreadRegistry.h"

namespace srvctl {

const char *const kStopEventFormat = "StopTrkSrvNOVRA14_%s_%s";

ServerPhase phase(const SSrvDescr *s) { return static_cast<ServerPhase>(s->spareState.load()); }

void setPhase(SSrvDescr *s, ServerPhase p) { s->spareState.store(static_cast<int>(p)); }

std::vector<std::string> startArguments(const SSrvDescr *s)
{
    return Process::split_(s->startCommand, ' ');
}

bool stopEventName(const SSrvDescr *s, std::string *name)
{
    char buf[2 * model::kGuidSize];
    int n = snprintf(buf, sizeof(buf), kStopEventFormat, s->computerName, s->GUID);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
        return false;
    *name = buf;
    return name->size() < sizeof(s->stopEventName);
}

void createStopEvent(SSrvDescr *s, bool keepNameOnFailure)
{
    std::string name;
    // A name that does not fit its field is a failed creation, never an overrun.
    const bool fits = stopEventName(s, &name);
    const int queue = fits ? CreateLinuxEvent(name.c_str(), true) : 0;
    if (queue != 0) {
        memcpy(s->stopEventName, name.c_str(), name.size() + 1);
        s->stopEvent = queue;
        return;
    }
    CLogDebug() << QString("Ошибка созлания системного события:") + QString::fromLocal8Bit(name.c_str());
    s->stopEvent = 0;
    if (keepNameOnFailure && fits)
        memcpy(s->stopEventName, name.c_str(), name.size() + 1);
    else
        s->stopEventName[0] = 0;
}

void destroyStopEvent(int queue, const std::string &name)
{
    if (queue != 0)
        CloseLinuxEvent(queue);
    if (!name.empty())
        DeleteLinuxEvent(name.c_str());
}

RVXCli *detachClientLink(SSrvDescr *s)
{
    WriteLocker lock(s->lock);
    return s->clientLink.exchange(nullptr);
}

// The session is closed and freed after the lock is released: freeing waits
// for a running close handler, which takes the same lock.
void closeClientLink(SSrvDescr *s)
{
    if (RVXCli *link = detachClientLink(s)) {
        RVXCliClose(link, 0);
        RVXCliFree(link);
    }
}

void freeClientLink(SSrvDescr *s)
{
    if (RVXCli *link = detachClientLink(s))
        RVXCliFree(link);
}

void clearRuntimeStatus(SSrvDescr *s)
{
    {
        WriteLocker lock(s->lock);
        s->statusText.clear();
    }
    s->runtimeStatus = 0;
    s->linkState = 0;
    std::lock_guard<std::mutex> stats(s->statsMutex);
    for (SRuntimeStats &block : s->stats)
        block = SRuntimeStats();
}

bool waitRunnerReleased(SSrvDescr *s, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s->runnerMutex);
            if (!s->runner)
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void killChild(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    if (s->runner)
        s->runner->SendSignal(SIGKILL);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double utcSecondsNow() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

QList<SSrvDescr *> serverSnapshot()
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_SrvList;
}

bool startMonitorThread(SSrvDescr *s)
{
    return ThreadRegistry::instance().start(s, [s]() { ServiceThreadMonitoringStatusServer(s); });
}

}  // namespace srvctl

QString ServerDisplayName(const SSrvDescr *server)
{
    return QString("%1:%2").arg(QString::fromLocal8Bit(server->computerName)).arg(server->ServerPort);
}

bool JoinServerThreads(const SSrvDescr *server, int timeoutMs)
{
    return ThreadRegistry::instance().join(server, timeoutMs);
}

void SendMonitorsMessage(int level, const QString &text)
{
    // Monitor clients are not notified; the hook stays for the callers.
    (void)level;
    (void)text;
}
