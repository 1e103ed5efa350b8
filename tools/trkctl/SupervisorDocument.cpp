/*
 * Parses the supervisor's status JSON into a SupervisorDocument, checking size, syntax and version
 * before it reads any fields. Fields of the wrong JSON type fall back to defaults through Integer
 * and Text. Children that are not objects, have no GUID or have a kind other than server or
 * program are skipped rather than failing the parse.
 */
#include "SupervisorDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace trkctl {
namespace {

// A document bigger than this is not a status: refused before parsing.
constexpr int kMaxDocumentBytes = 16 * 1024 * 1024;

qint64 Integer(const QJsonObject &o, const char *key, qint64 fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // Numbers are read as doubles and truncated toward zero, so 2.9 gives 2. Any non-number, a
    // missing key included, gives `fallback`.
    return v.isDouble() ? qint64(v.toDouble()) : fallback;
}

QString Text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

}  // namespace

bool ParseSupervisorDocument(const QByteArray &json, SupervisorDocument *doc, QString *error)
{
    *doc = SupervisorDocument();
    if (json.size() > kMaxDocumentBytes) {
        *error = QStringLiteral("the supervisor's status is too large (%1 bytes)").arg(json.size());
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument d = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError || !d.isObject()) {
        *error = QStringLiteral("the supervisor's status is not a JSON object: %1").arg(parse.errorString());
        return false;
    }
    const QJsonObject top = d.object();
    doc->version = int(Integer(top, "version", 0));
    // A missing or non-numeric version reads as 0 and is refused, as is 0.5 once truncated.
    if (doc->version < 1) {
        *error = QStringLiteral("the supervisor's status has no version");
        return false;
    }
    const QJsonObject service = top.value(QLatin1String("service")).toObject();
    doc->pid = Integer(service, "pid", 0);
    doc->computer = Text(service, "computer");
    doc->run = Text(service, "run");
    doc->stopping = service.value(QLatin1String("stopping")).toBool(false);
    for (const QJsonValue &v : top.value(QLatin1String("children")).toArray()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        SupervisedChild c;
        c.kind = Text(o, "kind");
        c.guid = Text(o, "guid");
        if (c.guid.isEmpty() || (c.kind != QLatin1String("server") && c.kind != QLatin1String("program")))
            continue;
        c.name = Text(o, "name");
        c.group = Text(o, "group");
        c.port = int(Integer(o, "port", 0));
        c.state = Text(o, "state");
        c.pid = Integer(o, "pid", 0);
        c.restarts = Integer(o, "restarts", 0);
        c.crashStreak = Integer(o, "crashStreak", 0);
        // -1 stands for "no pending retry", matching the field's default.
        c.nextTryInSeconds = int(Integer(o, "nextTryInSeconds", -1));
        const QJsonValue end = o.value(QLatin1String("lastEnd"));
        if (end.isObject()) {
            const QJsonObject e = end.toObject();
            // An exitStatus number takes precedence over a signal; a lastEnd with neither leaves
            // `ended` false.
            if (e.value(QLatin1String("exitStatus")).isDouble()) {
                c.ended = c.exited = true;
                c.exitStatus = int(e.value(QLatin1String("exitStatus")).toDouble());
            } else if (e.value(QLatin1String("signal")).isString()) {
                c.ended = true;
                c.signal = e.value(QLatin1String("signal")).toString();
            }
        }
        doc->children.push_back(c);
    }
    return true;
}

}  // namespace trkctl
