// Process: resolution, refusal states, running, waiting and killing real
// children, without any shell between the service and the child.
#include <gtest/gtest.h>

#include <pwd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>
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

// A child killed by Kill() is forgotten at once but reaped when its runner
// goes, so no zombie is left behind.
TEST_F(ProcessTest, KilledChildIsReapedWhenTheRunnerGoes)
{
    int pid = 0;
    {
        Process p(Process::APP_CONSOLE, false);
        ASSERT_EQ(p.Run({"sleep", "30"}, false, nullptr), 0);
        pid = p.GetPid();
        ASSERT_GT(pid, 0);
        p.Kill();
    }
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "left as a zombie";
    EXPECT_EQ(errno, ECHILD);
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

// Running as another account goes through su, whose command is a shell text:
// every argument, whatever it holds, must reach the program as it was given.
TEST_F(ProcessTest, RunAsUserPassesShellTextAsLiteralArguments)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody || access("/bin/su", X_OK) != 0)
        GTEST_SKIP() << "needs root, the account nobody and su";
    ASSERT_EQ(setenv("USER", "root", 1), 0);
    // A folder the other account can write its answer into.
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7777)));
    const std::string out = path("argv.txt");
    const std::vector<std::string> hostile = {
        "$(touch " + path("m1") + ")", "`touch " + path("m2") + "`", "x; touch " + path("m3"),
        "it's", "\"quoted\" $HOME *", "| cat", "a\nb"};
    std::vector<std::string> args = {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", out};
    args.insert(args.end(), hostile.begin(), hostile.end());
    Process p(Process::APP_CONSOLE, false);
    ASSERT_GT(p.RunAsUser("nobody", "", args, true, ""), 0);
    EXPECT_EQ(p.GetRunMode(), Process::RunModeAsUser);
    std::string want;
    for (const std::string &a : hostile)
        want += a + "\n";
    EXPECT_EQ(trktest::readFile(QString::fromStdString(out)).toStdString(), want);
    for (const char *marker : {"m1", "m2", "m3"})
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path(marker)))) << marker;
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

namespace {

// What the child finds when it starts: a process group of its own, nothing
// blocked, SIGPIPE at its default although the service ignores it, and the
// working folder given, or the inherited one when that cannot be entered.
TEST_F(ProcessTest, ChildStartsInItsOwnGroupWithCleanSignalsAndItsFolder)
{
    struct Case {
        const char *name;
        bool folderUsable;
    } cases[] = {{"UsableFolder", true}, {"FolderThatDoesNotExist", false}};
    // The service's state the child must not inherit.
    struct sigaction ignore = {}, oldPipe = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = m_dir.path() + "/" + c.name + ".txt";
        const QString folder = c.folderUsable ? m_dir.path() : m_dir.path() + "/absent";
        // $$ is the shell itself: the child that was started. Built-ins only:
        // a shell waiting for a command of its own blocks its signals.
        const std::string script = "{ echo $$; read -r st < /proc/$$/stat; set -- $st; echo $5; "
                                   "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; "
                                   "done < /proc/$$/status; pwd; } > '" + out.toStdString() + "'";
        Process p(Process::APP_CONSOLE, false);
        ASSERT_GT(p.Run({"sh", "-c", script}, true, folder.toLocal8Bit().constData()), 0);
        const QStringList lines = QString::fromLocal8Bit(trktest::readFile(out)).split('\n');
        ASSERT_GE(lines.size(), 5) << lines.join('|').toStdString();
        EXPECT_EQ(lines[1], lines[0]) << "process group = its own pid";
        EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
        ASSERT_TRUE(lines[3].startsWith("SigIgn:\t"));
        const unsigned long long ignored = lines[3].mid(8).toULongLong(nullptr, 16);
        EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
        EXPECT_EQ(lines[4], c.folderUsable ? m_dir.path() : QString::fromLocal8Bit(here));
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
}

// Descriptors the service opened without close-on-exec (another thread's
// socket, a library's file) never reach a child: only 0, 1 and 2 do.
TEST_F(ProcessTest, ChildInheritsNoDescriptorAboveTheStandardThree)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int high = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - 1, 1000));
    const int base = open("/dev/null", O_RDONLY);   // no O_CLOEXEC on purpose
    ASSERT_GE(base, 3);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(dup2(base, high), high);
    struct Case {
        const char *name;
        int fd;
    } cases[] = {{"LowestFree", base}, {"PipeReadEnd", pipeFds[0]}, {"PipeWriteEnd", pipeFds[1]}, {"FarAbove", high}};
    for (const Case &c : cases)
        ASSERT_EQ(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;

    const std::string out = path("fds.txt");
    std::string script = "exec > '" + out + "'; for n in 1 2";
    for (const Case &c : cases)
        script += " " + std::to_string(c.fd);
    // test -e only looks: the shell opens nothing of its own to answer.
    script += "; do if [ -e /proc/$$/fd/$n ]; then echo \"$n open\"; else echo \"$n closed\"; fi; done";
    Process p(Process::APP_CONSOLE, false);
    ASSERT_GT(p.Run({"sh", "-c", script}, true, nullptr), 0);
    const QStringList lines = QString::fromLocal8Bit(trktest::readFile(QString::fromStdString(out)))
                                  .split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2 + static_cast<int>(sizeof(cases) / sizeof(cases[0]))) << lines.join('|').toStdString();
    EXPECT_EQ(lines[0].toStdString(), "1 open");
    EXPECT_EQ(lines[1].toStdString(), fcntl(2, F_GETFD) != -1 ? "2 open" : "2 closed");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(lines[2 + static_cast<int>(i)].toStdString(), std::to_string(cases[i].fd) + " closed")
            << cases[i].name;

    close(high);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(base);
}

}  // namespace
