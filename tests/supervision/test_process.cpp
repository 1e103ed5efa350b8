// Process: resolution, refusal states, running, waiting and killing real
// children, without any shell between the service and the child.
#include <gtest/gtest.h>

#include <pwd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "FakeSysCalls.h"
#include "core/LogDebug.h"
#include "supervision/Process.h"
#include "support/TestSupport.h"

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        CLogDebug::_setPath(m_dir.path());
    }
    std::string path(const QString &name) const { return (m_dir.path() + "/" + name).toStdString(); }
    // A file with the given bytes and mode.
    std::string makeFile(const QString &name, const QByteArray &data, QFile::Permissions perms)
    {
        const QString p = m_dir.path() + "/" + name;
        EXPECT_TRUE(trktest::writeFile(p, data));
        QFile::setPermissions(p, perms);
        return p.toStdString();
    }
    std::string copyOf(const char *source, const QString &name, QFile::Permissions perms)
    {
        return makeFile(name, trktest::readFile(source), perms);
    }
    QTemporaryDir m_dir;
};

constexpr auto kExec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr auto kNoExec = QFile::ReadOwner | QFile::WriteOwner;

TEST(ProcessText, StateTexts)
{
    struct Case {
        int state;
        const char *text;
    } cases[] = {
        {1, "Процесс выполняется"},
        {2, "Пользователь не найден, процесс от его имени запустить не удалось"},
        {3, "Команда запуска процесса не найдена"},
        {4, "Процесс не запущен или уже остановлен"},
        {5, "Исполняемый файл не найден"},
        {6, "Формат исполняемого файла неверен"},
        {7, "Процесс остановлен"},
        {0, "Состояние не определено."},
        {8, "Состояние не определено."},
        {0xFFFF, "Состояние не определено."},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(Process::StateText(c.state), c.text) << c.state;
    Process fresh(Process::APP_CONSOLE, false);
    EXPECT_EQ(fresh.GetState(), 0xFFFF);
    EXPECT_STREQ(fresh.GetStateAsString(), "Состояние не определено.");
}

TEST(ProcessText, HelpersTrimSplitPackAndResolve)
{
    EXPECT_EQ(ltrim(" \t\nab c \r"), "ab c \r");
    EXPECT_EQ(rtrim(" \t\nab c \r\v\f"), " \t\nab c");
    EXPECT_EQ(splitCommand("/usr/bin/prog"), "prog");
    EXPECT_EQ(splitCommand("C:\\dir\\prog.exe"), "prog.exe");
    EXPECT_EQ(splitCommand("prog"), "prog");
    EXPECT_EQ(Process::split_("  a b  c ", ' '), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Process::packArgs_({"a", "b", "c"}, 1), "b c ");
    EXPECT_EQ(Process::getRunnerFullPath_("./local/x"), "./local/x");
    const std::string sh = Process::getRunnerFullPath_("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(sh.front(), '/');
    EXPECT_EQ(access(sh.c_str(), X_OK), 0);
    EXPECT_EQ(Process::getRunnerFullPath_("no-such-program-trk-4711"), "");
}

// Starts that never reach a child.
TEST_F(ProcessTest, RefusedStartsTable)
{
    const std::string marker = path("marker");
    const std::string script =
        makeFile("script.sh", QByteArray("#!/bin/sh\ntouch ") + marker.c_str() + "\n", kExec);
    const std::string noExec = copyOf("/bin/true", "true-noexec", kNoExec);
    struct Case {
        const char *name;
        std::string program;
        int state;
    } cases[] = {
        {"unresolvable bare name", "no-such-program-trk-4711", Process::StateNoExecutable},
        {"missing path", path("missing"), Process::StateNoExecutable},
        {"not executable", noExec, Process::StateNoExecutable},
        {"shell script", script, Process::StateBadFormat},
        {"shell text in the path", "/bin/true; touch " + marker, Process::StateNoExecutable},
        {"substitution in a bare name", "$(touch " + marker + ")", Process::StateNoExecutable},
    };
    for (const Case &c : cases) {
        Process p(Process::APP_CONSOLE, false);
        EXPECT_EQ(p.Run({c.program, "arg"}, false, nullptr), 0) << c.name;
        EXPECT_EQ(p.GetState(), c.state) << c.name;
        EXPECT_EQ(p.GetPid(), 0) << c.name;
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker))) << "nothing else was started";
}

