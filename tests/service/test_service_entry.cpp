// The service binary's start-up checks, its exit statuses and its shutdown on
// termination signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <sys/wait.h>

#include "support/TestSupport.h"

using trktest::ChildProcess;

namespace {

const QString kSeparator = QString(106, '=');

class ServiceEntryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString dir() const { return m_dir.path(); }
    QString logPath() const { return dir() + "/TrkService.log"; }
    void makeIndex() { ASSERT_TRUE(trktest::writeFile(dir() + "/SrvCfg.ini", "")); }
    // Starts the service on the directory and waits until it runs.
    void startService(ChildProcess &svc, const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir().toStdString()}, env));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000))
            << trktest::readFile(logPath()).toStdString();
    }
    QTemporaryDir m_dir;
};

TEST_F(ServiceEntryTest, DirectoryWithoutIndexExitsWith255)
{
    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir().toStdString()}));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(20000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    const QString log = QString::fromUtf8(trktest::readFile(logPath()));
    EXPECT_TRUE(log.contains(" " + kSeparator + "\n"));
    EXPECT_TRUE(log.contains("ERROR: Неверно задан путь (командная строка) к серверному хранилищу конфигураций."));
    // The check never creates the index.
    EXPECT_FALSE(QFileInfo::exists(dir() + "/SrvCfg.ini"));
}

TEST_F(ServiceEntryTest, NoArgumentUsesAndCreatesTheHomeConfigFolder)
{
    const std::string home = dir().toStdString();
    int rc = trktest::runProgram({trktest::serviceBinary()}, 20000, nullptr, {"HOME=" + home});
    EXPECT_EQ(rc, 255);
    const QString server = dir() + "/.config/NOVRA/Server";
    EXPECT_TRUE(QFileInfo(server).isDir());
    EXPECT_TRUE(QString::fromUtf8(trktest::readFile(server + "/TrkService.log"))
                    .contains("ERROR: Неверно задан путь"));
}

TEST_F(ServiceEntryTest, DirectoryWithoutTrailingSlashGetsOne)
{
    makeIndex();
    ChildProcess svc;
    startService(svc);
    EXPECT_TRUE(trktest::waitForText(logPath(), "Запуск службы с параметрами: " + dir() + "/     ", 1000));
    svc.signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(svc.waitExit(30000, &st));
}

struct SignalCase {
    const char *name;
    int sig;
};

class ServiceSignalTest : public ServiceEntryTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ServiceSignalTest, TerminationSignalStopsCleanlyWithStatusZero)
{
    makeIndex();
    ChildProcess svc;
    startService(svc);
    ASSERT_TRUE(svc.signal(GetParam().sig));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(30000, &st));
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);

    QStringList lines = QString::fromUtf8(trktest::readFile(logPath())).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith("Сервис NOVRA-14 Control остановлен ")) << lines.last().toStdString();
    EXPECT_EQ(trktest::countText(logPath(), QString("остановлен сигналом: %1 ").arg(GetParam().sig)), 1);
    EXPECT_EQ(trktest::countText(logPath(), "RVX сервер закрыт."), 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceSignalTest,
                         ::testing::Values(SignalCase{"TERM", SIGTERM}, SignalCase{"INT", SIGINT},
                                           SignalCase{"HUP", SIGHUP}, SignalCase{"QUIT", SIGQUIT}),
                         [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

TEST_F(ServiceEntryTest, SecondSignalDuringShutdownIsIgnored)
{
    makeIndex();
    ChildProcess svc;
    startService(svc);
    ASSERT_TRUE(svc.signal(SIGTERM));
    ASSERT_TRUE(trktest::waitForText(logPath(), "остановлен сигналом:", 5000));
    ASSERT_TRUE(svc.signal(SIGINT));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(30000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(trktest::countText(logPath(), "Сервис NOVRA-14 Control остановлен \n"), 1);
    EXPECT_EQ(trktest::countText(logPath(), "остановлен сигналом:"), 1);
}

TEST_F(ServiceEntryTest, SignalRightAfterStartStillStopsCleanly)
{
    // Sent as soon as the log has its first line, before the Monitor server
    // and the event loop exist: the signal stays pending (blocked) and is
    // acted on once the loop runs.
    makeIndex();
    ChildProcess svc;
    ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir().toStdString()}));
    ASSERT_TRUE(trktest::waitForText(logPath(), kSeparator, 20000));
    svc.signal(SIGTERM);
    int st = 0;
    ASSERT_TRUE(svc.waitExit(30000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(trktest::waitForText(logPath(), "Сервис NOVRA-14 Control остановлен", 100));
}

}  // namespace
