#include "web/ServiceFleet.h"

#include <chrono>
#include <thread>

#include "web/ConfigNames.h"
#include "web/ControlVerdict.h"
#include "web/MonitorReplies.h"
#include "web/UdpDiscovery.h"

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
constexpr int kVerdictPollMs = 250;
constexpr char kServiceLog[] = "#TrkService.log";

const char *controlCommand(ControlTarget target, ControlAction action)
{
    static const char *const kServer[] = {"START_SERVER", "STOP_SERVER", "RESTART_SERVER"};
    static const char *const kProgram[] = {"START_SRVPROG", "STOP_SRVPROG", "RESTART_SRVPROG"};
    return (target == ControlTarget::Server ? kServer : kProgram)[int(action)];
}

bool expectCode(const MonitorReply &r, const QString &command, QString *error)
{
    if (r.code == 0)
        return true;
    *error = QStringLiteral("%1 answered %2: %3").arg(command).arg(r.code).arg(r.text);
    return false;
}

}  // namespace

ServiceFleet::ServiceFleet(const FleetSettings &settings) : m_settings(settings) {}

bool ServiceFleet::init(QString *error)
{
    return m_settings.keyFile.isEmpty() || m_cipher.load(m_settings.keyFile, error);
}

MonitorLink &ServiceFleet::link(const QString &host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<MonitorLink> &l = m_links[host];
    if (!l)
        l = std::make_unique<MonitorLink>(host, m_settings.monitorPort, m_settings.replyTimeoutMs);
    return *l;
}

bool ServiceFleet::discover(std::vector<FoundService> *found, QString *error)
{
    return DiscoverServices(m_settings.targets, m_settings.discoveryWindowMs, found, error);
}

bool ServiceFleet::fileRequest(const QString &host, Names *names, QString *error)
{
    MonitorReply r;
    if (!link(host).call(QStringLiteral("FILE_REQUEST"), kLogLimitKiB, &r, error) ||
        !expectCode(r, QStringLiteral("FILE_REQUEST"), error))
        return false;
    FileRequestBlock block;
    if (!ParseFileRequest(r.data, &block, error))
        return false;
    names->byGuid.clear();
    for (const QByteArray &config : block.configs) {
        for (const ConfigEntry &e : ReadConfigNames(config))
            names->byGuid.insert(e.guid.toLower(), e);
    }
    names->logs = block.logs;
    names->read = QDateTime::currentDateTimeUtc();
    return true;
}

bool ServiceFleet::namesFor(const QString &host, const QString &service, Names *names, QString *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_names.find(host);
        if (it != m_names.end() && it->second.service == service &&
            it->second.read.msecsTo(QDateTime::currentDateTimeUtc()) < kNamesMaxAgeMs) {
            *names = it->second;
            return true;
        }
    }
    Names fresh;
    if (!fileRequest(host, &fresh, error))
        return false;
    fresh.service = service;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names[host] = fresh;
    *names = fresh;
    return true;
}

bool ServiceFleet::status(const QString &host, ComputerStatus *status, QString *error)
{
    MonitorReply r;
    if (!link(host).call(QStringLiteral("GET_STATUS"), QByteArray(), &r, error) ||
        !expectCode(r, QStringLiteral("GET_STATUS"), error))
        return false;
    if (r.data.isEmpty()) {
        *error = QStringLiteral("the service is restarting its configurations");
        return false;
    }
    ComputerStatus s;
    if (!ParseStatusText(QString::fromUtf8(r.data), &s, error))
        return false;
    Names names;
    QString namesError;
    if (namesFor(host, s.service, &names, &namesError)) {
        for (auto *rows : {&s.servers, &s.programs}) {
            for (SupervisedRow &row : *rows) {
                const ConfigEntry e = names.byGuid.value(row.guid.toLower());
                row.name = e.name;
                row.group = e.group;
                row.port = e.port;
            }
        }
    }
    *status = s;
    return true;
}

bool ServiceFleet::logList(const QString &host, QStringList *logs, QString *error)
{
    MonitorReply r;
    if (!link(host).call(QStringLiteral("GET_LOGS"), QByteArray(), &r, error) ||
        !expectCode(r, QStringLiteral("GET_LOGS"), error))
        return false;
    *logs = ParseLogList(QString::fromUtf8(r.data));
    return true;
}

bool ServiceFleet::readLog(const QString &host, const QString &pair, qint64 from, LogChunk *chunk, QString *error)
{
    MonitorReply r;
    if (from < 0) {
        // The first read also sets this session's read limit.
        Names names;
        if (!fileRequest(host, &names, error))
            return false;
        if (!link(host).call(QStringLiteral("GET_LOG_DATA"), pair.toUtf8(), &r, error))
            return false;
    } else {
        const QByteArray data = QStringLiteral("%1|%2|%2").arg(pair).arg(from).toUtf8();
        if (!link(host).call(QStringLiteral("LOG_REQUEST_UPDATE"), data, &r, error))
            return false;
    }
    if (!expectCode(r, r.text, error))
        return false;
    return ParseLogReply(QString::fromUtf8(r.data), chunk, error);
}

bool ServiceFleet::control(const QString &host, ControlTarget target, ControlAction action, const QString &guid,
                           const QString &password, QString *error)
{
    QByteArray cipher, key;
    if (!m_cipher.encipher(password, &cipher, &key)) {
        *error = m_cipher.loaded() ? QStringLiteral("the password is too long for the key")
                                   : QStringLiteral("trkctl web was started without --key");
        return false;
    }
    // The service's own log, as the log commands show it, tells the verdict.
    QString servicePair;
    QStringList logs;
    QString ignored;
    if (logList(host, &logs, &ignored)) {
        for (const QString &pair : logs) {
            if (pair.endsWith(QLatin1String(kServiceLog)))
                servicePair = pair;
        }
    }
    LogChunk mark;
    const bool watch = !servicePair.isEmpty() && readLog(host, servicePair, -1, &mark, &ignored);

    const QString command = QString::fromLatin1(controlCommand(target, action));
    MonitorReply r;
    if (!link(host).call(command, cipher + '|' + key + '|' + guid.toLatin1(), &r, error) ||
        !expectCode(r, command, error))
        return false;
    if (!watch)
        return true;
    QString since;
    qint64 position = mark.position;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kVerdictPollMs));
        LogChunk chunk;
        if (!readLog(host, servicePair, position, &chunk, &ignored))
            break;
        since = chunk.reset ? chunk.text : since + chunk.text;
        position = chunk.position;
        switch (ReadControlVerdict(since, guid)) {
        case ControlVerdict::Refused:
            *error = QStringLiteral("the service refused the password");
            return false;
        case ControlVerdict::NotFound:
            *error = QStringLiteral("the service does not know this server or program");
            return false;
        case ControlVerdict::Accepted:
            return true;
        case ControlVerdict::Unknown:
            break;
        }
    }
    return true;   // no verdict in time: the status will show what happened
}

}  // namespace trkweb