TEST_F(ProcessTest, ProgramNamedWithShellMetacharactersRunsAsItselfOnly)
{
    const std::string marker = path("marker");
    const std::string odd = copyOf("/bin/true", QString("t;touch %1;$(touch %1)").arg("m2"), kExec);
    Process p(Process::APP_CONSOLE, false);
    const int r = p.Run({odd, ";", "touch", marker}, true, nullptr);
    EXPECT_GT(r, 0);
    EXPECT_EQ(p.GetState(), Process::StateStopped);
    EXPECT_EQ(p.GetStatus(), 0);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
    EXPECT_FALSE(QFile::exists("m2"));
    EXPECT_FALSE(QFile::exists(m_dir.path() + "/m2"));
}

TEST_F(ProcessTest, BlockingRunReportsExitCodeAndOutputGoesToDevNull)
{
    const std::string out = path("out.txt");
    Process p(Process::APP_CONSOLE, false);
    const int r = p.Run({"sh", "-c", "x=$(readlink /proc/$$/fd/1); echo $x > " + out + "; pwd >> " + out + "; exit 3"},
                        true, m_dir.path().toLocal8Bit().constData());
    EXPECT_GT(r, 0);
    EXPECT_EQ(p.GetState(), Process::StateStopped);
    EXPECT_EQ(p.GetPid(), 0);
    EXPECT_EQ(p.GetStatus(), 3);
    const QStringList lines = QString::fromLocal8Bit(trktest::readFile(QString::fromStdString(out)))
                                  .split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "/dev/null");
    EXPECT_EQ(QFileInfo(lines[1]).canonicalFilePath(), QFileInfo(m_dir.path()).canonicalFilePath());
}

TEST_F(ProcessTest, NonBlockingRunWaitAndKill)
{
    Process p(Process::APP_CONSOLE, false);
    EXPECT_EQ(p.Run({"sleep", "30"}, false, nullptr), 0);
    EXPECT_EQ(p.GetState(), Process::StateRunning);
    const int pid = p.GetPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(p.IsChildAlive());
    EXPECT_EQ(p.Wait(false), 0);

    // Stopped and continued children still count as running.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.Wait(false), 0);
    EXPECT_EQ(p.GetState(), Process::StateRunning);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.Wait(false), 0);
    EXPECT_TRUE(p.IsChildAlive());

    p.Kill();
    EXPECT_EQ(p.GetState(), Process::StateStopped);
    EXPECT_EQ(p.GetPid(), 0);
    p.Kill();   // nothing left: does nothing
    EXPECT_EQ(p.GetState(), Process::StateStopped);
}

TEST_F(ProcessTest, BlockingWaitReapsAKilledChildOnlyOnce)
{
    Process p(Process::APP_CONSOLE, false);
    ASSERT_EQ(p.Run({"sleep", "30"}, false, nullptr), 0);
    const int pid = p.GetPid();
    std::thread killer([&p]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(p.SendSignal(SIGKILL));
    });
    EXPECT_EQ(p.Wait(true), pid);
    killer.join();
    EXPECT_EQ(p.GetState(), Process::StateStopped);
    EXPECT_FALSE(p.SendSignal(SIGKILL)) << "no signal to a reaped pid";
    EXPECT_EQ(p.Wait(true), 0);
}

TEST_F(ProcessTest, EndedButUnreapedChildIsNotAlive)
{
    Process p(Process::APP_CONSOLE, false);
    ASSERT_EQ(p.Run({"sh", "-c", "sleep 0.2"}, false, nullptr), 0);
    const int pid = p.GetPid();
    EXPECT_TRUE(p.IsChildAlive());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(p.IsChildAlive()) << "a zombie is not a running child";
    EXPECT_EQ(p.Wait(false), pid);
    EXPECT_EQ(p.GetState(), Process::StateStopped);
}

TEST_F(ProcessTest, WaitRetriesOnEintr)
{
    FakeSysCalls fake;
    Process p(Process::APP_CONSOLE, false);
    fake.eintrWaitpid = 1;   // the start's own look
    ASSERT_EQ(p.Run({"sh", "-c", "sleep 0.2; exit 5"}, false, nullptr), 0);
    fake.eintrWaitid = 3;
    fake.eintrWaitpid = 2;
    const int pid = p.GetPid();
    EXPECT_EQ(p.Wait(true), pid);
    EXPECT_EQ(p.GetStatus(), 5);
    EXPECT_EQ(fake.eintrWaitid.load(), 0);
    EXPECT_EQ(fake.eintrWaitpid.load(), 0);
}

