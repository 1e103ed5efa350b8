/*
 * Reads the supervisor's status JSON into a SupervisorStatus and answers lookups on it. Parsing
 * needs a version number and a children array, and every child must carry a GUID and a state.
 * Control entries are copied without checks. The lookup methods scan the parsed lists one by one
 * and match GUIDs and targets without regard to letter case.
 */
#include "SupervisorReply.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace trkctl {

const SupervisorStatus::Child *SupervisorStatus::child(const QString &guid) const
{
    // Returns the first child whose GUID matches; the pointer stays valid only while `children` is
    // unchanged.
    for (const Child &c : children)
        if (c.guid.compare(guid, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

qint64 SupervisorStatus::lastControlId() const
{
    // Gives 0 for an empty list. Passed to controlAfter as the starting id, it excludes every
    // entry already present.
    qint64 last = 0;
    for (const Control &c : control)
        last = qMax(last, c.id);
    return last;
}

const SupervisorStatus::Control *SupervisorStatus::controlAfter(qint64 afterId, const QString &command,
                                                                const QString &target) const
{
    // Returns the first match in list order, not the one with the smallest id above `afterId`. The
    // command must match exactly, letter case included.
    for (const Control &c : control)
        if (c.id > afterId && c.command == command && c.target.compare(target, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

bool ParseSupervisorStatus(const QByteArray &json, SupervisorStatus *out, QString *error)
{
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    if (doc.isNull() || !doc.isObject()) {
        *error = QStringLiteral("the supervisor's status is not a JSON object: %1").arg(parse.errorString());
        return false;
    }
    const QJsonObject o = doc.object();
    if (!o.value("version").isDouble() || !o.value("children").isArray()) {
        *error = QStringLiteral("the supervisor's status has no version or no children");
        return false;
    }
    *out = SupervisorStatus();
    // The whole parsed object is kept alongside the fields read from it.
    out->document = o;
    out->version = o.value("version").toInt();

    const QJsonObject s = o.value("service").toObject();
    out->service.pid = s.value("pid").toInt();
    out->service.version = s.value("version").toString();
    out->service.started = s.value("started").toString();
    out->service.computer = s.value("computer").toString();
    out->service.run = s.value("run").toString();
    out->service.directory = s.value("directory").toString();
    for (const QJsonValue &v : s.value("configurations").toArray())
        out->service.configurations << v.toString();
    out->service.stopping = s.value("stopping").toBool();

    for (const QJsonValue &v : o.value("children").toArray()) {
        // A child that is not an object reads as empty, so it has no GUID and fails the check
        // below.
        const QJsonObject c = v.toObject();
        SupervisorStatus::Child child;
        child.kind = c.value("kind").toString();
        child.name = c.value("name").toString();
        child.guid = c.value("guid").toString();
        child.group = c.value("group").toString();
        child.state = c.value("state").toString();
        child.statusText = c.value("statusText").toString();
        child.port = c.value("port").toInt();
        child.pid = c.value("pid").toInt();
        child.started = c.value("started").toString();
        child.restarts = c.value("restarts").toInt();
        child.crashStreak = c.value("crashStreak").toInt();
        const QJsonObject end = c.value("lastEnd").toObject();
        child.lastEndAt = end.value("at").toString();
        // -1 marks a missing exitStatus so that a real status of 0 stays distinct from it;
        // LastEndCell relies on this.
        child.exitStatus = end.contains("exitStatus") ? end.value("exitStatus").toInt() : -1;
        child.signal = end.value("signal").toString();
        // The same rule applies here: -1 when the key is absent.
        child.nextTryInSeconds = c.contains("nextTryInSeconds") ? c.value("nextTryInSeconds").toInt() : -1;
        const QJsonObject failure = c.value("lastStartFailure").toObject();
        child.lastFailureAt = failure.value("at").toString();
        child.lastFailureReason = failure.value("reason").toString();
        if (child.guid.isEmpty() || child.state.isEmpty()) {
            *error = QStringLiteral("a child of the supervisor's status has no GUID or no state");
            return false;
        }
        out->children.push_back(child);
    }
    for (const QJsonValue &v : o.value("control").toArray()) {
        const QJsonObject c = v.toObject();
        SupervisorStatus::Control entry;
        entry.id = qint64(c.value("id").toDouble());
        entry.at = c.value("at").toString();
        entry.peer = c.value("peer").toString();
        entry.command = c.value("command").toString();
        entry.target = c.value("target").toString();
        entry.verdict = c.value("verdict").toString();
        out->control.push_back(entry);
    }
    return true;
}

}  // namespace trkctl
