/*
 * Serves the dashboard's view of the fleet from the services themselves. Discovery goes through
 * trkctl's fleet discovery; every other request goes over a per-host MonitorLink from link(),
 * which keeps up to keptSessions sessions in a map and hands out unkept ones beyond that. A status
 * round sends GET_STATUS, adds server and program names read from the computer's configurations
 * (cached per host and service identifier), then tries the supervisor's status document,
 * remembering hosts whose service run does not answer it. Control commands encipher the password
 * with the operator key and learn the verdict from the document's control outcomes or, failing
 * that, from the service's own log. One mutex guards the three per-host maps and is released
 * before every network call.
 */
#include "web/ServiceFleet.h"

#include <chrono>
#include <thread>

#include "FleetDiscovery.h"
#include "web/ControlVerdict.h"
#include "web/SupervisorDocument.h"

namespace trkweb {
namespace {

// Log text sent with the first read of a file, in KiB: enough to see what
// happened lately without loading a browser with megabytes.
constexpr char kLogLimitKiB[] = "64";
// Names are read again after this long even when the service did not restart
// (a configuration may have been installed).
constexpr qint64 kNamesMaxAgeMs = 30000;
// How long a control command waits for the service's log to tell whether the
// password was taken, and how often it looks.
constexpr int kVerdictWaitMs = 5000;
// With a 5000 ms wait and 250 ms between looks, a command gets about twenty looks before control()
// or controlByLog() stops waiting and returns true without a verdict.
constexpr int kVerdictPollMs = 250;
// The file part of a GUID#file log pair that marks the service's own log; controlByLog() matches
// it with endsWith.
constexpr char kServiceLog[] = "#TrkService.log";
// Kinds of log data text.
enum { kLogTail = 0, kLogAppended = 2, kLogNothing = 3 };

// The action's integer value indexes start, stop and restart in that order, so this relies on the
// three actions being 0, 1 and 2.
const char *controlCommand(ControlTarget target, ControlAction action)
{
    static const char *const kServer[] = {"START_SERVER", "STOP_SERVER", "RESTART_SERVER"};
    static const char *const kProgram[] = {"START_SRVPROG", "STOP_SRVPROG", "RESTART_SRVPROG"};
    return (target == ControlTarget::Server ? kServer : kProgram)[int(action)];
}

// Code 0 is the only success; any other code becomes an error naming the command, the code and the
// reply text.
bool expectCode(const MonitorReply &r, const char *command, QString *error)
{
    if (r.code == 0)
        return true;
    *error = QStringLiteral("%1 answered %2: %3").arg(QString::fromLatin1(command)).arg(r.code).arg(r.text);
    return false;
}

// trkctl's status report as the dashboard shows it.
ComputerStatus viewOf(const trkctl::StatusReport &r, const trkctl::Names &names)
{
    ComputerStatus s;
    s.service = r.service;
    s.cpu = int(r.cpu);
    s.memUsedPercent = int(r.memPercent);
    s.memTotalKiB = r.memTotalKiB;
    s.memFreeKiB = r.memFreeKiB;
    for (const trkctl::VolumeInfo &v : r.volumes)
        s.volumes.push_back({v.root, v.name, v.fsType, v.totalGiB, v.freeGiB});
    s.time = r.time;
    s.directory = r.directory;
    s.sessions = r.sessions;
    // Names are looked up by lower-cased GUID; a GUID not in the configurations gets a default
    // Item, so the row has an empty name and group and shows by GUID.
    auto named = [&names](SupervisedRow *row) {
        const trkctl::Names::Item item = names.byGuid.value(row->guid.toLower());
        row->name = item.name;
        row->group = item.group;
        row->port = item.port;
    };
    for (const trkctl::StatusReport::Server &srv : r.servers) {
        SupervisedRow row;
        row.guid = srv.guid;
        row.running = srv.running;
        row.statusByte = srv.status;
        named(&row);
        // Status texts are keyed by GUID in whatever case the service used, hence the
        // case-insensitive match; if two keys differ only in case, the later one in iteration
        // wins.
        for (auto it = r.statusTexts.constBegin(); it != r.statusTexts.constEnd(); ++it) {
            if (it.key().compare(srv.guid, Qt::CaseInsensitive) == 0)
                row.statusFields = it.value();
        }
        s.servers.push_back(row);
    }
    for (const trkctl::StatusReport::Program &p : r.programs) {
        SupervisedRow row;
        row.guid = p.guid;
        row.running = p.running;
        named(&row);
        s.programs.push_back(row);
    }
    return s;
}

// Whether `v` settles a control command; `ok` then is its result.
bool decided(ControlVerdict v, const QString &verdict, bool *passwordTaken, QString *error, bool *ok)
{
    *ok = false;
    // Refused, NotFound and Failed settle with ok false and an error; Accepted settles with ok and
    // passwordTaken true; Unknown returns false so the caller keeps polling.
    switch (v) {
    case ControlVerdict::Refused:
        *error = QStringLiteral("the service refused the password");
        return true;
    case ControlVerdict::NotFound:
        *error = QStringLiteral("the service does not know this server or program");
        return true;
    case ControlVerdict::Failed:
        *error = QStringLiteral("the service answered: %1").arg(verdict);
        return true;
    case ControlVerdict::Accepted:
        *passwordTaken = true;
        *ok = true;
        return true;
    case ControlVerdict::Unknown:
        break;
    }
    return false;
}

}  // namespace

ServiceFleet::ServiceFleet(const FleetSettings &settings) : m_settings(settings) {}

bool ServiceFleet::init(QString *error)
{
    // No key file is not an error: init succeeds, canControl() stays false and control() refuses
    // every command.
    return m_settings.keyFile.isEmpty() || m_key.load(m_settings.keyFile, error);
}

std::shared_ptr<MonitorLink> ServiceFleet::link(const QString &host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(host);
    if (it != m_links.end())
        return it->second;
    auto l = std::make_shared<MonitorLink>(host, m_settings.monitorPort, m_settings.replyTimeoutMs);
    // Whether a session is stored depends on the map's size right now: with keptSessions 2 the
    // first two hosts asked keep theirs and a third is reconnected on every request.
    if (int(m_links.size()) < m_settings.keptSessions)
        m_links[host] = l;
    return l;   // beyond the descriptors' share: closed when its caller is done
}

void ServiceFleet::forget(const QString &host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links.erase(host);   // a call under way keeps its own reference
    // Dropping the cached names and the no-document mark makes the next round read names afresh
    // and try the supervisor document again.
    m_names.erase(host);
    m_withoutDocument.erase(host);
}

bool ServiceFleet::discover(std::vector<FoundService> *found, QString *error)
{
    return discoverKnown(QStringList(), found, error);
}

// One ask: every broadcast address (none given: the hosts named only), the
// hosts named and the addresses known from before, each answer kept.
bool ServiceFleet::discoverKnown(const QStringList &known, std::vector<FoundService> *found, QString *error)
{
    found->clear();
    trkctl::DiscoveryRequest request;
    for (const QString &b : m_settings.broadcasts)
        if (!b.isEmpty())
            request.broadcasts << b;
    request.named = m_settings.hosts;
    request.known = known;
    request.windowMs = m_settings.discoveryWindowMs;
    trkctl::DiscoveryOutcome outcome;
    if (!trkctl::DiscoverFleet(request, &outcome, error))
        return false;
    // Members that did not answer within discoveryWindowMs are dropped; when DiscoverFleet fails,
    // found stays cleared.
    for (const trkctl::FleetMember &m : outcome.members)
        if (m.answered)
            found->push_back({m.address, m.computer, m.service, m.version});
    return true;
}

bool ServiceFleet::fileRequest(MonitorLink &session, trkctl::FileBlock *files, QString *error)
{
    MonitorReply r;
    // FILE_REQUEST carries the 64 KiB log limit and its data is parsed as the configuration file
    // block; a failure at any of the three steps sets error.
    return session.call("FILE_REQUEST", kLogLimitKiB, &r, error) && expectCode(r, "FILE_REQUEST", error) &&
           trkctl::ParseFileBlock(r.data, files, error);
}

bool ServiceFleet::namesFor(MonitorLink &session, const QString &host, const QString &service, trkctl::Names *names,
                            QString *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_names.find(host);
        // A cached entry is used only under the same service identifier, so a restarted service is
        // read again, and only while younger than 30 s: read 29 s ago it is reused, read 31 s ago
        // it is fetched again.
        if (it != m_names.end() && it->second.service == service &&
            it->second.read.msecsTo(QDateTime::currentDateTimeUtc()) < kNamesMaxAgeMs) {
            *names = it->second.names;
            return true;
        }
    }
    // The lock is not held across FILE_REQUEST, so two rounds on one host may both fetch; the
    // later store replaces the earlier.
    trkctl::FileBlock files;
    if (!fileRequest(session, &files, error))
        return false;
    KnownNames fresh{service, QDateTime::currentDateTimeUtc(), trkctl::NamesFromConfigs(files)};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names[host] = fresh;
    *names = fresh.names;
    return true;
}

