// trk-demo-server: a server of the complex for demonstrations and tests.
//
// Started as a server is started by TrkService:
//     trk-demo-server [options] <Id> <settings file> [EVENT_END=<name>]
// It finds its GUID in the section "Server_N" whose Id matches, opens its stop
// event "StopTrkSrvNOVRA14_<computer>_<GUID>" (or the one EVENT_END names, as
// a server program does) and ends in an orderly way when the message carrying
// the event's own name arrives. With a ServerPort in its section it also
// listens there for the service's link and answers its SERVICE_INFO.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "DemoLinkServer.h"
#include "DemoSettings.h"
#include "TrkRvx.h"

namespace {

constexpr size_t kEventMsgSize = 256;
// Short, so a stop event is seen soon after it is set.
constexpr int kPollMs = 20;
constexpr const char *kEventPrefix = "StopTrkSrvNOVRA14_";
constexpr const char *kEventParam = "EVENT_END=";
constexpr int kSocketThreads = 2;

const char *const kHelp =
    "usage: trk-demo-server [options] <Id> <settings file> [EVENT_END=<name>]\n"
    "\n"
    "Behaves like a server of the complex: reads the settings file (plain INI\n"
    "or packed with \"#LZ2\"), takes the GUID of the section Server_N with\n"
    "Id=<Id>, opens the stop event StopTrkSrvNOVRA14_<computer>_<GUID> and\n"
    "ends with status 0 when the message carrying the event's name arrives.\n"
    "EVENT_END=<name> (cut at a CR or LF) names the stop event instead, as\n"
    "the service does for a server program. With ServerPort=<port> in its\n"
    "section it listens there for the service's link (login TrkSys_Service),\n"
    "answers SERVICE_INFO and logs DISCONNECT_USER.\n"
    "\n"
    "Options (flag, then the key of the server's settings section, then the\n"
    "environment variable; the first one given wins):\n"
    "  --crash-after MS   DemoCrashAfterMs   TRK_DEMO_CRASH_AFTER_MS\n"
    "                     end by SIGABRT MS milliseconds after the start\n"
    "  --exit-now CODE    DemoExitNow        TRK_DEMO_EXIT_NOW\n"
    "                     exit at once with status CODE\n"
    "  --ignore-stop      DemoIgnoreStop=1   TRK_DEMO_IGNORE_STOP=1\n"
    "                     read stop messages but never end because of them\n"
    "  --stop-delay MS    DemoStopDelayMs    TRK_DEMO_STOP_DELAY_MS\n"
    "                     linger MS milliseconds after the stop message\n"
    "  --fork-child MODE  DemoForkChild      TRK_DEMO_FORK_CHILD\n"
    "                     fork a child that sleeps until it is killed and\n"
    "                     logs \"forked child\"; MODE 2: it ignores SIGTERM\n"
    "  --computer NAME    DemoComputer       TRK_DEMO_COMPUTER\n"
    "                     computer name in the event name (default: host name)\n"
    "  --log FILE         DemoLog            TRK_DEMO_LOG\n"
    "                     append one line per step to FILE\n"
    "                     DemoHeartbeatMs    TRK_DEMO_HEARTBEAT_MS\n"
    "                     a \"heartbeat N\" line every so many ms\n"
    "                     DemoStatusGuid     TRK_DEMO_STATUS_GUID\n"
    "                     the GUID the status text names (default: its own)\n"
    "                     DemoStatusPad      TRK_DEMO_STATUS_PAD\n"
    "                     bytes of padding added to the status text\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 orderly stop (stop event or SIGTERM), 2 bad arguments,\n"
    "3 no GUID for the Id, CODE with --exit-now.\n";

struct Options {
    long crashAfterMs = -1;
    long exitNow = -1;
    bool ignoreStop = false;
    long stopDelayMs = 0;
    std::string computer;
    std::string log;
    bool haveCrash = false, haveExit = false, haveIgnore = false, haveDelay = false;
    bool haveComputer = false, haveLog = false;
};

std::atomic<bool> g_terminate{false};
std::string g_logPath;

void onTerm(int) { g_terminate = true; }

void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char *fmt, ...)
{
    if (g_logPath.empty())
        return;
    char line[1024];
    int n = snprintf(line, sizeof(line), "%d ", static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    size_t len = strlen(line);
    line[len++] = '\n';
    // One write per line with O_APPEND: lines of several servers never mix.
    int fd = open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_terminate) {
    }
}

long monoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Flag value if given, else the server's settings key, else the environment.
const char *pick(const char *flag, const IniSection *sec, const char *key, const char *env)
{
    if (flag)
        return flag;
    if (sec) {
        auto it = sec->find(key);
        if (it != sec->end())
            return it->second.c_str();
    }
    return getenv(env);
}

[[noreturn]] void crash()
{
    // A crash without a core file in the caller's directory.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    logLine("crashing");
    abort();
}

// A child of the server's own (same process group), as a server that starts
// helpers of its own has. It lives until it is killed.
void forkSleeper(bool ignoreTerm)
{
    const pid_t child = fork();
    if (child != 0)
        return;
    if (ignoreTerm)
        signal(SIGTERM, SIG_IGN);
    logLine("forked child");
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *fCrash = nullptr, *fExit = nullptr, *fIgnore = nullptr, *fDelay = nullptr;
    const char *fComputer = nullptr, *fLog = nullptr, *fFork = nullptr;
    std::vector<const char *> positional;
    std::string eventOverride;
    bool haveEventOverride = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "trk-demo-server: %s needs a value\n", a.c_str());
                exit(2);
            }
            *out = argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (a == "--crash-after") {
            value(&fCrash);
        } else if (a == "--exit-now") {
            value(&fExit);
        } else if (a == "--ignore-stop") {
            fIgnore = "1";
        } else if (a == "--stop-delay") {
            value(&fDelay);
        } else if (a == "--fork-child") {
            value(&fFork);
        } else if (a == "--computer") {
            value(&fComputer);
        } else if (a == "--log") {
            value(&fLog);
        } else if (a.compare(0, strlen(kEventParam), kEventParam) == 0) {
            eventOverride = a.substr(strlen(kEventParam));
            eventOverride = eventOverride.substr(0, eventOverride.find_first_of("\r\n"));
            haveEventOverride = true;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        fputs(kHelp, stderr);
        return 2;
    }
    const int id = atoi(positional[0]);
    std::string text, error;
    if (!LoadSettingsText(positional[1], &text, &error)) {
        fprintf(stderr, "trk-demo-server: %s\n", error.c_str());
        return 2;
    }
    IniFile ini = ParseIni(text);
    const IniSection *sec = FindServerById(ini, id);

    if (const char *l = pick(fLog, sec, "DemoLog", "TRK_DEMO_LOG"))
        g_logPath = l;
    logLine("started id %d", id);
    // On standard error too: under a journal it is the server's own stream.
    fprintf(stderr, "trk-demo-server: started id %d\n", id);

    if (const char *e = pick(fExit, sec, "DemoExitNow", "TRK_DEMO_EXIT_NOW")) {
        logLine("exit now %s", e);
        return atoi(e);
    }
    if (!sec || sec->find("GUID") == sec->end() || sec->at("GUID").empty()) {
        fprintf(stderr, "trk-demo-server: no GUID for Id %d\n", id);
        logLine("no GUID");
        return 3;
    }
    const std::string guid = sec->at("GUID");

    std::string computer;
    if (const char *c = pick(fComputer, sec, "DemoComputer", "TRK_DEMO_COMPUTER")) {
        computer = c;
    } else {
        char host[256] = {0};
        gethostname(host, sizeof(host) - 1);
        computer = host;
    }
    const char *crashText = pick(fCrash, sec, "DemoCrashAfterMs", "TRK_DEMO_CRASH_AFTER_MS");
    const long crashAfter = crashText ? atol(crashText) : -1;
    const char *ignoreText = pick(fIgnore, sec, "DemoIgnoreStop", "TRK_DEMO_IGNORE_STOP");
    const bool ignoreStop = ignoreText && atoi(ignoreText) != 0;
    const char *delayText = pick(fDelay, sec, "DemoStopDelayMs", "TRK_DEMO_STOP_DELAY_MS");
    const long stopDelay = delayText ? atol(delayText) : 0;
    // A line every so often, so an operator following the log sees it move.
    const char *beatText = pick(nullptr, sec, "DemoHeartbeatMs", "TRK_DEMO_HEARTBEAT_MS");
    const long heartbeat = beatText ? atol(beatText) : 0;
    long beats = 0;

    const char *forkText = pick(fFork, sec, "DemoForkChild", "TRK_DEMO_FORK_CHILD");
    const int forkMode = forkText ? atoi(forkText) : 0;
    if (forkMode > 0)
        forkSleeper(forkMode == 2);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const std::string eventName = haveEventOverride ? eventOverride : kEventPrefix + computer + "_" + guid;
    const std::string queueName = "/" + eventName;
    const long started = monoMs();

    // The link server, when the section gives a port.
    std::unique_ptr<DemoLinkServer> link;
    if (sec && sec->find("ServerPort") != sec->end()) {
        const int port = atoi(sec->at("ServerPort").c_str());
        if (RVSockInit(kSocketThreads) == 0 && RVXInit() == 0) {
            DemoIdentity identity{guid, computer, port, started, {}, 0};
            if (const char *g = pick(nullptr, sec, "DemoStatusGuid", "TRK_DEMO_STATUS_GUID"))
                identity.statusGuid = g;
            if (const char *pad = pick(nullptr, sec, "DemoStatusPad", "TRK_DEMO_STATUS_PAD"))
                identity.statusPad = atol(pad);
            link.reset(new DemoLinkServer(identity,
                                          [](const std::string &t) { logLine("%s", t.c_str()); }));
            if (link->Open(port, nullptr)) {
                logLine("listening %d", port);
            } else {
                logLine("listen failed %d", port);
                link.reset();
            }
        } else {
            logLine("socket layer failed");
        }
    }
    mqd_t q = static_cast<mqd_t>(-1);
    bool stopAsked = false;
    // The service creates the queue just after the start; until then the
    // server looks for it on every pass. It never creates it itself, so it
    // leaves nothing behind.
    while (!g_terminate && !stopAsked) {
        if (link)
            link->DropClosedSession();
        if (crashAfter >= 0 && monoMs() - started >= crashAfter)
            crash();
        if (heartbeat > 0 && monoMs() - started >= heartbeat * (beats + 1))
            logLine("heartbeat %ld", ++beats);
        if (q == static_cast<mqd_t>(-1)) {
            q = mq_open(queueName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (q != static_cast<mqd_t>(-1))
                logLine("event opened %s", eventName.c_str());
        }
        if (q != static_cast<mqd_t>(-1)) {
            char msg[kEventMsgSize + 1];
            memset(msg, 0, sizeof(msg));
            ssize_t n = mq_receive(q, msg, kEventMsgSize, nullptr);
            if (n >= 0) {
                msg[kEventMsgSize] = 0;
                if (eventName == msg) {
                    logLine(ignoreStop ? "stop message ignored" : "stop message");
                    stopAsked = !ignoreStop;
                } else {
                    logLine("foreign message ignored");
                }
                continue;
            }
        }
        sleepMs(kPollMs);
    }
    if (stopDelay > 0)
        sleepMs(stopDelay);
    if (q != static_cast<mqd_t>(-1))
        mq_close(q);
    if (link) {
        link->Close();
        link.reset();
        RVSockFree();
    }
    logLine("orderly stop");
    return 0;
}
