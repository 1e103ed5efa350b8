// trkctl status: what runs on a computer, or on every computer of the network.

#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "Command.h"
#include "ComputerView.h"
#include "FleetStatus.h"
#include "OperatorOutput.h"
#include "StatusTable.h"
#include "StopSignal.h"
#include "SupervisorFetch.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

// This is the default bound in seconds of each Monitor request when one HOST is asked. status
// multiplies the chosen value by 1000 before passing it on.
constexpr int kStatusTimeoutS = 10;
// A shorter default applies with --all or --broadcast, since many computers are asked and each
// session has its own time-out.
constexpr int kDefaultFleetTimeoutS = 5;
// This default is handed to IntOption for --watch, which accepts 1 to 3600 seconds.
constexpr int kDefaultWatchS = 2;
// An upload or a deletion restarts the service's configurations and drops
// its Monitor sessions for a few seconds; status asks again meanwhile.
constexpr int kReconnectWaitS = 30;
// This is the pause between two attempts in FetchReconnecting, so the 30 s window holds at most
// about 60 pauses.
constexpr int kReconnectPollMs = 500;

// Turns a KiB count into GiB text with one decimal: 8388608 KiB / 1048576 gives "8.0 GiB".
QString Kib(qint64 kib)
{
    return QString::number(double(kib) / (1024.0 * 1024.0), 'f', 1) + " GiB";
}

// Prints the header of one computer: who it is, the service and version, clock and directory, CPU
// and memory load, then one line per disk volume. Both text outputs of One begin with it.
void PrintMachine(const ComputerView &v)
{
    const StatusReport &s = v.status;
    Say(QStringLiteral("computer  %1 (%2)   service %3   version %4").arg(v.computer, v.host, s.service, v.version));
    Say(QStringLiteral("time      %1   directory %2").arg(s.time, s.directory));
    // Total and free memory arrive in KiB and go through Kib; CPU, memory percent and session
    // count print as they are.
    Say(QStringLiteral("cpu       %1 %   memory %2 % used of %3 (%4 free)   Monitor sessions %5")
            .arg(s.cpu)
            .arg(s.memPercent)
            .arg(Kib(s.memTotalKiB), Kib(s.memFreeKiB))
            .arg(s.sessions));
    // The root is padded to 24 columns so the sizes line up across volumes, and both sizes print
    // with two decimals.
    for (const VolumeInfo &d : s.volumes)
        Say(QStringLiteral("disk      %1%2 GiB free of %3 GiB (%4)")
                .arg(PaddedCell(d.root, 24))
                .arg(d.freeGiB, 0, 'f', 2)
                .arg(d.totalGiB, 0, 'f', 2)
                .arg(d.fsType));
}

// The rows of a service without the supervisor's status: GET_STATUS only
// tells whether each one has a process.
void PrintComputer(const ComputerView &v)
{
    const StatusReport &s = v.status;
    PrintMachine(v);
    Say(QString());
    // The header widths match the PaddedCell widths of the rows below, so a column change needs
    // the same width in both places.
    Say(PaddedCell("KIND", 7) + PaddedCell("NAME", 16) + PaddedCell("GROUP", 24) + PaddedCell("PORT", 6) + PaddedCell("STATE", 8) + PaddedCell("ST", 3) +
        PaddedCell("GUID", 36) + "STATUS TEXT");
    for (const StatusReport::Server &srv : s.servers) {
        // Names are keyed by lower-case GUID, so both lookups lower-case the reported one. An
        // unknown GUID yields an empty Item, whose name and group print as "-".
        const Names::Item item = v.names.byGuid.value(srv.guid.toLower());
        const QStringList fields = s.statusTexts.value(srv.guid.toLower());
        // The status text drops its first field. A server with no text for its GUID shows "-".
        Say(PaddedCell("server", 7) + PaddedCell(item.name.isEmpty() ? "-" : item.name, 16) +
            PaddedCell(item.group.isEmpty() ? "-" : item.group, 24) + PaddedCell(QString::number(item.port), 6) +
            PaddedCell(srv.running ? "running" : "stopped", 8) + PaddedCell(QString::number(srv.status), 3) + PaddedCell(srv.guid, 36) +
            (fields.isEmpty() ? QStringLiteral("-") : fields.mid(1).join(' ')));
    }
    // A program has no port, status number or status text, so those columns hold "-".
    for (const StatusReport::Program &p : s.programs) {
        const Names::Item item = v.names.byGuid.value(p.guid.toLower());
        Say(PaddedCell("program", 7) + PaddedCell(item.name.isEmpty() ? "-" : item.name, 16) +
            PaddedCell(item.group.isEmpty() ? "-" : item.group, 24) + PaddedCell("-", 6) + PaddedCell(p.running ? "running" : "stopped", 8) +
            PaddedCell("-", 3) + PaddedCell(p.guid, 36) + "-");
    }
}

