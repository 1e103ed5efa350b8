/*
 * Fetches what one computer reports over a Monitor session and turns it into the JSON of a status
 * view. FetchComputer logs in, reads the connect set, asks FILE_REQUEST through FetchFiles so the
 * configurations' names are known, then asks GET_STATUS, filling the ComputerView step by step.
 * Any failed step stops it with an error text. ComputerJson later joins each status row with its
 * name, group and port by lower-case GUID, so FILE_REQUEST must have filled `names` before the
 * rows are shown.
 */
#include "ComputerView.h"

#include <QJsonArray>

namespace trkctl {

// The call sends no data pointer when limitKiB is empty, so FILE_REQUEST then carries no log
// limit. Any non-zero reply code is a refusal and is reported with its number.
bool FetchFiles(MonitorClient &client, int timeoutMs, const QByteArray &limitKiB, FileBlock *files, QString *error)
{
    MonitorReply reply;
    if (!client.call("FILE_REQUEST", limitKiB.isEmpty() ? nullptr : &limitKiB, timeoutMs, &reply, error))
        return false;
    if (reply.code != 0) {
        *error = QStringLiteral("FILE_REQUEST refused (code %1)").arg(reply.code);
        return false;
    }
    return ParseFileBlock(reply.data, files, error);
}

bool FetchComputer(const QString &host, int port, int timeoutMs, ComputerView *view, QString *error, bool *reached)
{
    MonitorClient client;
    // `reached` is cleared first, so a failed open leaves it false. It turns true only after the
    // login, which lets FetchReconnecting tell a dead host from a dropped session.
    if (reached)
        *reached = false;
    if (!client.open(host, port, timeoutMs, error))
        return false;
    if (reached)
        *reached = true;
    view->host = host;
    // The connect set is split on "~|~". Field 0 is the computer and field 5 the version; a
    // shorter set leaves them empty, because QStringList::value returns an empty string out of
    // range.
    const QStringList connect = client.connectSet().split(QStringLiteral("~|~"));
    view->computer = connect.value(0);
    view->version = connect.value(5);
    if (!FetchFiles(client, timeoutMs, QByteArray(), &view->files, error))
        return false;
    // Names come from the files just fetched, so a later GUID lookup finds only configurations
    // this service delivers.
    view->names = NamesFromConfigs(view->files);
    MonitorReply reply;
    if (!client.call("GET_STATUS", nullptr, timeoutMs, &reply, error))
        return false;
    if (reply.code != 0) {
        *error = QStringLiteral("GET_STATUS refused (code %1)").arg(reply.code);
        return false;
    }
    // An empty GET_STATUS reply with code 0 is taken as the service dropping its sessions. Since
    // `reached` is already true, FetchReconnecting asks again instead of failing.
    if (reply.data.isEmpty()) {
        *error = QStringLiteral("the service is disconnecting its Monitor sessions; try again shortly");
        return false;
    }
    return ParseStatusReport(QString::fromUtf8(reply.data), &view->status, error);
}

QJsonObject ComputerJson(const ComputerView &v)
{
    const StatusReport &s = v.status;
    QJsonArray disks;
    for (const VolumeInfo &d : s.volumes)
        disks.append(QJsonObject{{"root", d.root}, {"name", d.name}, {"fs", d.fsType},
                                 {"total_gib", d.totalGiB}, {"free_gib", d.freeGiB}});
    QJsonArray servers;
    for (const StatusReport::Server &srv : s.servers) {
        const Names::Item item = v.names.byGuid.value(srv.guid.toLower());
        QJsonObject o{{"guid", srv.guid},   {"name", item.name},        {"group", item.group},
                      {"port", item.port},  {"running", srv.running},   {"status", srv.status}};
        const QStringList fields = s.statusTexts.value(srv.guid.toLower());
        // status_text is null when the report has no text for the GUID. Otherwise it holds every
        // field but the first, as in the text table.
        o["status_text"] = fields.isEmpty() ? QJsonValue() : QJsonValue(QJsonArray::fromStringList(fields.mid(1)));
        servers.append(o);
    }
    QJsonArray programs;
    for (const StatusReport::Program &p : s.programs) {
        const Names::Item item = v.names.byGuid.value(p.guid.toLower());
        programs.append(QJsonObject{{"guid", p.guid}, {"name", item.name}, {"group", item.group},
                                    {"running", p.running}});
    }
    // The numbers go in as doubles, since QJsonValue stores numbers as doubles.
    return QJsonObject{
        {"host", v.host},
        {"computer", v.computer},
        {"service", s.service},
        {"version", v.version},
        {"time", s.time},
        {"directory", s.directory},
        {"cpu_percent", double(s.cpu)},
        {"memory", QJsonObject{{"used_percent", double(s.memPercent)},
                               {"total_kib", double(s.memTotalKiB)},
                               {"free_kib", double(s.memFreeKiB)}}},
        {"disks", disks},
        {"monitor_sessions", s.sessions},
        {"servers", servers},
        {"programs", programs},
    };
}

}  // namespace trkctl