TEST_F(ProcessTest, EchildMeansNoChild)
{
    Process p(Process::APP_CONSOLE, false);
    ASSERT_EQ(p.Run({"sleep", "30"}, false, nullptr), 0);
    const int pid = p.GetPid();
    {
        FakeSysCalls fake;
        fake.echild = true;
        EXPECT_EQ(p.Wait(true), -1);
        EXPECT_EQ(p.GetState(), Process::StateStopped);
        EXPECT_EQ(p.GetPid(), 0);
    }
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

TEST_F(ProcessTest, ForkFailureIsMinusOneWithStateUnchanged)
{
    FakeSysCalls fake;
    fake.fakeForkPid = -1;
    Process p(Process::APP_CONSOLE, false);
    EXPECT_EQ(p.Run({"true"}, false, nullptr), -1);
    EXPECT_EQ(p.GetState(), 0xFFFF);
}

// The liveness test asks the kernel about the exact pid, so 123 is never
// taken for 1234.
TEST_F(ProcessTest, IsChildAliveNotFooledBySimilarPids)
{
    struct Case {
        int pid;
        bool alive;
    } cases[] = {{123, false}, {1234, true}, {12, false}};
    FakeSysCalls fake;
    fake.killHook = [](pid_t pid, int sig) {
        if (sig == 0 && pid == 1234)
            return 0;
        errno = ESRCH;
        return -1;
    };
    fake.setFile("/proc/1234/stat", "1234 (server 123) S 1 1234");
    for (const Case &c : cases) {
        fake.fakeForkPid = c.pid;
        Process p(Process::APP_CONSOLE, false);
        ASSERT_EQ(p.Run({"true"}, false, nullptr), 0);
        ASSERT_EQ(p.GetPid(), c.pid);
        EXPECT_EQ(p.IsChildAlive(), c.alive) << c.pid;
    }
}

TEST_F(ProcessTest, ArgumentListLimit)
{
    std::vector<std::string> args(128, "x");
    Process::C_StringArray ok(args);
    ASSERT_NE(ok.data(), nullptr);
    EXPECT_EQ(ok.size(), 128u);
    EXPECT_EQ(ok.data()[128], nullptr);

    args.push_back("x");
    Process::C_StringArray tooMany(args);
    EXPECT_EQ(tooMany.data(), nullptr);
    EXPECT_STREQ(tooMany.error(), "Ошибка размера элемента массива");

    args[0] = "true";
    Process p(Process::APP_CONSOLE, false);
    EXPECT_EQ(p.Run(args, false, nullptr), -1);
    EXPECT_EQ(p.GetPid(), 0);
}

TEST_F(ProcessTest, RunAsUserRefusesUnknownAccountAndRunsOwnAccountDirectly)
{
    Process unknown(Process::APP_CONSOLE, false);
    EXPECT_EQ(unknown.RunAsUser("no-such-user-trk-4711", "secret", {"true"}, false, nullptr), 0);
    EXPECT_EQ(unknown.GetState(), Process::StateNoUser);
    EXPECT_EQ(unknown.GetPid(), 0);

    Process dash(Process::APP_CONSOLE, false);
    EXPECT_EQ(dash.RunAsUser("-c", "secret", {"true"}, false, nullptr), 0);
    EXPECT_EQ(dash.GetState(), Process::StateNoUser) << "a name su could read as an option";

    // The runner knows its own account from USER, which containers and
    // service units often leave unset: set it from the real account here.
    const passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string me = pw->pw_name;
    ASSERT_EQ(setenv("USER", me.c_str(), 1), 0);
    Process own(Process::APP_CONSOLE, false);
    EXPECT_GT(own.RunAsUser(me.c_str(), "", {"true"}, false, ""), 0) << "blocking: extra is given";
    EXPECT_EQ(own.GetRunMode(), Process::RunModeDirect);
    EXPECT_EQ(own.GetState(), Process::StateStopped);
}

}  // namespace
