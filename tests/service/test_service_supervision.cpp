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
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Repository.h"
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

// Servers that ignore their stop events: the shutdown asks all of them at
// once and kills them after one shared grace period of 40 s, so it ends in
// about that time however many there are (one after another it took 40 s
// each), and nothing they started is left.
TEST(ServiceSupervision, SigtermWithFiveDeafServersTakesOneGracePeriod)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    trktest::SupervisedSet set;
    set.dir = dir.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    const int base = 43000 + (getpid() % 2000) * 10;
    set.serverPorts = {base + 1, base + 2, base + 3, base + 4, base + 5};
    ASSERT_TRUE(set.writeRepository());
    const QString log = dir.path() + "/TrkService.log";

    ChildProcess svc;
    // Every demo server inherits these: it reads its stop message, stays,
    // and keeps a child of its own in its process group.
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()},
                          {"TRK_DEMO_IGNORE_STOP=1", "TRK_DEMO_FORK_CHILD=1"}));
    ASSERT_TRUE(waitCount(log, "запущен с параметрами", 5, 30000)) << trktest::readFile(log).toStdString();
    for (int id = 1; id <= 5; ++id)
        ASSERT_TRUE(waitCount(set.demoLog(id), "forked child", 1, 10000)) << id;
    EXPECT_EQ(processesMentioning(dir.path()), 10);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(240000, &st));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("SIGTERM -> exit with five servers that ignore their stop events: %.1f s\n", took);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_GE(took, 40.0);
    EXPECT_LT(took, 60.0);
    for (int id = 1; id <= 5; ++id)
        EXPECT_EQ(trktest::countText(set.demoLog(id), "stop message ignored"), 1) << id;
    EXPECT_EQ(trktest::countText(log, "остановлен принудительно!"), 5) << trktest::readFile(log).toStdString();
    // The servers and the children they started, reaped by whoever adopted them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processesMentioning(dir.path()) > 0 && std::chrono::steady_clock::now() < until)
        usleep(50000);
    EXPECT_EQ(processesMentioning(dir.path()), 0);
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

// The threads of a service running `servers` servers to which it keeps no
// link (no address): the fewest seen over two seconds once all of them are
// watched, so that the short threads of the starts are over. -1 on failure.
int serviceThreadsWith(int servers, int portBase)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return -1;
    trktest::SupervisedSet set;
    set.dir = dir.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    for (int i = 1; i <= servers; ++i)
        set.serverPorts.push_back(portBase + i);
    QByteArray text = set.settings();
    text.replace("IP_address_1=127.0.0.1", "IP_address_1=");
    QByteArray packed;
    if (!PackConfigureData(text, &packed) || !trktest::writeFile(dir.path() + "/" + set.file, packed) ||
        !WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {set.file}, "0123ABCD", "ABCDEF0123"))
        return -1;
    const QString log = dir.path() + "/TrkService.log";
    ChildProcess svc;
    if (!svc.start({trktest::serviceBinary(), dir.path().toStdString()}))
        return -1;
    int fewest = -1;
    if (waitCount(log, "запущен с параметрами", servers, 60000)) {
        const QString status = "/proc/" + QString::number(svc.pid()) + "/status";
        for (int i = 0; i < 20; ++i) {
            for (const QByteArray &line : trktest::readFile(status).split('\n')) {
                if (line.startsWith("Threads:")) {
                    const int n = line.mid(8).trimmed().toInt();
                    if (n > 0 && (fewest < 0 || n < fewest))
                        fewest = n;
                }
            }
            usleep(100000);
        }
    }
    svc.signal(SIGTERM);
    int st = 0;
    if (!svc.waitExit(60000, &st))
        return -1;
    return fewest;
}

// A running server costs no thread of its own: one watcher sees the end of
// all of them and one scheduler serves all their links.
TEST(ServiceSupervision, RunningServersAddNoThreadOfTheirOwn)
{
    const int base = 45000 + (getpid() % 1000) * 20;
    const int few = serviceThreadsWith(2, base);
    const int many = serviceThreadsWith(12, base);
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    std::printf("service threads: %d with 2 servers, %d with 12 (no links)\n", few, many);
    EXPECT_LE(many - few, 1) << few << " threads with 2 servers, " << many << " with 12";
}

}  // namespace
