// The service's own log from another computer's point of view: trkctl logs
// --service against a service with no server at all, -n, following with one
// JSON document a line, and remote text on a terminal with its control
// sequences made visible.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Repository.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"
#include "TrkctlRun.h"

extern char **environ;

namespace {

using trktest::ChildProcess;

using trktest::kWaitMs;

class ServiceLogTest : public ::testing::Test {
protected:
    void start(bool withServer)
    {
        ASSERT_TRUE(dir.isValid());
        log = dir.path() + "/TrkService.log";
        if (withServer) {
            set.dir = dir.path();
            set.computer = QHostInfo::localHostName();
            set.demoBinary = TRK_DEMO_SERVER_BIN;
            set.serverPorts = {44000 + (getpid() % 1500) * 10 + 7};
            set.serverNames = QStringList{"alpha"};
            ASSERT_TRUE(set.writeRepository());
        } else {
            ASSERT_TRUE(WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {}, "0123ABCD", "ABCDEF0123"));
        }
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(log, "- запущен", kWaitMs)) << trktest::readFile(log).toStdString();
    }

    void TearDown() override
    {
        if (svc.pid() > 0) {
            svc.signal(SIGTERM);
            int st = 0;
            svc.waitExit(60000, &st);
        }
    }

    QTemporaryDir dir;
    QString log;
    trktest::SupervisedSet set;
    ChildProcess svc;
};

TEST_F(ServiceLogTest, ReadableWithNoServerConfiguredAndCutToTheLastLines)
{
    start(false);
    std::string out;
    ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "--service"}, &out), 0) << out;
    EXPECT_NE(out.find("- запущен"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(106, '=')), std::string::npos) << out;

    for (int n : {1, 3}) {
        ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "--service", "-n", std::to_string(n)}, &out), 0) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), n) << out;
        EXPECT_EQ(out.rfind("=> ", 0), 0u) << out;
    }
    ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "--service", "--lines", "2", "--json"}, &out), 0) << out;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    EXPECT_EQ(doc["file"].toString(), "TrkService.log");
    EXPECT_EQ(doc["text"].toString().count('\n'), 2) << out;

    EXPECT_EQ(Trkctl({"logs", "127.0.0.1", "--service", "alpha"}, &out), 1);
}

TEST_F(ServiceLogTest, FollowingWritesOneCompactDocumentALine)
{
    start(false);
    const QString followed = dir.path() + "/follow.out";
    ChildProcess follow;
    ASSERT_TRUE(follow.start({TRKCTL_BIN, "logs", "127.0.0.1", "--service", "-f", "--json", "-n", "1"}, {},
                             followed.toStdString()));
    ASSERT_TRUE(trktest::waitFor([&] { return trktest::readFile(followed).count('\n') >= 1; }, kWaitMs));
    // Another session opens: the service logs it, the follower shows it.
    const int opened = trktest::countText(log, "Открыта сессия Монитора");
    const int shownBefore = trktest::countText(followed, "Открыта сессия Монитора");
    std::string out;
    ASSERT_EQ(Trkctl({"status", "127.0.0.1"}, &out), 0) << out;
    ASSERT_TRUE(trktest::waitFor([&] { return trktest::countText(log, "Открыта сессия Монитора") > opened; }, kWaitMs));
    EXPECT_TRUE(trktest::waitFor(
        [&] { return trktest::countText(followed, "Открыта сессия Монитора") > shownBefore; }, kWaitMs))
        << trktest::readFile(followed).toStdString();
    ASSERT_TRUE(follow.signal(SIGINT));
    int st = 0;
    ASSERT_TRUE(follow.waitExit(10000, &st));
    const QList<QByteArray> lines = trktest::readFile(followed).split('\n');
    int documents = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument d = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(d.object().contains("text")) << line.toStdString();
        ++documents;
    }
    EXPECT_GE(documents, 2);
}

// Runs trkctl with its standard output on a terminal; what the terminal got.
std::string OnTerminal(const std::vector<std::string> &args)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "openpty failed";
    std::vector<std::string> a{TRKCTL_BIN};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(slave);
    std::string got;
    if (rc != 0) {
        close(master);
        return "spawn failed";
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;   // the terminal's other side is closed: trkctl ended
            got.append(buf, size_t(n));
        }
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    return got;
}

TEST_F(ServiceLogTest, ControlSequencesOfARemoteLogAreShownNotRun)
{
    start(true);
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "listening", kWaitMs));
    // A line a server wrote with escape sequences in it (clear the screen,
    // set the window title).
    QFile f(set.demoLog(1));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("before \x1b[2J\x1b]0;owned\x07 after\n");
    f.close();
    const std::string file = set.demoLog(1).mid(set.demoLog(1).lastIndexOf('/') + 1).toStdString();
    const std::string shown = OnTerminal({"logs", "127.0.0.1", "alpha", file});
    EXPECT_NE(shown.find("before \\x1b[2J\\x1b]0;owned\\x07 after"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    // Into a file or a pipe the text goes as it is.
    std::string out;
    ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "alpha", file}, &out), 0) << out;
    EXPECT_NE(out.find("before \x1b[2J\x1b]0;owned\x07 after"), std::string::npos) << out;
}

}  // namespace
