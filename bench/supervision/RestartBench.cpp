// Measures, over many crashes, the time from a watched server's death
// (SIGKILL) to its replacement: the new child running (its first log line)
// and the new child watched again (its stop event opened). Beside it, the
// plain cost of fork + exec + waitpid of the same program.
//
//   bench-server-restart [crashes]     (default 40)

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerShutdown.h"

namespace {

using Clock = std::chrono::steady_clock;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int countLines(const QByteArray &text, const char *what) { return text.count(what); }

int lastPid(const QByteArray &text)
{
    int pid = 0;
    for (const QByteArray &line : text.split('\n'))
        if (line.contains(" started id "))
            pid = line.split(' ').value(0).toInt();
    return pid;
}

// Waits until the log holds `count` lines with `what`; ms since `from`, or -1.
double waitFor(const QString &log, const char *what, int count, Clock::time_point from)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (countLines(readAll(log), what) >= count)
            return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

void report(const char *name, std::vector<double> v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    printf("%-34s n=%zu  min %.1f  median %.1f  p90 %.1f  max %.1f  mean %.1f ms\n", name, v.size(),
           v.front(), v[v.size() / 2], v[v.size() * 9 / 10], v.back(), sum / v.size());
}

}  // namespace

int main(int argc, char **argv)
{
    const int crashes = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    if (getenv("TRK_BENCH_KEEP")) {   // keep the service log for a look
        dir.setAutoRemove(false);
        printf("service directory: %s\n", dir.path().toLocal8Bit().constData());
    }
    g_sCompName = "benchhost";
    g_sDirPath = dir.path() + "/";
    CLogDebug::_setPath(dir.path());
    const QString log = dir.path() + "/demo.log";
    const QString guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile ini(dir.path() + "/demo.ini");
    ini.open(QIODevice::WriteOnly);
    ini.write("[Server_1]\nId=1\nGUID=" + guid.toLatin1() + "\nDemoComputer=benchhost\nDemoLog=" +
              log.toLocal8Bit() + "\n");
    ini.close();

    // Baseline: the program's own start and end, without supervision.
    std::vector<double> baseline;
    for (int i = 0; i < crashes; ++i) {
        const std::string settings = (dir.path() + "/demo.ini").toStdString();
        const auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execl(TRK_DEMO_SERVER_BIN, TRK_DEMO_SERVER_BIN, "--exit-now", "0", "--log", "/dev/null",
                  "1", settings.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int st;
        waitpid(pid, &st, 0);
        baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    auto *s = new SSrvDescr;
    s->Id = 1;
    CopyToField(s->GUID, guid.toLatin1());
    CopyToField(s->computerName, QByteArray("benchhost"));
    CopyToField(s->startCommand,
                QString("%1 1 %2/demo.ini").arg(TRK_DEMO_SERVER_BIN, dir.path()).toLocal8Bit());
    {
        std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
        g_SrvList.append(s);
    }
    if (_startServer(s) != 1 || waitFor(log, "event opened", 1, Clock::now()) < 0) {
        fprintf(stderr, "the demo server did not start\n");
        return 1;
    }
    std::vector<double> running, watched;
    for (int i = 1; i <= crashes; ++i) {
        const int victim = lastPid(readAll(log));
        const auto t0 = Clock::now();
        kill(victim, SIGKILL);
        const double r = waitFor(log, " started id ", i + 1, t0);
        const double w = waitFor(log, "event opened", i + 1, t0);
        if (r < 0 || w < 0) {
            fprintf(stderr, "no replacement after crash %d\n", i);
            break;
        }
        running.push_back(r);
        watched.push_back(w);
    }
    StopAllServers();

    report("fork+exec+exit+waitpid (baseline)", baseline);
    report("death -> replacement running", running);
    report("death -> replacement watched", watched);
    printf("(watched includes the %d ms start probe and the demo's 100 ms queue poll)\n", 500);
    return 0;
}
