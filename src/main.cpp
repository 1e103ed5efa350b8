// TrkService: the supervising service of NOVRA-14 Control.
//   TrkService [--help | --version | <service directory>]
#include <QCoreApplication>
#include <QHostInfo>
#include <QString>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "TrkRvx.h"
#include "core/InstanceLock.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServiceNotify.h"
#include "core/ServiceOptions.h"
#include "core/ServicePaths.h"
#include "service/ServiceSignals.h"
#include "service/ServiceStartup.h"
#include "monitor/ServiceServer.h"
#include "udp/CUDPThread.h"
#include "udp/ConfigCommands.h"

namespace {

constexpr int kExitFailure = -1;
constexpr int kExitUsage = 2;

// True when the index file exists and opens for reading and writing. It is
// never created here: a wrong directory must be reported, not filled.
bool indexOpens(const QString &path)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    const ServiceOptions options = ParseServiceOptions(argc, argv);
    switch (options.action) {
    case ServiceOptions::Action::Help: fputs(ServiceHelpText(), stdout); return 0;
    case ServiceOptions::Action::Version: fputs(ServiceVersionText().c_str(), stdout); return 0;
    case ServiceOptions::Action::Usage:
        ReportStartupFailure(options.error, "see TrkService --help");
        return kExitUsage;
    case ServiceOptions::Action::Run: break;
    }

    KeepLargeBuffersOutOfTheHeap();
    BlockTerminationSignals();   // before any thread exists, so all inherit it
    GetModuleName();

    QCoreApplication app(argc, argv);
    if (!catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP})) {
        ReportStartupFailure("cannot watch for termination signals (signalfd failed)",
                             "the system is out of file descriptors or memory");
        return kExitFailure;
    }

    g_sDirPath = !options.directory.empty() ? QString::fromUtf8(options.directory.c_str()) : GetServerDirPath();
    if (g_sDirPath.isEmpty() || !g_sDirPath.endsWith('/'))
        g_sDirPath += '/';

    LogMessageSet(LogMessageRVX, nullptr);

    if (!CLogDebug::_setPath(g_sDirPath)) {
        ReportStartupFailure("service directory path is too long: " + g_sDirPath.toStdString(),
                             "use a shorter path");
        return kExitFailure;
    }
    CLogDebug() << std::string(106, '=');

    // Before anything touches a stop event or a port of the first service.
    InstanceLock instanceLock;
    std::string lockError;
    if (!instanceLock.acquire(QHostInfo::localHostName().toLower().toStdString(), &lockError)) {
        CLogDebug() << "ERROR: Служба уже запущена на этом компьютере:" << lockError;
        ReportStartupFailure(lockError, "stop it first (systemctl stop trkservice, or end the other TrkService)");
        return kExitFailure;
    }

    const QString index = g_sDirPath + "SrvCfg.ini";
    if (!indexOpens(index)) {
        CLogDebug() << "ERROR: Неверно задан путь (командная строка) к серверному хранилищу конфигураций.";
        ReportStartupFailure("no SrvCfg.ini in " + g_sDirPath.toStdString() + " (or it is not readable and writable)",
                             "create one with `trkctl repo init " + g_sDirPath.toStdString() + "`");
        return kExitFailure;
    }
    if (chdir(g_sDirPath.toLocal8Bit().constData()) != 0) {
        CLogDebug() << "ERROR: Неверно задан путь (командная строка) к серверному хранилищу конфигураций.";
        ReportStartupFailure("cannot enter the service directory " + g_sDirPath.toStdString(),
                             "check that it exists and that this account may enter it");
        return kExitFailure;
    }
    CLogDebug() << "Запуск службы с параметрами:" << g_sDirPath;

    if (!InitTrkServiceData()) {
        CLogDebug() << "ERROR: Ошибка инициализации TrkService. Вызов \"InitTrkServiceData()\" завершился неудачей.";
        ReportStartupFailure("the Monitor server (port 9991/tcp) or the messaging library could not be started",
                             "see " + g_sDirPath.toStdString() +
                                 "TrkService.log; is 9991/tcp taken by another program (ss -ltnp 'sport = 9991')?");
        return kExitFailure;
    }

    CUDPThread udpThread(nullptr);
    udpThread.init();
    pUdpThread.store(&udpThread);

    CLogDebug() << "Сервис" << TrkServiceName << "- запущен";
    NotifyServiceReady();

    app.exec();

    // Handler threads still running answer through their own socket and find
    // no endpoint; they get a bounded time to finish before the process ends.
    pUdpThread.store(nullptr);
    WaitConfigCommandsIdle(10000);

    // The library is released by the shutdown; the Monitor server object
    // goes last, after its threads.
    if (ServiceServer *server = g_pServerApp.exchange(nullptr)) {
        server->Close();
        delete server;
    }
    return 0;
}