bool ServiceFleet::status(const QString &host, ComputerStatus *status, QString *error)
{
    const std::shared_ptr<MonitorLink> session = link(host);
    MonitorReply r;
    if (!session->call("GET_STATUS", QByteArray(), &r, error) || !expectCode(r, "GET_STATUS", error))
        return false;
    if (r.data.isEmpty()) {
        *error = QStringLiteral("the service is restarting its configurations");
        return false;
    }
    trkctl::StatusReport report;
    if (!trkctl::ParseStatusReport(QString::fromUtf8(r.data), &report, error))
        return false;
    // Without names the rows still show, by GUID.
    trkctl::Names names;
    QString namesError;
    // A failure here only leaves names empty; its error is dropped and the round still succeeds.
    namesFor(*session, host, report.service, &names, &namesError);
    *status = viewOf(report, names);
    // The result is not checked: on success the document's rows replace the GET_STATUS rows,
    // keeping each GUID's status byte; on failure the GET_STATUS rows stand.
    supervisorStatus(*session, host, status);
    return true;
}

bool ServiceFleet::supervisorStatus(MonitorLink &session, const QString &host, ComputerStatus *status)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_withoutDocument.find(host);
        // A host is skipped only while the mark holds the same service identifier, so a new run
        // after a restart is asked again.
        if (it != m_withoutDocument.end() && it->second == status->service)
            return false;
    }
    MonitorReply r;
    QString error;
    // A transport failure is not remembered and the next round asks again; only a nonzero reply
    // code marks the host.
    if (!session.call(kSupervisorStatusCommand, QByteArray(), &r, &error))
        return false;
    if (r.code != 0) {
        // An older service: GET_STATUS alone until it restarts (a new run may know it).
        std::lock_guard<std::mutex> lock(m_mutex);
        m_withoutDocument[host] = status->service;
        return false;
    }
    return ReadSupervisorDocument(r.data, status, &error);
}

