// trkctl web: the dashboard of the whole complex in a browser.

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "Command.h"
#include "FleetPool.h"
#include "OperatorOutput.h"
#include "ToolSupport.h"
#include "web/FleetWatcher.h"
#include "MonitorClient.h"
#include "web/ServiceFleet.h"
#include "web/WebOptions.h"
#include "web/WebServer.h"

namespace trkctl {
namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr int kStatusPeriodMs = 3000;
constexpr int kDiscoveryPeriodMs = 10000;
constexpr int kReplyTimeoutMs = 5000;
constexpr int kDefaultSessions = 64;
constexpr int kMaxSessions = 1024;
constexpr int kDefaultForgetS = 600;
// Sessions kept open between rounds, one per computer: the descriptor limit
// is raised for this many.
constexpr int kKeptSessionsWanted = 10000;

// --host a --host b,c: every host, in order.
QStringList listValues(const Args &args, const char *option)
{
    QStringList out;
    for (const std::string &v : args.values(option)) {
        for (const QString &part : ArgText(v).split(QLatin1Char(','), Qt::SkipEmptyParts))
            out << part.trimmed();
    }
    return out;
}

int web(const Args &args)
{
    // Signals are taken by one thread of their own, blocked before any other
    // thread exists (they inherit the mask), so no server thread runs a
    // handler; that thread ends the server and this function cleans up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    trkweb::ListenAddress listen;
    QString error;
    const QString listenText = args.has("--listen") ? ArgText(args.value("--listen")) : QString(kDefaultListen);
    if (!trkweb::ParseListen(listenText, &listen, &error))
        return Fail(QStringLiteral("--listen"), error);
    const bool allowRemote = args.has("--allow-remote");
    if (!trkweb::IsLoopbackHost(listen.host) && !allowRemote) {
        return Fail(listenText,
                    QStringLiteral("not a loopback address; anyone who can reach it would see the whole complex and "
                                   "could try passwords for control commands. Add --allow-remote to accept that."));
    }
    if (!trkweb::IsLoopbackHost(listen.host)) {
        std::fprintf(stderr,
                     "trkctl web: --allow-remote: every computer that reaches %s sees the computers, servers and "
                     "logs of the complex without a login,\n"
                     "  and can send start/stop/restart commands to anyone who knows a password (sent over plain "
                     "HTTP). Put it behind a firewall or a TLS proxy.\n",
                     listenText.toLocal8Bit().constData());
    }

    QStringList broadcasts = listValues(args, "--broadcast");
    QStringList hosts;
    for (const QString &h : listValues(args, "--host")) {
        const QString address = trkweb::ResolveIPv4(h);
        if (address.isEmpty())
            return Fail(h, QStringLiteral("does not resolve to an IPv4 address"));
        hosts << address;
    }
    hosts.removeDuplicates();
    if (broadcasts.isEmpty() && hosts.isEmpty()) {
        // Nothing named: this computer's networks, and this computer itself.
        broadcasts = trkweb::LocalBroadcastAddresses();
        hosts << QStringLiteral("127.0.0.1");
    }

    int sessions = 0, forgetS = 0;
    if (!trkctl::IntOption(args, "--sessions", kDefaultSessions, 1, kMaxSessions, &sessions, &error) ||
        !trkctl::IntOption(args, "--forget", kDefaultForgetS, 0, 7 * 24 * 3600, &forgetS, &error))
        return Fail(QStringLiteral("trkctl web"), error);
    QString limited;
    const int kept = std::max(0, trkctl::RaiseDescriptorLimit(kKeptSessionsWanted + sessions, &limited) - sessions);
    if (!limited.isEmpty())
        std::fprintf(stderr, "trkctl web: %s; computers beyond %d are asked with a new session each round\n",
                     limited.toLocal8Bit().constData(), kept);

    trkctl::MonitorLibrary layer;
    if (!layer.ok())
        return Fail(QStringLiteral("trkctl web"), QStringLiteral("the messaging library cannot start"));
    trkweb::FleetSettings fleetSettings;
    fleetSettings.broadcasts = broadcasts;
    fleetSettings.hosts = hosts;
    fleetSettings.replyTimeoutMs = kReplyTimeoutMs;
    fleetSettings.keyFile = ArgText(args.value("--key"));
    fleetSettings.keptSessions = kept;
    trkweb::ServiceFleet fleet(fleetSettings);
    if (!fleet.init(&error))
        return Fail(fleetSettings.keyFile, error);

    trkweb::WatchLimits limits;
    limits.sessions = sessions;
    limits.forgetAfterMs = forgetS * 1000;
    trkweb::FleetWatcher watcher(fleet, hosts, kStatusPeriodMs, kDiscoveryPeriodMs, limits);
    trkweb::WebServerSettings webSettings;
    webSettings.host = listen.host.toStdString();
    webSettings.port = listen.port;
    webSettings.allowRemote = allowRemote;
    trkweb::WebServer server(fleet, watcher, webSettings);
    std::string bindError;
    if (!server.bind(&bindError))
        return Fail(listenText, QString::fromStdString(bindError));
    watcher.start();

    std::thread signalWaiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    const bool v6 = listen.host.contains(QLatin1Char(':'));
    std::printf("trkctl web: serving http://%s%s%s:%d/ (Ctrl-C stops)\n", v6 ? "[" : "",
                listen.host.toLocal8Bit().constData(), v6 ? "]" : "", server.port());
    std::fflush(stdout);
    server.serve();
    // serve() also ends on a failure: wake the signal thread so it can be joined.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    watcher.stop();
    std::printf("trkctl web: stopped\n");
    return kExitOk;
}

}  // namespace