// A service that answered the login but not the rest is reconnecting its
// sessions (or dropped this one): asked again for a bounded time, said once.
// A host that does not answer at all fails at once.
bool FetchReconnecting(const QString &host, int port, int timeoutMs, ComputerView *view, SupervisorStatus *supervisor,
                       SupervisorFetch *got, QString *error)
{
    // The deadline is fixed once before the first attempt, so the whole wait stays near
    // kReconnectWaitS plus at most one attempt's own time-outs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kReconnectWaitS);
    bool told = false;
    for (;;) {
        bool reached = false;
        // A failure after the login counts as the session's and falls through to another try. A
        // failure before the login ends the loop at once with the host's error.
        if (FetchComputer(host, port, timeoutMs, view, error, &reached)) {
            *got = FetchSupervisor(host, port, timeoutMs, supervisor, error);
            if (*got != SupervisorFetch::Failed)
                return true;
        } else if (!reached) {
            return false;
        }
        // The deadline is checked only after a failed attempt, so at least one attempt is always
        // made.
        if (std::chrono::steady_clock::now() >= until) {
            // The suffix is added only once the waiting message was printed, so an error that ends
            // the very first attempt keeps its plain text.
            if (told)
                *error += QStringLiteral(" (after %1 s of asking again)").arg(kReconnectWaitS);
            return false;
        }
        // The waiting message goes to stderr and only once per call, keeping stdout for the status
        // or JSON.
        if (!told) {
            std::fprintf(stderr,
                         "trkctl: %s:%d: the service is reconnecting its Monitor sessions (it restarts its "
                         "configurations after an upload or a deletion); waiting for at most %d s...\n",
                         host.toLocal8Bit().constData(), port, kReconnectWaitS);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPollMs));
    }
}

// Shows one HOST, once or every --watch seconds until a stop signal. Each round fetches a fresh
// view and supervisor status, then prints JSON, the supervisor's table, or the GET_STATUS rows.
int One(const Args &args, int port, int timeoutMs)
{
    // Exactly one positional argument is needed; --all goes to StatusAll and never reaches this
    // function.
    if (args.positional.size() != 1) {
        Fail(QStringLiteral("status"), QStringLiteral("give one HOST, or --all (see trkctl status --help)"));
        return kExitUsage;
    }
    const QString host = ArgText(args.positional[0]);
    int watch = 0;
    QString error;
    // --watch is parsed only when given. Otherwise watch stays 0 and the loop returns after its
    // first round.
    if (args.has("--watch") && !IntOption(args, "--watch", kDefaultWatchS, 1, 3600, &watch, &error))
        return Fail(host, error);
    // The library object lives across the whole loop, so it covers every fetch of every round.
    MonitorLibrary library;
    if (!library.ok())
        return Fail(host, QStringLiteral("the messaging library cannot start"));
    // Stop signals are caught only in watch mode, so a single run keeps the default handling.
    if (watch > 0)
        CatchStopSignals();
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);
    // This flag lives across rounds, so the fallback notice appears once per run, not on every
    // refresh.
    bool toldFallback = false;
    for (;;) {
        // These objects are rebuilt each round so nothing of the previous reply carries over.
        ComputerView view;
        SupervisorStatus supervisor;
        SupervisorFetch got = SupervisorFetch::Failed;
        // A failed fetch ends the command even in watch mode, reporting the last attempt's error.
        if (!FetchReconnecting(host, port, timeoutMs, &view, &supervisor, &got, &error))
            return Fail(where, error);
        if (got == SupervisorFetch::Unsupported && !toldFallback) {
            Fail(where, QStringLiteral("the service has no supervisor's status (%1); states from GET_STATUS")
                            .arg(QLatin1String(kSupervisorStatusCommand)));
            toldFallback = true;
        }
        // Clears the screen (cursor home, erase) only for text going to a terminal, so piped
        // output and JSON keep every round.
        if (watch > 0 && !args.has("--json") && isatty(STDOUT_FILENO))
            std::fputs("\033[H\033[2J", stdout);
        if (args.has("--json")) {
            QJsonObject o = ComputerJson(view);
            // The supervisor document is added only when the service answered it; otherwise the
            // JSON holds the GET_STATUS states only.
            if (got == SupervisorFetch::Ok)
                o["supervisor"] = supervisor.document;
            PrintJson(o);
        } else if (got == SupervisorFetch::Ok) {
            PrintMachine(view);
            Say(QString());
            for (const QString &line : StatusTableLines(supervisor, args.has("--wide"), QDateTime::currentDateTimeUtc()))
                Say(line);
        } else {
            PrintComputer(view);
        }
        if (watch <= 0)
            return kExitOk;
        // Sleeps in 100 ms slices, so --watch 2 gives 20 slices and a stop signal ends the wait
        // within about 100 ms.
        for (int i = 0; i < watch * 10 && !StopSignalled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (StopSignalled())
            return kExitOk;
        // A blank line separates text rounds; JSON documents follow each other directly.
        if (!args.has("--json"))
            Say(QString());
    }
}

