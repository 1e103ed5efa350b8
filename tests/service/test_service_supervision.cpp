// The service binary with servers, programs and links running: a termination
// signal stops all of them in an orderly way and ends the process with 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QHostInfo>
#include <QTemporaryDir>
#include <chrono>
#include <set>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

// Processes whose command line mentions `text`.
int processesMentioning(const QString &text)
{
    int n = 0;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        QByteArray cmd = trktest::readFile("/proc/" + entry + "/cmdline");
        cmd.replace('\0', ' ');
        if (cmd.contains(text.toLocal8Bit()) && !cmd.startsWith(QByteArray(TRK_SERVICE_BIN)))
            ++n;
    }
    return n;
}

// Pids of the processes whose command line mentions `text`, the service aside.
std::vector<QString> pidsMentioning(const QString &text)
{
    std::vector<QString> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        QByteArray cmd = trktest::readFile("/proc/" + entry + "/cmdline");
        cmd.replace('\0', ' ');
        if (cmd.contains(text.toLocal8Bit()) && !cmd.startsWith(QByteArray(TRK_SERVICE_BIN)))
            pids.push_back(entry);
    }
    return pids;
}

// The "socket:[inode]" targets among a process's open descriptors.
std::set<QString> socketsOf(const QString &pid)
{
    std::set<QString> sockets;
    const QString fdDir = "/proc/" + pid + "/fd";
    for (const QString &fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = QFile::encodeName(fdDir + "/" + fd);
        char buf[128] = {0};
        const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
        if (n > 0 && QByteArray(buf, int(n)).startsWith("socket:"))
            sockets.insert(QString::fromLatin1(buf, int(n)));
    }
    return sockets;
}

bool waitCount(const QString &path, const QString &text, int count, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (trktest::countText(path, text) < count) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        usleep(50000);
    }
    return true;
}

TEST(ServiceSupervision, SigtermStopsServersProgramsAndLinksAndExitsWithZero)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    trktest::SupervisedSet set;
    set.dir = dir.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    const int base = 42000 + (getpid() % 2000) * 10;
    set.serverPorts = {base + 1, base + 2};
    set.programs = 2;
    ASSERT_TRUE(set.writeRepository());
    const QString log = dir.path() + "/TrkService.log";

    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
    ASSERT_TRUE(trktest::waitForText(log, "- запущен", 20000)) << trktest::readFile(log).toStdString();
    ASSERT_TRUE(waitCount(log, "Подключились к серверу, адрес (IP1): 127.0.0.1", 2, 20000))
        << trktest::readFile(log).toStdString();
    ASSERT_TRUE(waitCount(log, "запущена от имени СЛУЖБЫ.", 2, 10000));
    EXPECT_EQ(processesMentioning(dir.path()), 4);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(60000, &st));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Servers and programs honour their events: far within the grace periods.
    EXPECT_LT(took, 15.0);
    EXPECT_EQ(trktest::countText(log, "остановлен штатно."), 2) << trktest::readFile(log).toStdString();
    EXPECT_EQ(trktest::countText(log, "остановлена через событие останова."), 2);
    EXPECT_EQ(trktest::countText(log, "Причина: Остановка службы."), 2);
    EXPECT_EQ(trktest::countText(log, "принудительно"), 0);
    EXPECT_EQ(processesMentioning(dir.path()), 0);
    for (int id : {1, 2, 11, 12})
        EXPECT_EQ(trktest::countText(set.demoLog(id), "orderly stop"), 1) << id;
}

// A child gets none of the service's sockets: a server that outlives a killed
// service must not keep the Monitor port (or any other) from the next one.
TEST(ServiceSupervision, ChildrenInheritNoSocketOfTheService)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    trktest::SupervisedSet set;
    set.dir = dir.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    const int base = 44000 + (getpid() % 2000) * 10;
    set.serverPorts = {base + 1};
    set.programs = 1;
    ASSERT_TRUE(set.writeRepository());
    const QString log = dir.path() + "/TrkService.log";

    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
    ASSERT_TRUE(waitCount(log, "Подключились к серверу, адрес (IP1): 127.0.0.1", 1, 20000))
        << trktest::readFile(log).toStdString();
    ASSERT_TRUE(waitCount(log, "запущена от имени СЛУЖБЫ.", 1, 10000));
    const std::set<QString> own = socketsOf(QString::number(svc.pid()));
    ASSERT_FALSE(own.empty());
    const std::vector<QString> children = pidsMentioning(dir.path());
    ASSERT_EQ(children.size(), 2u);
    for (const QString &child : children)
        for (const QString &socket : socketsOf(child))
            EXPECT_EQ(own.count(socket), 0u) << "child " << child.toStdString() << " holds the service's " << socket.toStdString();
    ASSERT_TRUE(svc.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(60000, &st));
}

}  // namespace
