// Measures, over many crashes, the time from a watched server's death
// (SIGKILL) to its replacement: the new child running (its first log line)
// and the new child watched again (its stop event opened). Beside it, the
// plain cost of fork + exec + waitpid of the same program.
//
// Each round kills a different server once: repeated quick crashes of one
// server are held back on purpose (the crash back-off), which is not what
// this figure is about.
//
//   bench-server-restart [crashes]     (default 20: that many servers)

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
    const int crashes = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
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
    // One settings file and demo log per server.
    std::vector<QString> guids, logs, inis;
    for (int i = 1; i <= crashes; ++i) {
        guids.push_back(QUuid::createUuid().toString(QUuid::WithoutBraces));
        logs.push_back(QString("%1/demo-%2.log").arg(dir.path()).arg(i));
        inis.push_back(QString("%1/demo-%2.ini").arg(dir.path()).arg(i));
        QFile ini(inis.back());
        ini.open(QIODevice::WriteOnly);
        ini.write(QString("[Server_%1]\nId=%1\nGUID=%2\nDemoComputer=benchhost\nDemoLog=%3\n")
                      .arg(i)
                      .arg(guids.back(), logs.back())
                      .toLocal8Bit());
        ini.close();
    }

    // Baseline: the program's own start and end, without supervision.
    std::vector<double> baseline;
    for (int i = 0; i < crashes; ++i) {
        const std::string settings = inis.front().toStdString();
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

    std::vector<SSrvDescr *> servers;
    for (int i = 1; i <= crashes; ++i) {
        auto *s = new SSrvDescr;
        s->Id = i;
        CopyToField(s->GUID, guids[i - 1].toLatin1());
        CopyToField(s->computerName, QByteArray("benchhost"));
        CopyToField(s->startCommand, QString("%1 %2 %3").arg(TRK_DEMO_SERVER_BIN).arg(i).arg(inis[i - 1]).toLocal8Bit());
        std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
        g_SrvList.append(s);
        servers.push_back(s);
    }
    // Started side by side: each start waits out its own probe.
    {
        std::vector<std::thread> starts;
        std::vector<int> results(servers.size(), 0);
        for (size_t i = 0; i < servers.size(); ++i)
            starts.emplace_back([&, i] { results[i] = _startServer(servers[i]); });
        for (std::thread &t : starts)
            t.join();
        for (size_t i = 0; i < servers.size(); ++i)
            if (results[i] != 1 || waitFor(logs[i], "event opened", 1, Clock::now()) < 0) {
                fprintf(stderr, "demo server %zu did not start\n", i + 1);
                return 1;
            }
    }
    std::vector<double> running, watched;
    for (int i = 0; i < crashes; ++i) {
        const int victim = lastPid(readAll(logs[i]));
        // The machine settles between rounds, as it does between real crashes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = Clock::now();
        kill(victim, SIGKILL);
        const double r = waitFor(logs[i], " started id ", 2, t0);
        const double w = waitFor(logs[i], "event opened", 2, t0);
        if (r < 0 || w < 0) {
            fprintf(stderr, "no replacement after crash %d\n", i + 1);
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