// Parses --port and --timeout, choosing the --timeout default by whether --all or --broadcast is
// given, then passes the time-out on in milliseconds: --timeout 5 becomes 5000.
int status(const Args &args)
{
    QString error;
    int port = 0, timeoutS = 0;
    // --broadcast alone is enough to ask the whole network.
    const bool all = args.has("--all") || args.has("--broadcast");
    if (!IntOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !IntOption(args, "--timeout", all ? kDefaultFleetTimeoutS : kStatusTimeoutS, 1, 600, &timeoutS, &error))
        return Fail(QStringLiteral("status"), error);
    if (all)
        return StatusAll(args, port, timeoutS * 1000);
    return One(args, port, timeoutS * 1000);
}

}  // namespace

// The table is built once in a function-local static and returned by reference, so it lives until
// the program ends.
const CommandGroup &StatusCommands()
{
    // After the value options come 0 and 64 as the least and most positional arguments, the
    // function that runs the command, and then the flag options.
    static const CommandGroup group{
        "status", "what runs on a computer of the complex",
        {{"", "HOST [--wide] | --all [HOST...] [--json]",
          "show a computer, its servers and programs (every computer with --all)",
          "HOST: the computer (CPU, memory, disks, Monitor sessions, service, time),\n"
          "then one row per server and program: NAME STATE PID UPTIME RESTARTS LAST-END\n"
          "(STATE: running, starting, stopping, backoff (next try in N s), exited,\n"
          "failed-to-start, stopped; LAST-END: exited (status N) or killed (SIGNAL)).\n"
          "A service without the supervisor's status (TRKSVC_STATUS) is shown from\n"
          "GET_STATUS (running or stopped only), and trkctl says so once. While the\n"
          "service reconnects its Monitor sessions (for a few seconds after an upload\n"
          "or a deletion) trkctl says so once and asks again, for at most 30 s.\n"
          "--all: finds every service with CONFIG_CONNECT_GET sent to the broadcast\n"
          "addresses (default 255.255.255.255) and to each HOST named, asks the\n"
          "computers that answer at once (up to --jobs sessions, each with its own\n"
          "time-out), then shows one row per computer; a computer that does not\n"
          "answer is listed as such. Waiting ends before --wait once every HOST named\n"
          "and --expect computers have answered. Exit status 1, with how many were\n"
          "expected and how many answered, when any computer named, expected or\n"
          "found gave no status. When none answers, trkctl says how to reach them:\n"
          "--broadcast with the network's broadcast address, or the computers named.\n"
          "Options:\n"
          "  --wide             add kind, GUID, group, port and the status text\n"
          "  --json             one JSON document (see docs/trkctl-json.md)\n"
          "  --watch SECONDS    show again every SECONDS until interrupted\n"
          "  --broadcast ADDR   a broadcast address to ask (repeatable, or a comma-separated list)\n"
          "  --wait SECONDS     how long --all waits for answers at most (default 3)\n"
          "  --expect N         how many computers --all expects at least\n"
          "  --jobs N           Monitor sessions --all runs at once (default 64)\n"
          "  --port N           Monitor port (default 9991)\n"
          "  --timeout SECONDS  bound of each Monitor request (default 10; 5 with --all)\n",
          {"--watch", "--broadcast", "--wait", "--expect", "--jobs", "--port", "--timeout"}, 0, 64, &status,
          {"--json", "--all", "--wide"}}}};
    return group;
}

}  // namespace trkctl
