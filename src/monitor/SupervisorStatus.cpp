/*
 * Builds the reply to TRKSVC_STATUS, a single compact JSON document with a version number, an
 * object for the service process, an array of the supervised servers and of this computer's
 * programs, and an array of recorded control commands with their verdicts. Both children loops run
 * under g_ModelMutex, and each server's status text is also read under that server's own read
 * lock. Every time in the document is a UTC ISO string with milliseconds, and a field whose value
 * is unknown is left out rather than sent empty or as zero.
 */
#include "monitor/SupervisorStatus.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ConfigModel.h"
#include "core/ControlOutcomes.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "monitor/MonitorReply.h"
#include "supervision/ChildHistory.h"

namespace {

constexpr char kSupervisorStatusCommand[] = "TRKSVC_STATUS";

// Converts milliseconds since the epoch, read as UTC, to an ISO date with milliseconds, such as
// 1500 becoming 1970-01-01T00:00:01.500 with the UTC marker.
QString isoTime(int64_t utcMs)
{
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonObject serviceObject()
{
    QJsonArray configurations;
    // Only file names are listed, so /etc/x/a.ini shows as a.ini.
    for (const QString &path : ConfigList())
        configurations.append(QFileInfo(path).fileName());
    return QJsonObject{
        {"pid", int(getpid())},
        {"version", g_FileVersion},
        {"started", isoTime(ServiceStartedMs())},
        {"computer", g_sCompName},
        {"run", ServiceGUID()},
        {"directory", g_sDirPath},
        {"configurations", configurations},
        {"stopping", g_aIsStoping.load()},
    };
}

// The fields every child has, from its status; a field the service does
// not know is left out.
void addStatus(QJsonObject *o, const history::ChildStatus &st)
{
    (*o)["state"] = QString::fromLatin1(st.state);
    if (st.pid > 0)
        (*o)["pid"] = st.pid;
    if (st.startedAtMs > 0)
        (*o)["started"] = isoTime(st.startedAtMs);
    (*o)["restarts"] = st.restarts;
    (*o)["crashStreak"] = st.crashStreak;
    if (st.lastEndAtMs > 0) {
        QJsonObject end{{"at", isoTime(st.lastEndAtMs)}};
        // A negative wait status means none was recorded, so "lastEnd" then holds only "at". An
        // exit with code 3 gives exitStatus 3, and a kill by a signal gives that signal's name.
        const int ws = st.lastEndWaitStatus;
        if (ws >= 0 && WIFEXITED(ws))
            end["exitStatus"] = WEXITSTATUS(ws);
        else if (ws >= 0 && WIFSIGNALED(ws))
            end["signal"] = QString::fromStdString(history::signalName(WTERMSIG(ws)));
        (*o)["lastEnd"] = end;
    }
    // A negative count leaves the field out.
    if (st.nextTrySeconds >= 0)
        (*o)["nextTryInSeconds"] = st.nextTrySeconds;
    if (st.lastFailureAtMs > 0)
        (*o)["lastStartFailure"] = QJsonObject{{"at", isoTime(st.lastFailureAtMs)},
                                               {"reason", QString::fromStdString(st.lastFailureReason)}};
}

QString groupName(const char *groupGuid)
{
    // An unknown group GUID yields an empty name, which addIfKnown then leaves out.
    const SGroupDescr *g = FindGroupByGUID(QString::fromLocal8Bit(groupGuid));
    return g ? g->Name : QString();
}

void addIfKnown(QJsonObject *o, const char *key, const QString &value)
{
    if (!value.isEmpty())
        (*o)[key] = value;
}

QJsonArray childrenArray()
{
    QJsonArray children;
    // The lock is held over both loops, so neither list can change while it is read.
    std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
    for (SSrvDescr *s : g_SrvList) {
        QJsonObject o{{"kind", "server"}, {"guid", QString::fromLocal8Bit(s->GUID)}};
        addIfKnown(&o, "name", s->Name);
        addIfKnown(&o, "group", groupName(s->GroupGUID));
        o["port"] = s->ServerPort;
        o["autostart"] = s->Autostart;
        addStatus(&o, history::snapshot(*s));
        // The read lock lasts to the end of this pass and guards statusText.
        ReadLocker hold(s->lock);
        addIfKnown(&o, "statusText", s->statusText);
        children.append(o);
    }
    for (SProgDescr *p : g_ProgList) {
        // Programs of other computers are skipped, and the name match ignores case.
        if (QString::fromLocal8Bit(p->computerName).compare(g_sCompName, Qt::CaseInsensitive) != 0)
            continue;
        QJsonObject o{{"kind", "program"}, {"guid", QString::fromLocal8Bit(p->GUID)}};
        // A program without a Name is known by its executable's file name.
        addIfKnown(&o, "name", p->Name.isEmpty() ? QFileInfo(QString::fromLocal8Bit(p->PathProg)).fileName() : p->Name);
        addIfKnown(&o, "group", groupName(p->GroupGUID));
        addStatus(&o, history::snapshot(*p));
        children.append(o);
    }
    return children;
}

QJsonArray controlArray()
{
    QJsonArray control;
    // Each recorded command becomes one object, with its time as an ISO string and its verdict by
    // name.
    for (const ControlEntry &e : control_outcomes::Snapshot())
        control.append(QJsonObject{
            {"id", double(e.id)},
            {"at", isoTime(e.atMs)},
            {"peer", QString::fromStdString(e.peer)},
            {"command", QString::fromStdString(e.command)},
            {"target", QString::fromStdString(e.target)},
            {"verdict", QString::fromLatin1(ControlVerdictName(e.verdict))},
        });
    return control;
}

}  // namespace

QByteArray SupervisorStatusJson()
{
    // QJsonObject keeps its keys sorted, so the written key order does not follow this list.
    const QJsonObject doc{
        {"version", kSupervisorStatusVersion},
        {"service", serviceObject()},
        {"children", childrenArray()},
        {"control", controlArray()},
    };
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

void DoSupervisorStatus(RVXSession &ses, RVXSrvDat *dat)
{
    const QByteArray data = SupervisorStatusJson();
    // The result code is always 0: building the document has no failure case.
    SendCommandResult(ses, dat, 0, kSupervisorStatusCommand, &data);
}
