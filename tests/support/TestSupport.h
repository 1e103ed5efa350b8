#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

// Helpers shared by the service's tests: child processes started without a
// shell, temporary service directories, and waiting for log lines.

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trktest {

// The service's fixed Monitor port.
constexpr int kMonitorPort = 9991;
// How long a test awaits a state of the service at most, and one reply.
constexpr int kWaitMs = 30000;
constexpr int kReplyMs = 10000;
// "=> dd.mm.yy hh:mm:ss.mmm ": what the log writes before each line's text.
constexpr int kLogPrefixLen = 25;

// Seconds from `t` to now, for the tests that time the service's waits.
inline double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A child process started with fork/execvp. The destructor kills and reaps it
// if it still runs, so a failing test never leaves one behind.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // `env` entries ("NAME=value") are added to the inherited environment.
    // `outputFile`, when not empty, receives stdout and stderr.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &outputFile = {});
    pid_t pid() const { return m_pid; }
    bool running();
    bool signal(int sig) const;
    // Waits up to `timeoutMs` for the child to end. True with its wait status.
    bool waitExit(int timeoutMs, int *status);

private:
    pid_t m_pid = -1;
};

// Runs a program to its end (bounded) and returns its exit code, -1 on a
// failure to run or a time-out; its output goes to `output` when given.
int runProgram(const std::vector<std::string> &argv, int timeoutMs, std::string *output = nullptr,
               const std::vector<std::string> &env = {});

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// Polls `done` every 20 ms until it is true (true) or `timeoutMs` passes (false).
bool waitFor(const std::function<bool()> &done, int timeoutMs);

// Polls `path` until it contains `text` or `timeoutMs` passes.
bool waitForText(const QString &path, const QString &text, int timeoutMs);
int countText(const QString &path, const QString &text);

// A live process (a zombie does not count) has this pid.
bool processAlive(int pid);
// Pids of live processes other than the service whose command line holds `text`.
std::set<int> livePidsMentioning(const QString &text);

// Path of the service binary under test; TRK_TEST_SERVICE_BIN names another
// build to measure.
std::string serviceBinary();

}  // namespace trktest

#endif