bool ServiceFleet::logList(const QString &host, QStringList *logs, QString *error)
{
    MonitorReply r;
    if (!link(host)->call("GET_LOGS", QByteArray(), &r, error) || !expectCode(r, "GET_LOGS", error))
        return false;
    // "service~|~GUID#file,GUID#file,"
    const QString data = QString::fromUtf8(r.data);
    const int at = data.indexOf(QStringLiteral("~|~"));
    *logs = at < 0 ? QStringList() : data.mid(at + 3).split(QLatin1Char(','), Qt::SkipEmptyParts);
    return true;
}

bool ServiceFleet::readLog(const QString &host, const QString &pair, qint64 from, LogChunk *chunk, QString *error)
{
    MonitorReply r;
    // A negative from means a first read: FILE_REQUEST then GET_LOG_DATA on the same session;
    // otherwise LOG_REQUEST_UPDATE from the position the previous chunk returned.
    const char *command = from < 0 ? "GET_LOG_DATA" : "LOG_REQUEST_UPDATE";
    if (from < 0) {
        // The first read also sets this session's read limit.
        trkctl::FileBlock files;
        const std::shared_ptr<MonitorLink> session = link(host);
        if (!fileRequest(*session, &files, error) || !session->call(command, pair.toUtf8(), &r, error))
            return false;
    } else {
        // The offset is sent twice after the pair: from 1200 on pair G#x.log gives
        // "G#x.log|1200|1200".
        const QByteArray data = QStringLiteral("%1|%2|%2").arg(pair).arg(from).toUtf8();
        if (!link(host)->call(command, data, &r, error))
            return false;
    }
    trkctl::LogData d;
    if (!expectCode(r, command, error) || !trkctl::ParseLogData(QString::fromUtf8(r.data), &d, error))
        return false;
    // Only kinds 0, 2 and 3 are taken; any other kind is an error.
    if (d.kind != kLogTail && d.kind != kLogAppended && d.kind != kLogNothing) {
        *error = QStringLiteral("%1: unknown kind of log data %2").arg(QString::fromLatin1(command)).arg(d.kind);
        return false;
    }
    // reset tells the caller to replace rather than append what it holds; position, the size the
    // service reported, is what to pass as from on the next read.
    chunk->reset = d.kind == kLogTail;
    chunk->text = d.text;
    chunk->position = d.size;
    return true;
}

