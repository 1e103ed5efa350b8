/*
 * Parses the supervisor's JSON status document with nlohmann::json, without exceptions, into new
 * server and program rows, service details and the control outcome list. Small readers give a
 * missing or wrongly typed field a fixed default, an empty string or -1, so a partial child still
 * yields a row. All checks on the document's shape come before status is touched; the rows then
 * replace the old ones whole, each taking the status byte, and the status fields when the document
 * gives none, of the old row with the same GUID.
 */
#include "web/SupervisorDocument.h"

#include <nlohmann/json.hpp>

namespace trkweb {
namespace {

using nlohmann::json;

QString text(const json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// A float or any other non-integer counts as absent; -1 is what a missing pid, restarts or outcome
// id reads as.
qint64 number(const json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<qint64>() : -1;
}

// "status 7" or "SIGKILL": how the last end is shown.
QString endText(const json &end)
{
    if (!end.is_object())
        return QString();
    // An exit status wins: exitStatus 0 gives "status 0"; only without one is the signal shown,
    // and the text is empty if neither is there.
    const qint64 status = number(end, "exitStatus");
    if (status >= 0)
        return QStringLiteral("status %1").arg(status);
    return text(end, "signal");
}

SupervisedRow rowOf(const json &c)
{
    SupervisedRow r;
    r.guid = text(c, "guid");
    r.name = text(c, "name");
    r.group = text(c, "group");
    // A missing port reads -1 and is clamped to 0.
    r.port = int(std::max<qint64>(0, number(c, "port")));
    r.state = text(c, "state");
    // A stopping child still counts as running; any other or missing state does not.
    r.running = r.state == QLatin1String("running") || r.state == QLatin1String("stopping");
    r.pid = number(c, "pid");
    r.started = text(c, "started");
    r.restarts = int(number(c, "restarts"));
    r.crashStreak = int(number(c, "crashStreak"));
    if (auto it = c.find("lastEnd"); it != c.end() && it->is_object()) {
        r.lastEnd = endText(*it);
        r.lastEndAt = text(*it, "at");
        r.lastExitStatus = int(std::max<qint64>(-1, number(*it, "exitStatus")));
        r.lastEndSignal = text(*it, "signal");
    }
    r.nextTryInSeconds = int(number(c, "nextTryInSeconds"));
    if (auto it = c.find("lastStartFailure"); it != c.end() && it->is_object())
        r.lastStartFailure = text(*it, "reason");
    const QString own = text(c, "statusText");
    if (!own.isEmpty()) {
        // The link's text is GUID|field|...; a text of another form is shown whole.
        const QStringList fields = own.split(QLatin1Char('|'));
        // A text GUID|field|... whose first field matches this GUID in any case is used split;
        // anything else becomes the GUID and the whole text, e.g. "ready" for GUID G gives G and
        // ready.
        r.statusFields = fields.size() > 1 && fields[0].compare(r.guid, Qt::CaseInsensitive) == 0
                             ? fields
                             : QStringList{r.guid, own};
    }
    return r;
}

}  // namespace

bool ReadSupervisorDocument(const QByteArray &document, ComputerStatus *status, QString *error)
{
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const json doc = json::parse(document.constBegin(), document.constEnd(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = QStringLiteral("%1: not a JSON document").arg(QLatin1String(kSupervisorStatusCommand));
        return false;
    }
    const qint64 version = number(doc, "version");
    // Only version 1 is read; a missing version reads -1 and is rejected.
    if (version != kSupervisorStatusVersion) {
        *error = QStringLiteral("%1: document version %2 is not known here")
                     .arg(QLatin1String(kSupervisorStatusCommand))
                     .arg(version);
        return false;
    }
    auto children = doc.find("children");
    if (children == doc.end() || !children->is_array()) {
        *error = QStringLiteral("%1: no children").arg(QLatin1String(kSupervisorStatusCommand));
        return false;
    }
    std::vector<SupervisedRow> servers, programs;
    for (const json &c : *children) {
        if (!c.is_object())
            continue;
        SupervisedRow r = rowOf(c);
        // Children without a GUID are dropped, since rows are matched by it.
        if (r.guid.isEmpty())
            continue;
        // Any kind other than exactly "server", a missing one included, is filed as a program.
        const bool server = text(c, "kind") == QLatin1String("server");
        for (const SupervisedRow &old : server ? status->servers : status->programs) {
            if (old.guid.compare(r.guid, Qt::CaseInsensitive) == 0) {
                r.statusByte = old.statusByte;
                if (r.statusFields.isEmpty())
                    r.statusFields = old.statusFields;
            }
        }
        (server ? servers : programs).push_back(r);
    }
    ServiceInfo info;
    if (auto s = doc.find("service"); s != doc.end() && s->is_object()) {
        info.pid = number(*s, "pid");
        info.version = text(*s, "version");
        info.started = text(*s, "started");
        info.computer = text(*s, "computer");
        if (auto cf = s->find("configurations"); cf != s->end() && cf->is_array()) {
            for (const json &name : *cf)
                if (name.is_string())
                    info.configurations << QString::fromStdString(name.get<std::string>());
        }
        if (auto st = s->find("stopping"); st != s->end() && st->is_boolean())
            info.stopping = st->get<bool>();
    }
    std::vector<ControlOutcome> control;
    if (auto ctl = doc.find("control"); ctl != doc.end() && ctl->is_array()) {
        for (const json &e : *ctl) {
            if (!e.is_object())
                continue;
            control.push_back({number(e, "id"), text(e, "at"), text(e, "peer"), text(e, "command"), text(e, "target"),
                               text(e, "verdict")});
        }
    }
    // Written only here, so a failed check above leaves status as it was; rows absent from the
    // document disappear.
    status->servers = std::move(servers);
    status->programs = std::move(programs);
    status->serviceInfo = info;
    status->control = std::move(control);
    status->rich = true;
    return true;
}

}  // namespace trkweb