const CommandGroup &WebCommands()
{
    static const CommandGroup group{
        "web", "a web dashboard of the whole complex",
        {{"", "[--listen HOST:PORT] [--broadcast ADDRESS] [--host HOST ...] [--key KEY.pem] [--allow-remote]",
          "serve a dashboard of every service found, in a browser",
          "Finds services with CONFIG_CONNECT_GET sent to the broadcast addresses and\n"
          "hosts given (by default: this computer's networks and this computer), and\n"
          "serves one page: a card per computer with CPU, memory, disks and their\n"
          "history since the page opened, the servers and programs of the chosen\n"
          "computer, a log viewer that follows a log file, and start / stop / restart\n"
          "buttons that ask for the password each time. The page's JSON API is\n"
          "described in docs/web-dashboard.md.\n"
          "Options:\n"
          "  --listen HOST:PORT  where to serve (default 127.0.0.1:8080; port 0: any free port)\n"
          "  --broadcast ADDRESS a broadcast address to look for services on (repeatable)\n"
          "  --host HOST         a computer to show even when it does not answer (repeatable,\n"
          "                      or a comma-separated list)\n"
          "  --key KEY.pem       the private key passwords are enciphered with for control\n"
          "                      commands; without it the buttons stay disabled\n"
          "  --allow-remote      needed to listen on an address other computers reach: they\n"
          "                      see the whole complex without a login\n"
          "  --sessions N        status requests under way at once (default 64); each has\n"
          "                      its own time-out, so a hung computer holds only its own\n"
          "  --forget SECONDS    drop a computer found by discovery that stays silent this\n"
          "                      long (default 600; 0: never); --host computers always stay\n"
          "Every computer is asked every 3 s; one whose answer is still awaited is shown\n"
          "as late. /metrics serves the fleet in the Prometheus text format\n"
          "(docs/prometheus.md).\n"
          "Ctrl-C (or SIGTERM) stops it.\n",
          {"--listen", "--broadcast", "--host", "--key", "--sessions", "--forget"}, 0, 0, web, {"--allow-remote"}}}};
    return group;
}

}  // namespace trkctl
