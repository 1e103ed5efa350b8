/*
 * Runs status --all: it reads the options, finds computers by broadcast or by name, and as each
 * discovery answer arrives it queues that address's Monitor status fetch on a FleetPool. Each
 * fetch writes only its own shared Asked record, while the address-keyed map of records is changed
 * under a mutex and read only once the pool is idle. The records are then sorted by address,
 * printed as a table or as JSON, and counted against the expected number to choose the exit code.
 */
#include "FleetStatus.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QHostAddress>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "ComputerView.h"
#include "FleetAdvice.h"
#include "FleetDiscovery.h"
#include "FleetPool.h"
#include "OperatorOutput.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

constexpr int kDefaultFleetWaitS = 3;
constexpr int kDefaultJobs = 64;
constexpr int kMaxJobs = 1024;
constexpr int kMaxExpected = 100000;

// One computer's outcome, written by its pool task.
struct Asked {
    FleetMember member;
    bool ok = false;
    // Stays "no answer" for a member that never got a fetch, such as one that only the final
    // discovery outcome lists.
    QString error = QStringLiteral("no answer");
    ComputerView view;
};

// Builds one table line whose columns are padded to 15, 20, 4, 4, 7 and 8 characters, matching the
// header that StatusAll prints. A failed computer shows dashes and its error. SERVERS and PROGRAMS
// show running/total, so 2 of 3 servers running prints "2/3".
QString Row(const Asked &a)
{
    const FleetMember &m = a.member;
    if (!a.ok)
        return PaddedCell(m.address, 15) + PaddedCell(m.computer.isEmpty() ? "-" : m.computer, 20) + PaddedCell("-", 4) + PaddedCell("-", 4) +
               PaddedCell("-", 7) + PaddedCell("-", 8) + a.error;
    const ComputerView &view = a.view;
    int running = 0, progRunning = 0;
    QStringList names;
    for (const StatusReport::Server &s : view.status.servers) {
        running += s.running ? 1 : 0;
        // Configuration names are keyed by lower-case GUID. A server with no name falls back to
        // the first eight characters of its GUID.
        const QString name = view.names.byGuid.value(s.guid.toLower()).name;
        names << (name.isEmpty() ? s.guid.left(8) : name) + (s.running ? "" : "(stopped)");
    }
    for (const StatusReport::Program &p : view.status.programs)
        progRunning += p.running ? 1 : 0;
    return PaddedCell(m.address, 15) + PaddedCell(view.computer, 20) + PaddedCell(QString::number(view.status.cpu) + "%", 4) +
           PaddedCell(QString::number(view.status.memPercent) + "%", 4) +
           PaddedCell(QStringLiteral("%1/%2").arg(running).arg(view.status.servers.size()), 7) +
           PaddedCell(QStringLiteral("%1/%2").arg(progRunning).arg(view.status.programs.size()), 8) +
           (names.isEmpty() ? QStringLiteral("-") : names.join(' '));
}

QJsonObject Entry(const Asked &a)
{
    QJsonObject o{{"address", a.member.address}, {"computer", a.member.computer}, {"answered", a.member.answered}};
    if (a.ok)
        o["status"] = ComputerJson(a.view);
    else
        o["error"] = a.error;
    return o;
}

}  // namespace

