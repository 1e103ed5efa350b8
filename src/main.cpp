// TrkService: the supervising service of NOVRA-14 Control.
//   TrkService [<service directory>]
#include <QCoreApplication>
#include <QString>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "service/ServiceSignals.h"
#include "service/ServiceStartup.h"
#include "monitor/ServiceServer.h"
#include "udp/CUDPThread.h"
#include "udp/ConfigCommands.h"

namespace {

constexpr int kExitFailure = -1;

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
    BlockTerminationSignals();   // before any thread exists, so all inherit it
    GetModuleName();

    QCoreApplication app(argc, argv);
    if (!catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}))
        return kExitFailure;

    g_sDirPath = argc > 1 ? QString::fromUtf8(argv[1]) : GetServerDirPath();
    if (g_sDirPath.isEmpty() || !g_sDirPath.endsWith('/'))
        g_sDirPath += '/';

    LogMessageSet(LogMessageRVX, nullptr);

    if (!CLogDebug::_setPath(g_sDirPath)) {
        fprintf(stderr, "TrkService: service directory path is too long: %s\n", argv[1] ? argv[1] : "");
        return kExitFailure;
    }
    CLogDebug() << std::string(106, '=');

    const QString index = g_sDirPath + "SrvCfg.ini";
    if (!indexOpens(index)) {
        CLogDebug() << "ERROR: Неверно задан путь (командная строка) к серверному хранилищу конфигураций.";
        return kExitFailure;
    }
    if (chdir(g_sDirPath.toLocal8Bit().constData()) != 0) {
        CLogDebug() << "ERROR: Неверно задан путь (командная строка) к серверному хранилищу конфигураций.";
        return kExitFailure;
    }
    CLogDebug() << "Запуск службы с параметрами:" << g_sDirPath;

    if (!InitTrkServiceData()) {
        CLogDebug() << "ERROR: Ошибка инициализации TrkService. Вызов \"InitTrkServiceData()\" завершился неудачей.";
        return kExitFailure;
    }

    CUDPThread udpThread(nullptr);
    udpThread.init();
    pUdpThread.store(&udpThread);

    CLogDebug() << "Сервис" << TrkServiceName << "- запущен";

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
