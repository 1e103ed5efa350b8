// The service as a service manager and an operator see it: its command line,
// its start-up failures on standard error, readiness and stopping reported
// through NOTIFY_SOCKET, and one service per computer.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int exitCode;
    const char *says;
};

class ServiceCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ServiceCommandLine, AnswersWithoutTouchingAnyDirectory)
{
    const CommandLineCase &c = GetParam();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    std::vector<std::string> argv = {trktest::serviceBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    // HOME points at an empty directory: a command-line answer must not
    // create the default service directory or a log.
    EXPECT_EQ(trktest::runProgram(argv, 20000, &out, {"HOME=" + home.path().toStdString()}), c.exitCode) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/.config")) << out;
    EXPECT_FALSE(QFileInfo::exists("--help/TrkService.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceCommandLine,
    ::testing::Values(CommandLineCase{"Help", {"--help"}, 0, "Usage: TrkService [DIRECTORY]"},
                      CommandLineCase{"ShortHelp", {"-h"}, 0, "trkctl repo init DIRECTORY"},
                      CommandLineCase{"Version", {"--version"}, 0, "TrkService 2.2.0.0"},
                      CommandLineCase{"UnknownOption", {"--foreground"}, 2, "unknown option --foreground"},
                      CommandLineCase{"TwoDirectories", {"/tmp/a", "/tmp/b"}, 2, "more than one service directory"},
                      CommandLineCase{"EmptyDirectory", {""}, 2, "empty service directory"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &i) { return std::string(i.param.name); });

TEST(ServiceStartupFailure, MissingIndexIsExplainedOnStandardError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string out;
    EXPECT_EQ(trktest::runProgram({trktest::serviceBinary(), dir.path().toStdString()}, 20000, &out), 255);
    EXPECT_NE(out.find("no SrvCfg.ini in " + dir.path().toStdString() + "/"), std::string::npos) << out;
    EXPECT_NE(out.find("trkctl repo init " + dir.path().toStdString()), std::string::npos) << out;
    // The log still has the service's own line.
    EXPECT_TRUE(trktest::readFile(dir.path() + "/TrkService.log").contains("ERROR: Неверно задан путь"));
}

TEST(ServiceStartupFailure, DefaultDirectoryIsMadePrivate)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    std::string out;
    EXPECT_EQ(trktest::runProgram({trktest::serviceBinary()}, 20000, &out, {"HOME=" + home.path().toStdString()}),
              255);
    const QString dir = home.path() + "/.config/NOVRA/Server";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(dir + "/TrkService.log").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(out.find("trkctl repo init " + dir.toStdString()), std::string::npos) << out;
}

TEST(ServiceStartupFailure, TakenMonitorPortIsExplainedOnStandardError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(trktest::writeFile(dir.path() + "/SrvCfg.ini", ""));
    // Another program holds the Monitor server's port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A connection of an earlier test may still linger on the port (TIME_WAIT).
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9991);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 1), 0);
    std::string out;
    const int rc = trktest::runProgram({trktest::serviceBinary(), dir.path().toStdString()}, 30000, &out);
    ::close(fd);
    EXPECT_EQ(rc, 255) << out;
    EXPECT_NE(out.find("port 9991/tcp"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.path().toStdString() + "/TrkService.log"), std::string::npos) << out;
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_fd < 0 || path.size() >= sizeof(addr.sun_path))
            return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    bool valid() const { return m_fd >= 0; }
    // The next message within `timeoutMs`; empty on time-out.
    std::string next(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string m_path;
    int m_fd = -1;
};

