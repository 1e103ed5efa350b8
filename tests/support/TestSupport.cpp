/*
 * Runs helper programs as child processes, then waits on files and /proc for the results that
 * tests expect. ChildProcess owns one forked pid until it is reaped, and runProgram pairs it with
 * a temporary output file. The wait helpers poll a condition or a file's text until a steady-clock
 * deadline. The /proc helpers find live processes by their state or command line.
 */
#include "support/TestSupport.h"

#include <QDir>

#include <QFile>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace trktest {

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        // A child still owned is killed and reaped, retrying on EINTR, so no zombie outlives the
        // object.
        kill(m_pid, SIGKILL);
        int st;
        while (waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &outputFile)
{
    if (argv.empty())
        return false;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int outFd = -1;
    if (!outputFile.empty()) {
        // O_CLOEXEC keeps this descriptor out of exec'd programs; dup2 below gives the child
        // stdout and stderr copies without that flag.
        outFd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0)
            return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        if (outFd >= 0)
            close(outFd);
        return false;
    }
    if (pid == 0) {
        // Tests block termination signals in some threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // putenv runs after fork, so only the child's environment changes.
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        if (outFd >= 0) {
            dup2(outFd, 1);
            dup2(outFd, 2);
        }
        execvp(args[0], args.data());
        // A failed exec ends the child with status 127, which runProgram returns as that exit
        // code.
        _exit(127);
    }
    if (outFd >= 0)
        close(outFd);
    m_pid = pid;
    return true;
}

bool ChildProcess::running()
{
    if (m_pid <= 0)
        return false;
    int st;
    const pid_t r = waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid)
        m_pid = -1;   // reaped: it ended
    // True only while waitpid reports the child has not ended; an error also reads as not running.
    return r == 0;
}

bool ChildProcess::signal(int sig) const
{
    return m_pid > 0 && kill(m_pid, sig) == 0;
}

bool ChildProcess::waitExit(int timeoutMs, int *status)
{
    if (m_pid <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            if (status)
                *status = st;
            return true;
        }
        // EINTR is retried; any other error gives false.
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int runProgram(const std::vector<std::string> &argv, int timeoutMs, std::string *output,
               const std::vector<std::string> &env)
{
    char tmpl[] = "/tmp/trktest-out-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return -1;
    // Only the name is needed here; the child reopens the file with O_TRUNC.
    close(fd);
    ChildProcess child;
    int rc = -1;
    if (child.start(argv, env, tmpl)) {
        int st = 0;
        // rc stays -1 unless the child exits normally in time; on a timeout the ChildProcess
        // destructor kills it, and its output is still read.
        if (child.waitExit(timeoutMs, &st) && WIFEXITED(st))
            rc = WEXITSTATUS(st);
    }
    if (output)
        *output = readFile(QString::fromLocal8Bit(tmpl)).toStdString();
    unlink(tmpl);
    return rc;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A file that cannot be read and an empty file both give empty data.
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tried before the deadline, so timeoutMs 0 still succeeds if it already
    // holds.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool waitForText(const QString &path, const QString &text, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (QString::fromUtf8(readFile(path)).contains(text))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int countText(const QString &path, const QString &text)
{
    return QString::fromUtf8(readFile(path)).count(text);
}

bool processAlive(int pid)
{
    const QByteArray stat = readFile("/proc/" + QString::number(pid) + "/stat");
    // The stat line is "pid (comm) state ...". The last ')' is used because comm may contain one
    // itself. The state two bytes later is compared with Z, so zombies and missing processes count
    // as not alive.
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
}

std::set<int> livePidsMentioning(const QString &text)
{
    std::set<int> pids;
    const QByteArray wanted = text.toLocal8Bit();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QByteArray cmd = readFile("/proc/" + entry + "/cmdline");
        // cmdline separates arguments with zero bytes, and turning them into spaces lets text
        // match across arguments. Processes whose command line starts with TRK_SERVICE_BIN are
        // left out.
        cmd.replace('\0', ' ');
        if (cmd.contains(wanted) && !cmd.startsWith(QByteArray(TRK_SERVICE_BIN)) && processAlive(pid))
            pids.insert(pid);
    }
    return pids;
}

std::string serviceBinary()
{
    // Another build of the service may be measured with the same tests.
    if (const char *other = getenv("TRK_TEST_SERVICE_BIN"))
        if (*other)
            return other;
    return TRK_SERVICE_BIN;
}

}  // namespace trktest