bool ServiceFleet::control(const QString &host, ControlTarget target, ControlAction action, const QString &guid,
                           const QString &password, bool *passwordTaken, QString *error)
{
    *passwordTaken = false;
    if (m_key.pem.isEmpty()) {
        *error = QStringLiteral("trkctl web was started without --key");
        return false;
    }
    // The service compares local 8-bit texts.
    QByteArray cipher;
    if (!m_key.encipher(password.toLocal8Bit(), &cipher)) {
        *error = QStringLiteral("the password is too long for the key");
        return false;
    }
    const char *command = controlCommand(target, action);
    // The request is cipher|exponent|GUID, the GUID in Latin-1.
    const QByteArray request = cipher + '|' + m_key.exponent + '|' + guid.toLatin1();
    // The service's control outcomes tell the verdict; a service without
    // them tells it only in its log.
    ComputerStatus before;
    MonitorReply r;
    // statusFor succeeds only when the document was read, which sets rich; any failure falls
    // through to the log-watching path.
    if (statusFor(host, &before) && before.rich) {
        // The last outcome id before sending is the mark OutcomeVerdict gets, to tell this
        // command's outcome from earlier ones.
        const qint64 mark = LastOutcomeId(before.control);
        if (!link(host)->call(command, request, &r, error) || !expectCode(r, command, error))
            return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            // Each look starts from a copy of before, so status bytes and fields the document
            // lacks come from the earlier GET_STATUS rows; a failed document read just waits for
            // the next look.
            ComputerStatus now = before;
            if (supervisorStatus(*link(host), host, &now)) {
                QString verdict;
                bool ok = false;
                if (decided(OutcomeVerdict(now.control, mark, QString::fromLatin1(command), guid, &verdict), verdict,
                            passwordTaken, error, &ok))
                    return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kVerdictPollMs));
        }
        // No verdict within 5 s still returns true with passwordTaken false, as the command itself
        // was answered with code 0.
        return true;
    }
    return controlByLog(host, command, request, guid, passwordTaken, error);
}

bool ServiceFleet::statusFor(const QString &host, ComputerStatus *status)
{
    // Only the service identifier is needed to ask for the document.
    MonitorReply r;
    QString error;
    const std::shared_ptr<MonitorLink> session = link(host);
    if (!session->call("GET_STATUS", QByteArray(), &r, &error) || r.code != 0)
        return false;
    trkctl::StatusReport report;
    if (!trkctl::ParseStatusReport(QString::fromUtf8(r.data), &report, &error))
        return false;
    status->service = report.service;
    return supervisorStatus(*session, host, status);
}

bool ServiceFleet::controlByLog(const QString &host, const char *command, const QByteArray &request,
                                const QString &guid, bool *passwordTaken, QString *error)
{
    // The service's own log, as the log commands show it, tells the verdict.
    QString servicePair;
    QStringList logs;
    QString ignored;
    // If several pairs end with the service log name, the last one listed is used; a failed
    // GET_LOGS just leaves the log unwatched.
    if (logList(host, &logs, &ignored)) {
        for (const QString &pair : logs) {
            if (pair.endsWith(QLatin1String(kServiceLog)))
                servicePair = pair;
        }
    }
    LogChunk mark;
    // The first read is made before sending the command, so the later reads start from where the
    // log stood before it.
    const bool watch = !servicePair.isEmpty() && readLog(host, servicePair, -1, &mark, &ignored);

    MonitorReply r;
    if (!link(host)->call(command, request, &r, error) || !expectCode(r, command, error))
        return false;
    // Without a watched log there is no verdict to wait for, and success is reported once the
    // command answered 0.
    if (!watch)
        return true;
    QString since;
    qint64 position = mark.position;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        // Sleeping before each read gives the service time to log; a failed read ends the wait and
        // returns true.
        std::this_thread::sleep_for(std::chrono::milliseconds(kVerdictPollMs));
        LogChunk chunk;
        if (!readLog(host, servicePair, position, &chunk, &ignored))
            break;
        // Text accumulates across reads so a verdict split over two chunks is still found; a reset
        // chunk replaces it. Failed verdicts here carry no service text, as an empty verdict is
        // passed.
        since = chunk.reset ? chunk.text : since + chunk.text;
        position = chunk.position;
        bool ok = false;
        if (decided(ReadControlVerdict(since, guid), QString(), passwordTaken, error, &ok))
            return ok;
    }
    return true;   // no verdict in time: the status will show what happened
}

}  // namespace trkweb
