// trkctl web: the dashboard of the whole complex in a browser.

#include <QFile>
#include <QSaveFile>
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
#include "web/WebUsers.h"
#include "PasswordInput.h"

namespace trkctl {
namespace {

// Loopback, so the default passes the remote check below without --allow-remote.
constexpr char kDefaultListen[] = "127.0.0.1:8080";
// Passed to FleetWatcher: a status round every 3 s and a discovery pass every 10 s.
constexpr int kStatusPeriodMs = 3000;
constexpr int kDiscoveryPeriodMs = 10000;
// These pairs are the default and the upper bound for the IntOption calls below. Their lower
// bounds are 1, except --forget, where 0 is allowed and means never.
constexpr int kDefaultTimeoutS = 5;
constexpr int kMaxTimeoutS = 300;
constexpr int kDefaultSessions = 64;
constexpr int kMaxSessions = 1024;
constexpr int kDefaultForgetS = 600;
// One week in seconds, 604800. Multiplied by 1000 for forgetAfterMs, it still fits an int.
constexpr int kMaxForgetS = 7 * 24 * 3600;
// Sessions kept open between rounds, one per computer: the descriptor limit
// is raised for this many.
constexpr int kKeptSessionsWanted = 10000;
// A scrape token too short to resist guessing is refused.
constexpr int kMinScrapeToken = 16;
// The line read below is capped at two more than this, which leaves room for a line end. A longer
// line is then still too long after trimming and is refused, rather than being cut to a valid
// length.
constexpr int kMaxScrapeToken = 256;

// --host a --host b,c: every host, in order.
QStringList listValues(const Args &args, const char *option)
{
    // Example: "--host a --host b,c" gives a, b, c. Empty pieces between commas are dropped, and
    // each piece is trimmed.
    QStringList out;
    for (const std::string &v : args.values(option)) {
        for (const QString &part : ArgText(v).split(QLatin1Char(','), Qt::SkipEmptyParts))
            out << part.trimmed();
    }
    return out;
}

// Everything that can be refused (options, files, the key, the listening socket) is checked before
// watcher.start(). A failure up to bind therefore returns before any watcher or signal thread
// exists.
int web(const Args &args)
{
    // Signals are taken by one thread of their own, blocked before any other
    // thread exists (they inherit the mask), so no server thread runs a
    // handler; that thread ends the server and this function cleans up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stopSignals, s);
    // SIGQUIT and SIGHUP are blocked too, so each of the four is taken by sigwait rather than
    // acted on by default.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    trkweb::ListenAddress listen;
    QString error;
    // Without --listen, the default address is parsed like any other.
    const QString listenText = args.has("--listen") ? ArgText(args.value("--listen")) : QString(kDefaultListen);
    if (!trkweb::ParseListen(listenText, &listen, &error))
        return Fail(QStringLiteral("--listen"), error);
    const bool allowRemote = args.has("--allow-remote");
    if (!trkweb::IsLoopbackHost(listen.host) && !allowRemote) {
        return Fail(listenText,
                    QStringLiteral("not a loopback address; anyone who can reach it would see the whole complex and "
                                   "could try passwords for control commands. Add --allow-remote to accept that."));
    }
    std::vector<std::string> publicNames;
    for (const QString &name : listValues(args, "--public-name"))
        publicNames.push_back(name.toLower().toStdString());
    // This depends on --allow-remote alone: even a loopback listen address with that flag needs at
    // least one --public-name.
    if (allowRemote && publicNames.empty()) {
        return Fail(QStringLiteral("--allow-remote"),
                    QStringLiteral("name the host names browsers reach this server by with --public-name NAME "
                                   "(requests naming any other are refused: DNS rebinding)"));
    }
    const QString tlsCert = ArgText(args.value("--tls-cert"));
    const QString tlsKey = ArgText(args.value("--tls-key"));
    // Either both files are given or neither is. One of the two alone is refused.
    if (tlsCert.isEmpty() != tlsKey.isEmpty())
        return Fail(QStringLiteral("--tls-cert"), QStringLiteral("--tls-cert and --tls-key go together"));
    trkweb::WebUsers users;
    // Without --users the set stays empty, and the warning below treats that as "no login".
    if (args.has("--users") && !users.load(ArgText(args.value("--users")), &error))
        return Fail(ArgText(args.value("--users")), error);
    // Only a warning: a non-loopback address already required --allow-remote above, so the
    // operator has accepted it. The text names the missing option.
    if (!trkweb::IsLoopbackHost(listen.host) && (users.empty() || tlsCert.isEmpty())) {
        std::fprintf(stderr,
                     "trkctl web: --allow-remote: every computer that reaches %s %s,\n"
                     "  %s\n",
                     listenText.toLocal8Bit().constData(),
                     users.empty() ? "sees the computers, servers and logs of the complex without a login (--users)"
                                   : "is asked for a login",
                     tlsCert.isEmpty() ? "and passwords cross the network in plain HTTP (--tls-cert, --tls-key)."
                                       : "over HTTPS.");
    }

    std::string scrapeToken;
    if (args.has("--scrape-token-file")) {
        const QString file = ArgText(args.value("--scrape-token-file"));
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return Fail(file, f.errorString());
        // Only the first line counts, trimmed of surrounding whitespace.
        scrapeToken = f.readLine(kMaxScrapeToken + 2).trimmed().toStdString();
        if (scrapeToken.size() < size_t(kMinScrapeToken) || scrapeToken.size() > size_t(kMaxScrapeToken))
            return Fail(file, QStringLiteral("the first line must be a token of %1 to %2 characters")
                                  .arg(kMinScrapeToken)
                                  .arg(kMaxScrapeToken));
    }

    QStringList broadcasts = listValues(args, "--broadcast");
    QStringList hosts;
    for (const QString &h : listValues(args, "--host")) {
        // Each --host is resolved to an IPv4 address now, and a name that does not resolve stops
        // startup.
        const QString address = trkweb::ResolveIPv4(h);
        if (address.isEmpty())
            return Fail(h, QStringLiteral("does not resolve to an IPv4 address"));
        hosts << address;
    }
    // Duplicates are removed after resolving, so two names for one address give one card.
    hosts.removeDuplicates();
    // The defaults apply only when neither --broadcast nor --host was given. Naming just one of
    // them switches off both defaults.
    if (broadcasts.isEmpty() && hosts.isEmpty()) {
        // Nothing named: this computer's networks, and this computer itself.
        broadcasts = trkweb::LocalBroadcastAddresses();
        hosts << QStringLiteral("127.0.0.1");
    }

    int sessions = 0, forgetS = 0, timeoutS = 0;
    if (!IntOption(args, "--sessions", kDefaultSessions, 1, kMaxSessions, &sessions, &error) ||
        !IntOption(args, "--forget", kDefaultForgetS, 0, kMaxForgetS, &forgetS, &error) ||
        !IntOption(args, "--timeout", kDefaultTimeoutS, 1, kMaxTimeoutS, &timeoutS, &error))
        return Fail(QStringLiteral("trkctl web"), error);
    // A session open per computer between rounds, and the pool's on top.
    QString limited;
    // RaiseDescriptorLimit's return value less the pool's sessions, never below zero. Example:
    // with 64 sessions it asks for 10064; a return of 1024 leaves 960 kept sessions, and a return
    // below 64 leaves none.
    const int kept = std::max(0, RaiseDescriptorLimit(kKeptSessionsWanted + sessions, &limited) - sessions);
    if (!limited.isEmpty())
        std::fprintf(stderr, "trkctl web: %s; computers beyond %d are asked with a new session each round\n",
                     limited.toLocal8Bit().constData(), kept);

    // Declared before the fleet, watcher and server, so it is destroyed after all of them.
    trkctl::MonitorLibrary layer;
    if (!layer.ok())
        return Fail(QStringLiteral("trkctl web"), QStringLiteral("the messaging library cannot start"));
    trkweb::FleetSettings fleetSettings;
    fleetSettings.broadcasts = broadcasts;
    fleetSettings.hosts = hosts;
    fleetSettings.replyTimeoutMs = timeoutS * 1000;
    fleetSettings.keyFile = ArgText(args.value("--key"));
    fleetSettings.keptSessions = kept;
    // An init failure is reported against the key file name.
    trkweb::ServiceFleet fleet(fleetSettings);
    if (!fleet.init(&error))
        return Fail(fleetSettings.keyFile, error);

    trkweb::WatchLimits limits;
    limits.sessions = sessions;
    limits.forgetAfterMs = forgetS * 1000;
    // The --host addresses become named cards. Discovery's forget rule never drops them.
    trkweb::FleetWatcher watcher(fleet, hosts, kStatusPeriodMs, kDiscoveryPeriodMs, limits);
    trkweb::WebServerSettings webSettings;
    webSettings.host = listen.host.toStdString();
    webSettings.port = listen.port;
    webSettings.allowRemote = allowRemote;
    webSettings.publicNames = publicNames;
    webSettings.tlsCert = tlsCert.toStdString();
    webSettings.tlsKey = tlsKey.toStdString();
    // The server keeps a pointer. users is declared earlier in this scope, so it outlives the
    // server.
    webSettings.users = &users;
    webSettings.scrapeToken = scrapeToken;
    trkweb::WebServer server(fleet, watcher, webSettings);
    std::string bindError;
    // The socket is bound before the watcher starts. A port in use then fails without any thread
    // to stop.
    if (!server.bind(&bindError))
        return Fail(listenText, QString::fromStdString(bindError));
    watcher.start();

    // sigwait takes one of the four signals blocked above. server.stop() then makes serve() return
    // on this thread.
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    // An IPv6 host is printed in brackets. server.port() is printed rather than listen.port, so
    // that port 0 shows the port actually chosen.
    const bool v6 = listen.host.contains(QLatin1Char(':'));
    std::printf("trkctl web: serving %s://%s%s%s:%d/ (Ctrl-C stops)\n", server.tls() ? "https" : "http",
                v6 ? "[" : "",
                listen.host.toLocal8Bit().constData(), v6 ? "]" : "", server.port());
    std::fflush(stdout);
    server.serve();
    // serve() also ends on a failure: wake the signal thread so it can be joined.
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    // The watcher stops only after the server has returned, so no request handler reads its cards
    // while it joins its threads.
    watcher.stop();
    std::printf("trkctl web: stopped\n");
    return kExitOk;
}

}  // namespace

const CommandGroup &WebCommands()
{
    // Built once on first call. web takes no positional arguments (0, 0); the first list names
    // options that take a value, and the last names --allow-remote, which takes none.
    static const CommandGroup group{
        "web", "a web dashboard of the whole complex",
        {{"", "[--listen HOST:PORT] [--broadcast ADDRESS] [--host HOST ...] [--key KEY.pem] [--users FILE] "
              "[--tls-cert CERT.pem --tls-key KEY.pem] [--allow-remote --public-name NAME ...] [--sessions N] "
              "[--timeout SECONDS] [--forget SECONDS] [--scrape-token-file FILE]",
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
          "  --users FILE        operators who may use the page, with hashed passwords (made\n"
          "                      with trkctl web-user); the page then asks who you are\n"
          "  --tls-cert CERT.pem serve HTTPS with this certificate (and --tls-key its key)\n"
          "  --allow-remote      needed to listen on an address other computers reach\n"
          "  --public-name NAME  a host name (or address) browsers reach this server by;\n"
          "                      with --allow-remote requests naming any other are refused\n"
          "                      (repeatable)\n"
          "  --sessions N        status requests under way at once (default 64)\n"
          "  --timeout SECONDS   how long one computer's request may take (default 5); a\n"
          "                      hung computer holds only its own session that long\n"
          "  --forget SECONDS    drop a computer found by discovery that stays silent this\n"
          "                      long (default 600; 0: never); --host computers always stay\n"
          "  --scrape-token-file FILE  a file holding the token /metrics asks for\n"
          "                      (Authorization: Bearer TOKEN), see docs/prometheus.md\n"
          "Every computer is asked every 3 s; one whose answer of the last round is still\n"
          "awaited is shown as late, with its last status. /metrics serves the fleet in\n"
          "the Prometheus text format (docs/prometheus.md).\n"
          "Ctrl-C (or SIGTERM) stops it.\n",
          {"--listen", "--broadcast", "--host", "--key", "--public-name", "--users", "--tls-cert", "--tls-key",
           "--sessions", "--timeout", "--forget", "--scrape-token-file"}, 0, 0,
          web, {"--allow-remote"}}}};
    return group;
}

namespace {

// Checks the name, reads the password, builds the entry, then rewrites the file. Each failure
// returns before the file is touched.
int webUser(const Args &args)
{
    const QString file = ArgText(args.positional[0]);
    const std::string name = args.positional[1];
    if (!trkweb::ValidUserName(name))
        return Fail(QString::fromStdString(name), QStringLiteral("a user name is letters, digits, _ and -"));
    QByteArray password;
    QString error;
    if (!ReadPassword(args, kRepositoryPassword, &password, &error))
        return Fail(file, error);
    const std::string entry = trkweb::MakeUserEntry(name, password.toStdString());
    // An empty entry means MakeUserEntry could not get random bytes for the salt.
    if (entry.empty())
        return Fail(file, QStringLiteral("no random bytes for the salt"));
    // Other entries stay; an entry of the same name is replaced.
    QByteArray kept;
    QFile old(file);
    // A missing file is not an error: the new file then holds only this entry.
    if (old.exists()) {
        if (!old.open(QIODevice::ReadOnly))
            return Fail(file, old.errorString());
        for (const QByteArray &line : old.readAll().split('\n')) {
            // The prefix includes the colon, so replacing "bob" leaves "bobby:..." in place. Empty
            // lines are dropped as well.
            if (!line.isEmpty() && !line.startsWith(QByteArray::fromStdString(name + ":")))
                kept += line + '\n';
        }
    }
    // QSaveFile writes to a temporary file and replaces the old one only on commit(), so a failed
    // write leaves the previous file whole.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return Fail(file, out.errorString());
    // Owner read and write only (0600), set before the hashes are written.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The other entries keep their order, and the new or replaced entry goes last.
    out.write(kept + QByteArray::fromStdString(entry) + '\n');
    if (!out.commit())
        return Fail(file, out.errorString());
    Say(QStringLiteral("%1: %2 can log in to trkctl web --users %1").arg(file, QString::fromStdString(name)));
    return kExitOk;
}

}  // namespace

// Built once on first call. Exactly two positional arguments, FILE and NAME, which webUser reads
// as positional[0] and positional[1].
const CommandGroup &WebUserCommands()
{
    static const CommandGroup group{
        "web-user", "add an operator to a password file of trkctl web",
        {{"", "FILE NAME [--password-file F]", "add NAME (or set its password) in FILE for trkctl web --users",
          "Asks for the password (or reads --password-file, --password, TRKCTL_PASSWORD)\n"
          "and writes NAME:pbkdf2-sha256:ITERATIONS:SALT:HASH to FILE (mode 0600),\n"
          "replacing an entry of the same name. The password itself is kept nowhere.\n",
          {"--password", "--password-file"}, 2, 2, webUser}}};
    return group;
}

}  // namespace trkctl
