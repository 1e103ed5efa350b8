#include "supervision/ProgramControl.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ServerPrograms.h"
#include "supervision/StopEvents.h"
#include "supervision/ThreadRegistry.h"

namespace progctl {

const char *const kEventParam = "EVENT_END";

QString commandText(const SProgDescr *p)
{
    return QString::fromLocal8Bit(p->PathProg) + " " + QString::fromLocal8Bit(p->Parameters);
}

std::vector<std::string> startArguments(const SProgDescr *p)
{
    std::vector<std::string> args;
    for (const std::string &a : Process::split_(commandText(p).toLocal8Bit().toStdString(), ' '))
        if (!a.empty())
            args.push_back(a);
    return args;
}

int runProgram(const SProgDescr *p, Process *runner)
{
    const std::vector<std::string> args = startArguments(p);
    if (!p->Login.isEmpty())
        // su offers no working folder of its own; the account's shell starts
        // the program with the argument list as given.
        return runner->RunAsUser(p->Login.toLocal8Bit().toStdString(), p->Pass.toLocal8Bit().toStdString(), args,
                                 false, nullptr);
    return runner->Run(args, false, p->Directory[0] ? p->Directory : nullptr);
}

void setupStopEvent(SProgDescr *p, const char *failureText)
{
    const QString params = QString::fromLocal8Bit(p->Parameters);
    if (params.isEmpty() || !params.contains(kEventParam))
        return;
    QString value;
    GetParamFromName(params, kEventParam, value);
    if (value.isEmpty()) {
        // Present without a name: the program can only be stopped by force.
        p->stopEvent = -1;
        p->stopEventName[0] = 0;
        CLogDebug() << failureText;
        return;
    }
    const QByteArray name = value.toLocal8Bit();
    const int queue = CopyToField(p->stopEventName, name) ? CreateLinuxEvent(name.constData(), true) : 0;
    if (queue == 0) {
        // Nothing was made, so nothing of that name is ours to remove later.
        p->stopEventName[0] = 0;
        CLogDebug() << failureText;
    }
    p->stopEvent = queue;
}

void destroyStopEvent(int queue, const std::string &name)
{
    if (queue > 0)
        CloseLinuxEvent(queue);
    if (!name.empty())
        DeleteLinuxEvent(name.c_str());
}

void releaseRunner(SProgDescr *p, Process *runner)
{
    {
        std::lock_guard<std::mutex> lock(p->runnerMutex);
        if (p->runner == runner)
            p->runner = nullptr;
    }
    delete runner;   // kills and reaps a child that still runs
}

namespace {

bool stillRunning(Process *runner)
{
    runner->Wait(false);   // reaps a child that already ended
    return runner->GetState() == Process::StateRunning;
}

}  // namespace

Probe probeAndCommit(SProgDescr *p, Process *runner, bool restart)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartProbeMs));
    bool running = stillRunning(runner);
    if (running && restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRestartSettleMs));
        running = stillRunning(runner);
    }
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(p->runnerMutex);
        if (p->stopRequested.load() || g_aIsStoping.load() || p->runner != runner) {
            cancelled = true;
        } else if (running) {
            setupStopEvent(p, restart ? "ThreadMonitoringStatusSrvProg: неудачная попытка создания сообщения "
                                        "серверной программе"
                                      : "ProcSrvStart: неудачная попытка создания сообщения серверной программе");
            if (startMonitorThread(p))
                return Probe::Running;
            const int queue = p->stopEvent.exchange(0);
            destroyStopEvent(queue, p->stopEventName);
            p->stopEventName[0] = 0;
            cancelled = true;
        }
    }
    releaseRunner(p, runner);
    return cancelled ? Probe::Cancelled : Probe::NotRunning;
}

bool waitRunnerReleased(SProgDescr *p, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(p->runnerMutex);
            if (!p->runner)
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void killChild(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    if (p->runner)
        p->runner->SendSignal(SIGKILL);
}

void clearRuntimeStatus(SProgDescr *p)
{
    std::lock_guard<std::mutex> stats(p->statsMutex);
    for (SRuntimeStats &block : p->stats)
        block = SRuntimeStats();
}

QList<SProgDescr *> programSnapshot()
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_ProgList;
}

bool startMonitorThread(SProgDescr *p)
{
    return ThreadRegistry::instance().start(p, [p]() { ThreadMonitoringStatusSrvProg(p); });
}

}  // namespace progctl

QString ProgramDisplayName(const SProgDescr *p)
{
    return QString::fromLocal8Bit(p->PathProg) + "(" + QString::fromLocal8Bit(p->GUID) + ")";
}

bool JoinProgramThreads(const SProgDescr *p, int timeoutMs)
{
    return ThreadRegistry::instance().join(p, timeoutMs);
}