bool hasLine(const std::string &message, const std::string &line)
{
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceNotify, ReadyAfterStartUpAndStoppingOnSigterm)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(trktest::writeFile(dir.path() + "/SrvCfg.ini", ""));
    const QString log = dir.path() + "/TrkService.log";
    NotifySocket sock(dir.path().toStdString() + "/notify");
    ASSERT_TRUE(sock.valid());

    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()},
                          {"NOTIFY_SOCKET=" + dir.path().toStdString() + "/notify"}));
    const std::string ready = sock.next(30000);
    ASSERT_TRUE(hasLine(ready, "READY=1")) << ready;
    // Ready means up: the Monitor server is open and the start-up finished.
    const QString atReady = QString::fromUtf8(trktest::readFile(log));
    EXPECT_TRUE(atReady.contains("Открыт RVX сервер с портом: 9991")) << atReady.toStdString();
    EXPECT_TRUE(atReady.contains("- запущен")) << atReady.toStdString();

    ASSERT_TRUE(svc.signal(SIGTERM));
    const std::string stopping = sock.next(30000);
    EXPECT_TRUE(hasLine(stopping, "STOPPING=1")) << stopping;
    int st = 0;
    ASSERT_TRUE(svc.waitExit(60000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Under the system unit the manager usually kills what the service left
// when it died, but not always (another kill mode, a process that left the
// group): the service itself makes sure, and reports ready only once the
// leftovers are gone.
TEST(ServiceNotify, ReadyOnlyAfterWhatAKilledServiceLeftIsStopped)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    trktest::SupervisedSet set;
    set.dir = dir.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    set.programs = 1;
    ASSERT_TRUE(set.writeRepository());
    const QString log = dir.path() + "/TrkService.log";
    const QString demoLog = set.demoLog(11);

    ChildProcess killed;
    ASSERT_TRUE(killed.start({trktest::serviceBinary(), dir.path().toStdString()}));
    int leftover = 0;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            for (const QByteArray &line : trktest::readFile(demoLog).split('\n'))
                if (line.endsWith(" event opened " + set.programEvents.at(0).toLatin1()))
                    leftover = line.split(' ').at(0).toInt();
            return leftover > 0 && trktest::countText(log, "запущена от имени СЛУЖБЫ.") == 1;
        },
        30000))
        << trktest::readFile(log).toStdString();
    ASSERT_TRUE(killed.signal(SIGKILL));
    int st = 0;
    ASSERT_TRUE(killed.waitExit(30000, &st));
    ASSERT_EQ(::kill(leftover, 0), 0);

    NotifySocket sock(dir.path().toStdString() + "/notify");
    ASSERT_TRUE(sock.valid());
    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()},
                          {"NOTIFY_SOCKET=" + dir.path().toStdString() + "/notify"}));
    const std::string ready = sock.next(60000);
    ASSERT_TRUE(hasLine(ready, "READY=1")) << ready;
    // At READY the leftover had its stop event and ended through it.
    QString atReady = QString::fromUtf8(trktest::readFile(demoLog));
    EXPECT_TRUE(atReady.contains(QString("%1 orderly stop").arg(leftover))) << atReady.toStdString();
    const QByteArray stat = trktest::readFile("/proc/" + QString::number(leftover) + "/stat");
    EXPECT_TRUE(stat.isEmpty() || stat.contains(") Z ")) << stat.toStdString();

    ASSERT_TRUE(svc.signal(SIGTERM));
    ASSERT_TRUE(svc.waitExit(60000, &st));
}

TEST(ServiceInstance, SecondServiceRefusesAndLeavesTheFirstOnesServersRunning)
{
    QTemporaryDir first, second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    trktest::SupervisedSet set;
    set.dir = first.path();
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    set.serverPorts = {42000 + (getpid() % 2000) * 10 + 5};
    ASSERT_TRUE(set.writeRepository());
    // The second one has a repository of its own, with the same server: it
    // would name the same stop event.
    trktest::SupervisedSet copy = set;
    copy.dir = second.path();
    ASSERT_TRUE(copy.writeRepository());
    const QString log = first.path() + "/TrkService.log";

    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), first.path().toStdString()}));
    ASSERT_TRUE(trktest::waitForText(log, "Подключились к серверу", 30000)) << trktest::readFile(log).toStdString();

    std::string out;
    EXPECT_EQ(trktest::runProgram({trktest::serviceBinary(), second.path().toStdString()}, 30000, &out), 255);
    EXPECT_NE(out.find("another TrkService already runs on this computer"), std::string::npos) << out;
    EXPECT_TRUE(trktest::readFile(second.path() + "/TrkService.log").contains("ERROR: Служба уже запущена"));
    EXPECT_FALSE(trktest::readFile(second.path() + "/TrkService.log").contains("- запущен"));

    // The first one's server never got a stop request: it is stopped in
    // order by its own service, once.
    ASSERT_TRUE(svc.running());
    EXPECT_EQ(trktest::countText(set.demoLog(1), "orderly stop"), 0);
    ASSERT_TRUE(svc.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(60000, &st));
    EXPECT_EQ(trktest::countText(log, "остановлен штатно."), 1) << trktest::readFile(log).toStdString();
    EXPECT_EQ(trktest::countText(set.demoLog(1), "orderly stop"), 1);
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

TEST(ServiceInstance, LockIsFreedEvenWhenTheServiceIsKilled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(trktest::writeFile(dir.path() + "/SrvCfg.ini", ""));
    const QString log = dir.path() + "/TrkService.log";
    {
        ChildProcess killed;
        ASSERT_TRUE(killed.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(waitCount(log, "- запущен", 1, 20000));
        ASSERT_TRUE(killed.signal(SIGKILL));
        int st = 0;
        ASSERT_TRUE(killed.waitExit(30000, &st));
    }
    ChildProcess next;
    ASSERT_TRUE(next.start({trktest::serviceBinary(), dir.path().toStdString()}));
    ASSERT_TRUE(waitCount(log, "- запущен", 2, 20000)) << trktest::readFile(log).toStdString();
    EXPECT_EQ(trktest::countText(log, "ERROR: Служба уже запущена"), 0);
    ASSERT_TRUE(next.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(next.waitExit(60000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
