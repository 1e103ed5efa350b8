// Starting servers: the start thread and the start of one server.

#include <QDebug>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerProbe.h"

namespace {

// The one server start thread and its stop request.
struct StartThread {
    std::mutex launchMutex;         // one launch at a time, so no thread is overwritten
    std::mutex mutex;               // guards thread, stop, initialPass
    std::condition_variable wake;   // stop was asked
    std::thread thread;
    bool stop = false;
    bool initialPass = true;   // the first pass of a fresh start; a resume skips it
};

StartThread &startThread()
{
    static StartThread *t = new StartThread;   // never destroyed: see StopServerStartThread
    return *t;
}

constexpr int kStartTickMs = 1000;
constexpr int kStopSliceMs = 100;

bool startThreadShouldEnd()
{
    if (g_aIsStoping.load())
        return true;
    StartThread &t = startThread();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.stop;
}

// Sleeps one tick of the start thread; false when the thread must end.
bool sleepTick()
{
    StartThread &t = startThread();
    std::unique_lock<std::mutex> lock(t.mutex);
    for (int slept = 0; slept < kStartTickMs; slept += kStopSliceMs) {
        if (t.stop || g_aIsStoping.load())
            return false;
        t.wake.wait_for(lock, std::chrono::milliseconds(kStopSliceMs));
    }
    return !t.stop && !g_aIsStoping.load();
}

bool hasRunner(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    return s->runner != nullptr || srvctl::phase(s) != ServerPhase::Idle;
}

}  // namespace

bool StopServerStartThread()
{
    StartThread &t = startThread();
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.stop = true;
        old = std::move(t.thread);
    }
    t.wake.notify_all();
    // The thread looks at the request every 100 ms and between servers; one
    // start in progress takes about half a second.
    if (!old.joinable())
        return false;
    old.join();
    return true;
}

namespace {

void launchStartThread(bool initialPass)
{
    StartThread &t = startThread();
    std::lock_guard<std::mutex> launching(t.launchMutex);
    StopServerStartThread();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.stop = false;
    t.initialPass = initialPass;
    try {
        t.thread = std::thread([]() { ThSrvStart(); });
    } catch (const std::exception &) {
        CLogDebug() << "Неожиданное исключение: AutoStartServer().";
    }
}

}  // namespace

void AutoStartServer()
{
    CLogDebug() << "Запуск потока стартов серверов";
    launchStartThread(true);
}

void ResumeServerStartThread()
{
    launchStartThread(false);
}

int ThSrvStart()
{
    try {
        bool initialPass;
        {
            StartThread &t = startThread();
            std::lock_guard<std::mutex> lock(t.mutex);
            initialPass = t.initialPass;
        }
        for (SSrvDescr *s : initialPass ? srvctl::serverSnapshot() : QList<SSrvDescr *>()) {
            if (startThreadShouldEnd())
                return 0;
            // A server that already runs (an earlier run's start) is left alone.
            if (s->Autostart && s->StartTimeout == 0 && !hasRunner(s))
                _startServer(s);
        }
        while (sleepTick()) {
            for (SSrvDescr *s : srvctl::serverSnapshot()) {
                if (startThreadShouldEnd())
                    return 0;
                if (!s->Autostart || s->StartTimeout <= 0 || s->startCountdown.load() <= 0)
                    continue;
                if (s->startCountdown.fetch_sub(1) == 1)
                    _startServer(s);
            }
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThSrvStart().";
    }
    return 0;
}

int _startServer(SSrvDescr *s)
{
    if (!s)
        return 0;
    std::unique_ptr<Process> fresh;
    try {
        fresh.reset(new Process(Process::APP_CONSOLE, false));
        Process *runner = fresh.get();
        {
            std::lock_guard<std::mutex> lock(s->runnerMutex);
            // One child per server: a second start takes the refusal path.
            if (s->runner || srvctl::phase(s) != ServerPhase::Idle) {
                CLogDebug() << "Этот сервер уже был запущен...";
                return s->started.load() ? 1 : 0;
            }
            s->started = false;
            s->runner = fresh.release();
            srvctl::setPhase(s, ServerPhase::Starting);
        }
        srvctl::closeClientLink(s);

        const QString command = QString::fromLocal8Bit(s->startCommand);
        if (runner->Run(srvctl::startArguments(s), false, nullptr) < 0) {
            const QString text = QString("Ошибка запуска серверной программы:") + " " + command + " " +
                                 "Ошибка вызова Process::Run().";
            qDebug().noquote() << text;
            CLogDebug() << text;
            srvprobe::releaseRunner(s, runner);
            return 0;
        }
        switch (srvprobe::probeAndCommit(s, runner, false)) {
        case srvprobe::Probe::Running:
            return 1;
        case srvprobe::Probe::NotRunning:
            CLogDebug() << QString("Ошибка запуска серверной программы:") + " " + command;
            return 0;
        case srvprobe::Probe::Cancelled:
            return 0;
        }
        return 0;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _startServer().";
        return 0;
    }
}
