// Whole-process figures of the real TrkService binary, each beside its peer
// measured in the same run:
//   - kill -9 of a server -> the replacement's main() running, beside a bare
//     fork + exec of the same program -> its main() running, and beside a
//     bare supervisor (kill -9 -> waitpid -> fork + exec -> main() running);
//   - all autostart servers running and watched after the service is up;
//   - SIGTERM -> exit with every server running;
//   - idle CPU of the service process with the servers up (no links, links up);
//   - resident memory and threads with the links up.
// supervisord (Debian package `supervisor`) is the peer where it is installed.
//
//   bench-service [servers] [idle seconds] [crashes]    (default 100 10 20)
//
// Uses the service's fixed ports: run it in a network namespace of its own
// (bench/run does).
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/Repository.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Log texts of the service that mark the steps.
const char kServiceUp[] = "- запущен";
const char kServerWatched[] = "запущен с параметрами";
const char kLinkUp[] = "Подключились к серверу";
const char kDemoStarted[] = " started id ";
const char kDemoListening[] = " listening ";
// Pause before each timed crash or start, so each begins from the same quiet state.
constexpr int kSettleMs = 50;
const char kSupervisordRunning[] = "entered RUNNING state";

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits until `path` holds `count` occurrences of `text`; the moment it saw
// it, or Clock::time_point() after `timeoutMs`. Woken by inotify on every
// change in the file's folder, so both sides of a comparison are seen with
// the same small delay.
Clock::time_point waitCount(const QString &path, const char *text, int count, int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0)
        inotify_add_watch(fd, QFileInfo(path).absolutePath().toLocal8Bit().constData(),
                          IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const QString needle = QString::fromUtf8(text);
    Clock::time_point seen;
    for (;;) {
        const auto now = Clock::now();
        if (trktest::countText(path, needle) >= count) {
            seen = now;
            break;
        }
        if (now >= until)
            break;
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        pollfd p{fd, POLLIN, 0};
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (::poll(&p, 1, std::min(left, 1000)) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
    return seen;
}

int lastPid(const QString &demoLog)
{
    int pid = 0;
    for (const QByteArray &line : trktest::readFile(demoLog).split('\n'))
        if (line.contains(kDemoStarted))
            pid = line.split(' ').value(0).toInt();
    return pid;
}

// CPU time of every thread of `pid`, in nanoseconds.
double cpuNs(pid_t pid)
{
    double sum = 0;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sum += trktest::readFile(tasks + "/" + t + "/schedstat").split(' ').value(0).toDouble();
    return sum;
}

// Share of one core used by `pid` over `seconds`, in percent.
double idleCpu(pid_t pid, int seconds)
{
    const double a = cpuNs(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double b = cpuNs(pid);
    return (b - a) / (msSince(t0) * 1e6) * 100.0;
}

long statusField(pid_t pid, const char *field)
{
    for (const QByteArray &line : trktest::readFile(QString("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Figures {
    double crashMs = -1, bareMs = -1, bareSupervisorMs = -1, svCrashMs = -1;
    double allUpMs = -1, allFromExecMs = -1, svAllUpMs = -1;
    double stopMs = -1, svStopMs = -1;
    double cpuNoLinks = -1, cpuLinks = -1, svCpu = -1;
    long rssKb = -1, anonKb = -1, fileKb = -1, threads = -1, svRssKb = -1;
};

bool stopAndTime(trktest::ChildProcess &p, double *ms)
{
    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    int st = 0;
    if (!p.waitExit(120000, &st))
        return false;
    *ms = msSince(t0);
    return true;
}

// A service directory with `servers` autostart servers; `links` false leaves
// their addresses empty, so the service keeps no link to them.
bool makeServiceDir(const QString &dir, int servers, bool links, int portBase, QString *settingsFile = nullptr)
{
    trktest::SupervisedSet set;
    set.dir = dir;
    set.computer = QHostInfo::localHostName();
    set.demoBinary = TRK_DEMO_SERVER_BIN;
    for (int i = 0; i < servers; ++i)
        set.serverPorts.push_back(portBase + i);
    QByteArray text = set.settings();
    if (!links)
        text.replace("IP_address_1=127.0.0.1", "IP_address_1=");
    QByteArray packed;
    if (settingsFile)
        *settingsFile = set.file;
    return PackConfigureData(text, &packed) && trktest::writeFile(dir + "/" + set.file, packed) &&
           WriteRepositoryIndex(dir + "/SrvCfg.ini", {set.file}, "0123ABCD", "ABCDEF0123");
}

// The demo program started as the service starts a server (its settings
// file and Id), plus `extra` arguments in front; the child's pid or -1.
pid_t forkExecDemo(const std::vector<std::string> &extra, const std::string &settings, int id)
{
    std::vector<std::string> args = {TRK_DEMO_SERVER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::to_string(id));
    args.push_back(settings);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The three sides of the crash figure, each timed to the replacement's (or
// the new program's) first log line with the same inotify detection:
//   - the service restarting one of its servers after kill -9;
//   - bare fork + exec of the same program (the target is set against it);
//   - a minimal supervisor here: kill -9, waitpid, fork + exec, which pays
//     the kernel's teardown of the killed (multi-threaded) server as ours
//     does, so the two lines together show how much of the gap is the kernel.
// All three run the demo program with the service's own settings file and
// take a round each in turns while the service and its servers are up, so
// they meet the same load. (Taken back to back on a quiet machine, as the
// bare start once was, it finds the CPUs awake from the start before, which
// a crash never does.)
void crashFigures(int crashes, Figures *f)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    // The service with one server per crash, each killed once: an isolated
    // crash is restarted at once, while crashes of one server in a row are
    // held back on purpose.
    QString settingsFile;
    if (!makeServiceDir(d, crashes, false, 0, &settingsFile))
        return;
    const std::string settings = (d + "/" + settingsFile).toStdString();
    const QString log = d + "/TrkService.log";
    const QString bareLog = d + "/bare.log";
    int bareRuns = 0;
    std::vector<double> bare;
    auto timeBare = [&]() {
        const auto t0 = Clock::now();
        const pid_t pid = forkExecDemo({"--exit-now", "0", "--log", bareLog.toStdString()}, settings, 1);
        if (pid < 0)
            return false;
        const auto seen = waitCount(bareLog, kDemoStarted, ++bareRuns, 10000);
        waitpid(pid, nullptr, 0);
        if (seen == Clock::time_point())
            return false;
        bare.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
        return true;
    };
    trktest::ChildProcess svc;
    if (!svc.start({TRK_SERVICE_BIN, d.toStdString()}) ||
        waitCount(log, kServerWatched, crashes, 60000) == Clock::time_point())
        return;

    // Id 1 listens on port 0 (any free port), so the supervisor's copy meets
    // no port of the service's servers and runs as they do, link server
    // threads and all; another computer name keeps it off their stop events.
    const QString svLog = d + "/bare-supervisor.log";
    const std::vector<std::string> svArgs = {"--computer", "benchbare", "--log", svLog.toStdString()};
    pid_t svChild = forkExecDemo(svArgs, settings, 1);
    if (svChild < 0 || waitCount(svLog, kDemoListening, 1, 20000) == Clock::time_point()) {
        std::fprintf(stderr, "bench-service: the supervisor's demo server did not start\n");
        if (svChild > 0) {
            kill(svChild, SIGKILL);
            waitpid(svChild, nullptr, 0);
        }
        return;
    }

    std::vector<double> crash, bareSv;
    int svRuns = 0;
    auto timeSupervisor = [&]() {
        const auto t0 = Clock::now();
        kill(svChild, SIGKILL);
        int st = 0;
        while (waitpid(svChild, &st, 0) < 0 && errno == EINTR) {
        }
        svChild = forkExecDemo(svArgs, settings, 1);
        if (svChild < 0)
            return false;
        ++svRuns;
        const auto seen = waitCount(svLog, kDemoStarted, svRuns + 1, 10000);
        if (seen == Clock::time_point())
            return false;
        bareSv.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
        // Its next kill meets it with its link server up, as the service's are.
        return waitCount(svLog, kDemoListening, svRuns + 1, 20000) != Clock::time_point();
    };
    auto timeOurs = [&](int i) {
        const QString demoLog = d + QString("/demo_%1.log").arg(i);
        const int victim = lastPid(demoLog);
        const auto t0 = Clock::now();
        kill(victim, SIGKILL);
        const auto seen = waitCount(demoLog, kDemoStarted, 2, 20000);
        if (seen == Clock::time_point())
            return false;
        crash.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
        // The next crash meets every server watched again.
        return waitCount(log, kServerWatched, crashes + i, 20000) != Clock::time_point();
    };
    // The order of the three changes every round through all six, so none
    // always follows the same one (the side after ours would otherwise always
    // meet the tail of the service's work on the new start), and each starts
    // after a short pause, from the same quiet state.
    const int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    for (int i = 1; i <= crashes; ++i) {
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
            switch (kOrders[i % 6][k]) {
            case 0: ok = timeOurs(i); break;
            case 1: ok = timeBare(); break;
            default: ok = timeSupervisor(); break;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "bench-service: crash round %d failed\n", i);
            break;
        }
    }
    if (svChild > 0) {
        kill(svChild, SIGKILL);
        waitpid(svChild, nullptr, 0);
    }
    f->crashMs = median(crash);
    f->bareMs = median(bare);
    f->bareSupervisorMs = median(bareSv);
    double ignored;
    stopAndTime(svc, &ignored);
}

void serviceFigures(int servers, int idleSeconds, bool links, Figures *f)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    if (!makeServiceDir(d, servers, links, 21000))
        return;
    const QString log = d + "/TrkService.log";
    trktest::ChildProcess svc;
    const auto t0 = Clock::now();
    if (!svc.start({TRK_SERVICE_BIN, d.toStdString()}))
        return;
    const auto up = waitCount(log, kServiceUp, 1, 30000);
    const auto all = waitCount(log, kServerWatched, servers, 600000);
    if (up == Clock::time_point() || all == Clock::time_point()) {
        std::fprintf(stderr, "bench-service: the servers did not all start\n");
        return;
    }
    if (links) {
        f->allUpMs = std::chrono::duration<double, std::milli>(all - up).count();
        f->allFromExecMs = std::chrono::duration<double, std::milli>(all - t0).count();
        if (waitCount(log, kLinkUp, servers, 120000) == Clock::time_point())
            std::fprintf(stderr, "bench-service: not every link came up\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));   // start-up work settles
    const double cpu = idleCpu(svc.pid(), idleSeconds);
    if (links) {
        f->cpuLinks = cpu;
        f->rssKb = statusField(svc.pid(), "VmRSS:");
        f->anonKb = statusField(svc.pid(), "RssAnon:");
        f->fileKb = statusField(svc.pid(), "RssFile:");
        f->threads = statusField(svc.pid(), "Threads:");
        stopAndTime(svc, &f->stopMs);
    } else {
        f->cpuNoLinks = cpu;
        double ignored;
        stopAndTime(svc, &ignored);
    }
}

std::string findSupervisord()
{
    for (const char *p : {"/usr/bin/supervisord", "/usr/local/bin/supervisord"})
        if (access(p, X_OK) == 0)
            return p;
    return {};
}

void supervisordFigures(const std::string &bin, int servers, int idleSeconds, int crashes, Figures *f)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    QByteArray ini, conf = "[supervisord]\nnodaemon=true\nlogfile=" + (d + "/supervisord.log").toLocal8Bit() +
                           "\npidfile=" + (d + "/supervisord.pid").toLocal8Bit() + "\nchildlogdir=" +
                           d.toLocal8Bit() + "\n";
    for (int i = 1; i <= servers; ++i) {
        ini += "[Server_" + QByteArray::number(i) + "]\nId=" + QByteArray::number(i) + "\nGUID=" +
               QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + "\n";
        conf += "[program:srv" + QByteArray::number(i) + "]\ncommand=" + QByteArray(TRK_DEMO_SERVER_BIN) +
                " --computer benchhost --log " + (d + QString("/demo_%1.log").arg(i)).toLocal8Bit() + " " +
                QByteArray::number(i) + " " + (d + "/demo.ini").toLocal8Bit() +
                "\nautostart=true\nautorestart=true\nstdout_logfile=NONE\nstderr_logfile=NONE\n";
    }
    trktest::writeFile(d + "/demo.ini", ini);
    trktest::writeFile(d + "/supervisord.conf", conf);
    const QString log = d + "/supervisord.log";
    trktest::ChildProcess sv;
    const auto t0 = Clock::now();
    if (!sv.start({bin, "-c", (d + "/supervisord.conf").toStdString()}, {}, (d + "/out.txt").toStdString()))
        return;
    const auto all = waitCount(log, kSupervisordRunning, servers, 120000);
    if (all == Clock::time_point()) {
        std::fprintf(stderr, "supervisord: the programs did not all start\n");
        double ignored;
        stopAndTime(sv, &ignored);
        return;
    }
    f->svAllUpMs = std::chrono::duration<double, std::milli>(all - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    f->svCpu = idleCpu(sv.pid(), idleSeconds);
    f->svRssKb = statusField(sv.pid(), "VmRSS:");
    std::vector<double> crash;
    const QString demoLog = d + "/demo_1.log";
    for (int i = 1; i <= crashes; ++i) {
        const auto t0c = Clock::now();
        kill(lastPid(demoLog), SIGKILL);
        const auto seen = waitCount(demoLog, kDemoStarted, i + 1, 20000);
        if (seen == Clock::time_point())
            break;
        crash.push_back(std::chrono::duration<double, std::milli>(seen - t0c).count());
        waitCount(log, kSupervisordRunning, servers + i, 20000);
    }
    f->svCrashMs = median(crash);
    stopAndTime(sv, &f->svStopMs);
}

void line(const char *figure, double ours, double peer, const char *peerName, const char *unit, double target,
          const char *targetText)
{
    std::printf("%-46s %10.2f %s  %-26s", figure, ours, unit, peerName);
    if (peer > 0)
        std::printf(" %10.2f %s  ratio %6.2fx", peer, unit, ours / peer);
    else
        std::printf(" %13s  %12s", "-", "");
    if (target > 0)
        std::printf("  target %s: %s", targetText, ours >= 0 && ours <= target ? "met" : "NOT met");
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    const int servers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const int crashes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    const std::string sv = std::getenv("TRK_BENCH_NO_SUPERVISORD") ? std::string() : findSupervisord();

    Figures f;
    std::printf("bench-service: %d servers, idle window %d s, %d crashes; supervisord: %s\n", servers, idleSeconds,
                crashes, sv.empty() ? "not installed" : sv.c_str());
    std::fflush(stdout);
    crashFigures(crashes, &f);
    serviceFigures(servers, idleSeconds, true, &f);
    serviceFigures(servers, idleSeconds, false, &f);
    if (!sv.empty())
        supervisordFigures(sv, servers, idleSeconds, std::max(3, crashes / 4), &f);

    std::printf("\n%-46s %13s  %-26s %13s  %12s\n", "figure (same run)", "TrkService", "peer", "", "");
    line("kill -9 -> replacement main() running", f.crashMs, f.bareMs, "bare fork+exec -> main()", "ms",
         1.5 * f.bareMs, "<= 1.5x bare");
    if (f.bareSupervisorMs > 0)
        std::printf("%-62s %10.2f ms  TrkService / it: ratio %6.2fx\n",
                    "bare supervisor: kill -9 -> waitpid -> fork+exec -> main()", f.bareSupervisorMs,
                    f.crashMs / f.bareSupervisorMs);
    if (f.svCrashMs > 0)
        line("kill -9 -> replacement main() running", f.crashMs, f.svCrashMs, "supervisord", "ms", 0, "");
    line("all servers running and watched (after up)", f.allUpMs, f.svAllUpMs, "supervisord (from exec)", "ms",
         1000, "<= 1000 ms");
    line("all servers running and watched (from exec)", f.allFromExecMs, f.svAllUpMs, "supervisord (from exec)",
         "ms", 0, "");
    line("SIGTERM -> exit, all servers", f.stopMs, f.svStopMs, "supervisord", "ms", 1500, "<= 1500 ms");
    line("idle CPU, no links (% of a core)", f.cpuNoLinks, f.svCpu, "supervisord", "% ",
         f.svCpu > 0 ? f.svCpu : 0, "<= supervisord");
    line("idle CPU, links up (% of a core)", f.cpuLinks, 0.5, "limit 0.5 %", "% ", 0.5, "<= 0.5 %");
    line("resident memory, links up", f.rssKb / 1024.0, f.svRssKb / 1024.0, "supervisord", "MB", 16, "<= 16 MB");
    // The file-backed part is library code and data mapped by any Qt and
    // OpenSSL process; the anonymous part is the service's own.
    std::printf("%-46s %10.2f MB\n", "  of it private anonymous", f.anonKb / 1024.0);
    std::printf("%-46s %10.2f MB\n", "  of it library and program files", f.fileKb / 1024.0);
    std::printf("%-46s %10ld\n", "threads, links up", f.threads);
    return 0;
}