int StatusAll(const Args &args, int port, int timeoutMs)
{
    const QString me = QStringLiteral("status --all");
    QString error;
    int waitS = 0, jobs = 0, expected = 0;
    if (!IntOption(args, "--wait", kDefaultFleetWaitS, 1, 60, &waitS, &error) ||
        !IntOption(args, "--jobs", kDefaultJobs, 1, kMaxJobs, &jobs, &error) ||
        !IntOption(args, "--expect", 0, 0, kMaxExpected, &expected, &error))
        return Fail(me, error);
    DiscoveryRequest request;
    for (const std::string &p : args.positional)
        request.named << ArgText(p);
    for (const std::string &b : args.values("--broadcast"))
        for (const QString &part : ArgText(b).split(QLatin1Char(','), Qt::SkipEmptyParts))
            request.broadcasts << part.trimmed();
    if (request.broadcasts.isEmpty())
        request.broadcasts << QStringLiteral("255.255.255.255");
    request.windowMs = waitS * 1000;
    request.expected = expected;
    const QString advice = FleetSearchAdvice(args.has("--broadcast"), !request.named.isEmpty());

    QString limited;
    // Caps the pool at what the descriptor limit allows. The reason is printed, and the command
    // goes on with fewer jobs.
    jobs = RaiseDescriptorLimit(jobs, &limited);
    if (!limited.isEmpty())
        std::fprintf(stderr, "trkctl: %s\n", limited.toLocal8Bit().constData());
    MonitorLibrary library;
    if (!library.ok())
        return Fail(me, QStringLiteral("the messaging library cannot start"));

    // Sessions start as answers arrive: by the end of the window most
    // computers have already given their status.
    std::mutex mutex;                                   // guards `asked`
    // A task holds its Asked through a shared_ptr and writes only that object, never the map, so
    // the fetch runs without the lock.
    std::map<QString, std::shared_ptr<Asked>> asked;    // by address
    DiscoveryOutcome outcome;
    {
        // The pool exists only inside this block, and its destructor finishes any queued work
        // before the records below are read.
        FleetPool pool(jobs);
        request.onAnswer = [&](const FleetMember &m) {
            auto a = std::make_shared<Asked>();
            a->member = m;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A second answer from the same address replaces the map entry. The earlier task
                // still writes its own record, but that record is no longer listed.
                asked[m.address] = a;
            }
            pool.submit([a, port, timeoutMs] {
                QString why;
                a->ok = FetchComputer(a->member.address, port, timeoutMs, &a->view, &why);
                if (!a->ok)
                    a->error = why;
            });
        };
        if (!DiscoverFleet(request, &outcome, &error))
            return Fail(me, error + (outcome.unsent ? advice : QString()));
        pool.waitIdle();
        std::lock_guard<std::mutex> lock(mutex);
        // Members in the final outcome that onAnswer never queued get a record with the default
        // error, so they count as missing.
        for (const FleetMember &m : outcome.members) {
            if (!asked.count(m.address)) {
                auto a = std::make_shared<Asked>();
                a->member = m;
                asked[m.address] = a;
            }
        }
    }

    // In address order, as the discovery lists them.
    std::vector<std::shared_ptr<Asked>> rows;
    for (auto &entry : asked)
        rows.push_back(entry.second);
    std::sort(rows.begin(), rows.end(), [](const std::shared_ptr<Asked> &x, const std::shared_ptr<Asked> &y) {
        bool okX = false, okY = false;
        const quint32 ax = QHostAddress(x->member.address).toIPv4Address(&okX);
        const quint32 ay = QHostAddress(y->member.address).toIPv4Address(&okY);
        if (okX != okY)
            return okX;
        return okX ? ax < ay : x->member.address < y->member.address;
    });
    int answered = 0;
    for (const auto &a : rows)
        answered += a->ok ? 1 : 0;
    const int listed = int(rows.size());
    // --expect can only raise the target. With --expect 50, 48 listed and 45 answering, expected
    // is 50 and missing is 5.
    const int expectedCount = std::max(listed, expected);
    const int missing = expectedCount - answered;

    const bool json = args.has("--json");
    if (json) {
        QJsonArray computers;
        for (const auto &a : rows)
            computers.append(Entry(*a));
        PrintJson(QJsonObject{{"computers", computers},
                              {"expected", expectedCount},
                              {"answered", answered},
                              {"missing", missing},
                              {"discovery", QJsonObject{{"ms", double(outcome.elapsedMs)},
                                                        {"asked", outcome.asked},
                                                        {"received", outcome.received}}}});
    } else {
        Say(PaddedCell("ADDRESS", 15) + PaddedCell("COMPUTER", 20) + PaddedCell("CPU", 4) + PaddedCell("MEM", 4) + PaddedCell("SERVERS", 7) +
            PaddedCell("PROGRAMS", 8) + "SERVERS BY NAME / STATE");
        for (const auto &a : rows)
            Say(Row(*a));
    }
    std::fflush(stdout);
    if (std::none_of(rows.begin(), rows.end(), [](const std::shared_ptr<Asked> &a) { return a->member.answered; }))
        Fail(me, QStringLiteral("no computer answered within %1 s").arg(waitS) + advice);
    // Any expected computer without a status makes the exit kExitFailure, after the output has
    // been printed.
    if (missing > 0) {
        std::fprintf(stderr, "trkctl: status --all: %d of %d computers expected gave their status (%d missing)\n",
                     answered, expectedCount, missing);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace trkctl
