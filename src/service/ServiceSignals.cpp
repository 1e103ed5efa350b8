#include "service/ServiceSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServiceNotify.h"
#include "service/ServiceShutdown.h"

namespace {

const int kTerminationSignals[] = {SIGQUIT, SIGINT, SIGTERM, SIGHUP};

bool g_bShutdownStarted = false;   // main thread only

// Reads one pending signal from the signalfd; 0 when none is pending.
int readSignal(int fd)
{
    struct signalfd_siginfo info;
    ssize_t n = read(fd, &info, sizeof(info));
    return n == static_cast<ssize_t>(sizeof(info)) ? static_cast<int>(info.ssi_signo) : 0;
}

void onTerminationSignal(int fd)
{
    const int sig = readSignal(fd);
    if (sig)
        RunTerminationSequence(sig, fd);
}

}  // namespace

bool RunTerminationSequence(int sig, int pendingFd)
{
    if (g_bShutdownStarted) {
        CLogDebug() << "Повторный сигнал проигнорирован:" << sig;
        return false;
    }
    g_bShutdownStarted = true;
    NotifyServiceStopping();
    if (!ServiceGUID().isEmpty())
        CLogDebug() << "Сервис" << TrkServiceName << "остановлен сигналом:" << sig;
    StopTrkService();
    // Signals that came while the shutdown ran are not acted on.
    while (int later = pendingFd >= 0 ? readSignal(pendingFd) : 0)
        CLogDebug() << "Повторный сигнал проигнорирован:" << later;
    CLogDebug() << "Сервис NOVRA-14 Control остановлен";
    QCoreApplication::quit();
    return true;
}

void BlockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool catchUnixSignals(std::initializer_list<int> sigs)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs)
        sigaddset(&set, sig);
    // Blocked here too, in case main did not: a signal must never reach a
    // worker thread (it would interrupt its waitpid and look like a crash).
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        return false;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [fd]() { onTerminationSignal(fd); });
    return true;
}
