// trkctl server|program start|stop|restart, trkctl user disconnect: the
// control commands of a Monitor session.

#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <chrono>
#include <memory>
#include <thread>

#include "Command.h"
#include "ComputerView.h"
#include "ControlOutcome.h"
#include "MonitorClient.h"
#include "OperatorKey.h"
#include "OperatorOutput.h"
#include "PasswordInput.h"
#include "ToolSupport.h"
#include "TrkRvx.h"
#include "core/CoreRecordFields.h"

namespace trkctl {
namespace {

constexpr int kReplyTimeoutMs = 10000;
// A stop may take the server's whole grace period (40 s) and more.
constexpr int kControlTimeoutS = 60;
constexpr int kPollMs = 250;
// The verdict of a command comes within milliseconds; it is asked for often.
constexpr int kVerdictPollMs = 100;
// Waiting longer than this for an outcome is told once.
constexpr int kProgressAfterMs = 500;

enum class Verb { Start, Stop, Restart, Disconnect };

struct Request {
    ControlTarget target;
    Verb verb;
    const char *command;   // the session's text command
};

bool intOption(const Args &args, const char *name, int def, int lo, int hi, int *out, QString *error)
{
    *out = def;
    if (!args.has(name))
        return true;
    bool ok = false;
    *out = ArgText(args.value(name)).toInt(&ok);
    if (!ok || *out < lo || *out > hi) {
        *error = QStringLiteral("%1 must be a number from %2 to %3").arg(QLatin1String(name)).arg(lo).arg(hi);
        return false;
    }
    return true;
}

// Sends one command; its _Code and _Text, or false without an answer.
bool sendCommand(RVXCli *cli, const char *command, const QByteArray &data, int *code, QString *text)
{
    RVRRec *rec = nullptr;
    if (RVXCliRequest(cli, "_PACKET", &rec, 0) != 0 || !rec)
        return false;
    RVRSetAsText(0, rec, uint32_t(qstrlen(command)), command);
    RVRSetAsText(1, rec, uint32_t(data.size()), data.constData());
    RVRRec *reply = nullptr;
    if (RVXCliCall(cli, rec, &reply, kReplyTimeoutMs) != 0 || !reply)
        return false;
    int32_t c = INT32_MIN;
    RVRGetAsInt32(kResultCode, reply, &c);
    *code = c;
    const void *bytes = nullptr;
    uint32_t length = 0;
    text->clear();
    if (RVRGetTextRef(kResultText, reply, &bytes, &length) == 0 && bytes)
        *text = QString::fromUtf8(static_cast<const char *>(bytes), int(qstrnlen(static_cast<const char *>(bytes), length)));
    RVXCliPrmFree(reply);
    return true;
}

const char *what(ControlTarget t) { return t == ControlTarget::Server ? "server" : "program"; }

const char *verbWord(Verb v)
{
    switch (v) {
    case Verb::Start: return "start";
    case Verb::Stop: return "stop";
    case Verb::Restart: return "restart";
    case Verb::Disconnect: break;
    }
    return "disconnect";
}

// How results name the target: by the name the operator typed (or the one
// its configuration gives when a GUID was typed), with its GUID.
QString Label(ControlTarget t, const QString &name, const QString &guid)
{
    if (name.isEmpty() || name.compare(guid, Qt::CaseInsensitive) == 0)
        return QStringLiteral("%1 %2").arg(QLatin1String(what(t)), guid);
    return QStringLiteral("%1 %2 (%3)").arg(QLatin1String(what(t)), name, guid);
}

// A server named where a program is wanted (or the other way round): says
// so, and the command that does it.
int WrongKind(const Request &r, const QString &host, const QString &where, const QString &typed, const QString &kind)
{
    QString text = QStringLiteral("%1 is a %2, not a %3").arg(typed, kind, QLatin1String(what(r.target)));
    if (r.verb != Verb::Disconnect)
        text += QStringLiteral("; use: trkctl %1 %2 %3 %4").arg(kind, QLatin1String(verbWord(r.verb)), host, typed);
    return Fail(where, text);
}

// Watches the status report until the command shows its effect or the time
// is up. A restart must be seen without a process at least once.
int watch(RVXCli *cli, const Request &r, const QString &where, const QString &guid, const QString &label,
          int timeoutS)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    bool sawDown = false;
    for (;;) {
        bool running = false;
        const StatusAnswer a = AskRunning(cli, r.target, guid, &running);
        if (a == StatusAnswer::NoReport)
            return Fail(where, QStringLiteral("the status report stopped answering; outcome unknown"));
        if (a == StatusAnswer::UnknownTarget)
            return Fail(where, QStringLiteral("the %1 is no longer configured").arg(label));
        sawDown = sawDown || !running;
        const bool done = (r.verb == Verb::Stop && !running) || (r.verb == Verb::Start && running) ||
                          (r.verb == Verb::Restart && sawDown && running);
        if (done) {
            Say(QStringLiteral("%1: %2").arg(label, r.verb == Verb::Stop    ? QStringLiteral("stopped")
                                                    : r.verb == Verb::Start ? QStringLiteral("running")
                                                                            : QStringLiteral("restarted, running")));
            return kExitOk;
        }
        if (std::chrono::steady_clock::now() >= until)
            return Fail(where, label + QStringLiteral(": no effect within %1 s (%2): a wrong password, an unknown "
                                                      "%3, or it failed to %4; the service log says which")
                                   .arg(timeoutS)
                                   .arg(running ? QStringLiteral("still running") : QStringLiteral("not running"))
                                   .arg(QLatin1String(what(r.target)))
                                   .arg(r.verb == Verb::Stop ? QStringLiteral("stop") : QStringLiteral("start")));
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// What a control command came to, said to the operator or as JSON.
struct Outcome {
    bool ok = false;
    QString verdict;   // the service's verdict; empty when not known
    QString state;     // the target's state afterwards; empty when not known
    QString message;
};

int report(const Args &args, const QString &host, const QString &where, const Request &r, const QString &guid,
           const QString &name, const Outcome &o)
{
    if (args.has("--json")) {
        QJsonObject j{{"host", host},       {"command", QLatin1String(r.command)}, {"kind", QLatin1String(what(r.target))},
                      {"target", guid},     {"ok", o.ok},                          {"message", o.message}};
        if (!name.isEmpty())
            j["name"] = name;
        if (!o.verdict.isEmpty())
            j["verdict"] = o.verdict;
        if (!o.state.isEmpty())
            j["state"] = o.state;
        PrintJson(j);
        return o.ok ? kExitOk : kExitFailure;
    }
    if (o.ok) {
        Say(o.message);
        return kExitOk;
    }
    return Fail(where, o.message);
}

bool notRunning(const QString &state)
{
    return state == QLatin1String("stopped") || state == QLatin1String("exited") ||
           state == QLatin1String("failed-to-start");
}

// The settled outcome of a command whose verdict is "done", or false while
// the effect is still to come (a program's start is carried out by the start
// thread after the command). `since`: the command's time.
bool settled(const Request &r, const SupervisorStatus::Child &c, const QString &since, const QString &name, Outcome *o)
{
    o->state = c.state;
    if (r.verb == Verb::Stop) {
        o->ok = true;
        o->message = name + QStringLiteral(": stopped");
        return true;
    }
    if (c.state == QLatin1String("running")) {
        o->ok = true;
        o->message = name + (r.verb == Verb::Start ? QStringLiteral(": running") : QStringLiteral(": restarted, running"));
        return true;
    }
    const bool freshFailure = !c.lastFailureAt.isEmpty() && c.lastFailureAt >= since;
    if (r.target == ControlTarget::Server || freshFailure || c.state == QLatin1String("backoff")) {
        o->ok = false;
        o->message = name + QStringLiteral(": did not stay up, now %1").arg(c.state);
        if (!c.lastFailureReason.isEmpty())
            o->message += QStringLiteral(" (%1)").arg(c.lastFailureReason);
        return true;
    }
    return false;
}

// Reads the command's verdict from the supervisor's control outcomes, then
// the state it led to.
Outcome watchVerdict(RVXCli *cli, const Request &r, const QString &guid, const QString &label, qint64 afterId,
                     int timeoutS, bool quiet)
{
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(timeoutS);
    bool toldWaiting = false;
    Outcome o;
    for (;;) {
        SupervisorStatus st;
        if (AskSupervisor(cli, &st) != SupervisorAnswer::Known) {
            o.ok = false;
            o.message = QStringLiteral("the supervisor's status stopped answering; outcome unknown");
            return o;
        }
        const SupervisorStatus::Control *entry = st.controlAfter(afterId, QLatin1String(r.command), guid);
        const SupervisorStatus::Child *child = st.child(guid);
        if (child)
            o.state = child->state;
        if (entry) {
            o.verdict = entry->verdict;
            const VerdictReading v = ReadVerdict(entry->verdict, r.target);
            if (v.final && !v.ok) {
                o.ok = false;
                o.message = label + QStringLiteral(": ") + v.text;
                if (child && !child->lastFailureReason.isEmpty() && entry->verdict == QLatin1String("failed"))
                    o.message += QStringLiteral(" (%1)").arg(child->lastFailureReason);
                return o;
            }
            if (v.final && !child) {
                o.ok = false;
                o.message = QStringLiteral("the %1 is no longer configured").arg(label);
                return o;
            }
            if (v.final && settled(r, *child, entry->at, label, &o))
                return o;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            o.ok = false;
            o.message = label + QStringLiteral(": no outcome within %1 s (verdict %2, state %3)")
                            .arg(timeoutS)
                            .arg(o.verdict.isEmpty() ? QStringLiteral("not listed") : o.verdict,
                                 o.state.isEmpty() ? QStringLiteral("unknown") : o.state);
            return o;
        }
        if (!toldWaiting && !quiet && now - start >= std::chrono::milliseconds(kProgressAfterMs)) {
            Say(QStringLiteral("%1: %2 accepted, waiting for its outcome (at most %3 s)...")
                    .arg(label, QLatin1String(r.command))
                    .arg(timeoutS));
            toldWaiting = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kVerdictPollMs));
    }
}

// A GUID as the configurations write it: 36 characters, hex digits and dashes.
bool LooksLikeGuid(const QString &text)
{
    static const QRegularExpression guid(QStringLiteral("^[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$"));
    return guid.match(text).hasMatch();
}

// What the operator typed, resolved through the configurations the service
// delivers: the GUID of the server or program of `kind` it names (letter case
// ignored). Resolved::Failed with `error`; Resolved::OtherKind with the kind
// it names instead.
enum class Resolved { Ok, OtherKind, Failed };
Resolved resolveName(const QString &host, int port, const QString &typed, const QString &kind, QString *guid,
                     QString *otherKind, QString *error)
{
    MonitorClient client;
    FileBlock files;
    if (!client.open(host, port, kMonitorLoginTimeoutMs, error) ||
        !FetchFiles(client, kReplyTimeoutMs, QByteArrayLiteral("1024"), &files, error))
        return Resolved::Failed;
    const Names names = NamesFromConfigs(files);
    if (names.resolve(typed, guid, error, kind))
        return Resolved::Ok;
    const QList<Names::Item> any = names.matches(typed);
    if (any.isEmpty())
        return Resolved::Failed;
    *otherKind = any[0].kind;
    return Resolved::OtherKind;
}

int control(const Args &args, const Request &r)
{
    const QString host = ArgText(args.positional[0]);
    const QString typed = ArgText(args.positional[1]);
    QString guid = typed;
    QString error;
    int port = 0, timeoutS = 0;
    if (!intOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !intOption(args, "--timeout", kControlTimeoutS, 1, 3600, &timeoutS, &error))
        return Fail(host, error);
    QString userId;
    if (r.verb == Verb::Disconnect) {
        userId = ArgText(args.positional[2]);
        bool ok = false;
        userId.toUInt(&ok, 10);
        if (!ok)
            return Fail(userId, QStringLiteral("the user's identifier must be a base-10 number"));
    }
    if (!args.has("--key"))
        return Fail(host, QStringLiteral("--key KEY.pem is needed: the private key of the complex's or the group's password"));
    OperatorKey key;
    if (!key.load(ArgText(args.value("--key")), &error))
        return Fail(ArgText(args.value("--key")), error);

    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);
    MonitorLibrary layer;
    RVXCli *raw = nullptr;
    if (!layer.ok() || RVXCliCreate(&raw) != 0)
        return Fail(where, QStringLiteral("the messaging library cannot start"));
    std::unique_ptr<RVXCli, RvxCliDeleter> cli(raw);
    // A name is looked up before the password is asked for: a name of the
    // wrong kind or of nothing is told without a prompt.
    const QString kind = QLatin1String(what(r.target));
    QString name = LooksLikeGuid(typed) ? QString() : typed;
    if (!name.isEmpty()) {
        QString otherKind;
        switch (resolveName(host, port, typed, kind, &guid, &otherKind, &error)) {
        case Resolved::Ok: break;
        case Resolved::OtherKind: return WrongKind(r, host, where, typed, otherKind);
        case Resolved::Failed: return Fail(where, error);
        }
    }
    QByteArray password, cipher;
    if (!ReadPassword(args, QStringLiteral("Password"), &password, &error))
        return Fail(host, error);
    if (!key.encipher(password, &cipher))
        return Fail(ArgText(args.value("--key")), QStringLiteral("the password is too long for the key"));

    const QByteArray hostText = host.toLocal8Bit();
    const int rc = RVXCliOpen(cli.get(), hostText.constData(), port, kMonitorLogin, "", 0, kMonitorLoginTimeoutMs);
    if (rc != 0)
        return Fail(where, QStringLiteral("cannot log in to the Monitor server (error %1)").arg(rc));

    QByteArray data = cipher + "|" + key.exponent + "|";
    data += r.verb == Verb::Disconnect ? userId.toUtf8() + "|" + guid.toUtf8() : guid.toUtf8();

    const bool json = args.has("--json");

    // The supervisor's status before the command: the target's state, and
    // the last control entry, after which the command's own will come.
    SupervisorStatus before;
    SupervisorAnswer supervisor = SupervisorAnswer::NoAnswer;
    if (r.verb != Verb::Disconnect && !args.has("--no-wait"))
        supervisor = AskSupervisor(cli.get(), &before);
    const SupervisorStatus::Child *known = supervisor == SupervisorAnswer::Known ? before.child(guid) : nullptr;
    if (known && !known->kind.isEmpty() && known->kind != kind)
        return WrongKind(r, host, where, typed, known->kind);
    if (known && name.isEmpty())
        name = known->name;
    const QString label = Label(r.target, name, guid);
    auto finish = [&](const Outcome &o) { return report(args, host, where, r, guid, name, o); };

    bool runningBefore = false;
    StatusAnswer reportBefore = StatusAnswer::NoReport;
    // A start of a running target and a stop of a stopped one have nothing
    // to do: done, as systemctl has it, and nothing is sent.
    if (supervisor == SupervisorAnswer::Known) {
        if (!known)
            return Fail(where, QStringLiteral("the service has no %1").arg(label));
        if (r.verb == Verb::Start && known->state == QLatin1String("running"))
            return finish({true, QString(), known->state, label + QStringLiteral(": already running; nothing sent")});
        if (r.verb == Verb::Stop && notRunning(known->state))
            return finish({true, QString(), known->state,
                           label + QStringLiteral(": already stopped%1; nothing sent")
                                       .arg(known->state == QLatin1String("stopped")
                                                ? QString()
                                                : QStringLiteral(" (%1)").arg(known->state))});
    } else if (r.verb != Verb::Disconnect && !args.has("--no-wait")) {
        reportBefore = AskRunning(cli.get(), r.target, guid, &runningBefore);
        if (reportBefore == StatusAnswer::UnknownTarget)
            return Fail(where, QStringLiteral("the service has no %1").arg(label));
        if (reportBefore == StatusAnswer::Known && r.verb == Verb::Start && runningBefore)
            return finish({true, QString(), QStringLiteral("running"), label + QStringLiteral(": already running; nothing sent")});
        if (reportBefore == StatusAnswer::Known && r.verb == Verb::Stop && !runningBefore)
            return finish({true, QString(), QStringLiteral("stopped"), label + QStringLiteral(": already stopped; nothing sent")});
    }

    int code = 0;
    QString text;
    if (!sendCommand(cli.get(), r.command, data, &code, &text))
        return Fail(where, QStringLiteral("%1: %2: no answer").arg(label, QLatin1String(r.command)));
    if (code != 0)
        return finish({false, QString(), QString(),
                       QStringLiteral("%1: %2 refused (%3): %4").arg(label, QLatin1String(r.command)).arg(code).arg(text)});
    if (r.verb == Verb::Disconnect)
        return finish({true, QStringLiteral("done"), QString(),
                       QStringLiteral("user %1: disconnection sent to %2").arg(userId, label)});
    if (args.has("--no-wait"))
        return finish({true, QString(), QString(), label + QStringLiteral(": %1 sent").arg(QLatin1String(r.command))});
    if (supervisor == SupervisorAnswer::Known)
        return finish(watchVerdict(cli.get(), r, guid, label, before.lastControlId(), timeoutS, json));
    if (reportBefore == StatusAnswer::NoReport)
        return finish({true, QString(), QString(),
                       label + QStringLiteral(": %1 sent; the outcome is not watched (the service gives no status "
                                              "report), see its log")
                                   .arg(QLatin1String(r.command))});
    return watch(cli.get(), r, where, guid, label, timeoutS);
}

int serverStart(const Args &a) { return control(a, {ControlTarget::Server, Verb::Start, "START_SERVER"}); }
int serverStop(const Args &a) { return control(a, {ControlTarget::Server, Verb::Stop, "STOP_SERVER"}); }
int serverRestart(const Args &a) { return control(a, {ControlTarget::Server, Verb::Restart, "RESTART_SERVER"}); }
int programStart(const Args &a) { return control(a, {ControlTarget::Program, Verb::Start, "START_SRVPROG"}); }
int programStop(const Args &a) { return control(a, {ControlTarget::Program, Verb::Stop, "STOP_SRVPROG"}); }
int programRestart(const Args &a) { return control(a, {ControlTarget::Program, Verb::Restart, "RESTART_SRVPROG"}); }
int userDisconnect(const Args &a) { return control(a, {ControlTarget::Server, Verb::Disconnect, "DISCONNECT_USER"}); }

const char kPasswordHelp[] =
    "KEY.pem is the private key whose public text the configuration stores with\n"
    "the complex's or the group's password (trkctl config passwd). The password\n"
    "comes from --password-file FILE (its first line), the environment variable\n"
    "TRKCTL_PASSWORD, or a prompt without echo; never from the command line.\n"
    "--port defaults to 9991.\n";
const char kWaitHelp[] =
    "The service answers before it acts; trkctl then reads the command's verdict\n"
    "from the service's supervisor's status (TRKSVC_STATUS) and waits for its\n"
    "effect (at most --timeout seconds, default 60), with one progress line when\n"
    "that takes a while. A refusal ends it at once with exit status 1, e.g.\n"
    "\"refused: wrong password\". A service without that status is watched\n"
    "through GET_STATUS; without either the command is sent, not watched.\n"
    "A start of a running target, or a stop of a stopped one, sends nothing and\n"
    "exits 0 (\"already running\", \"already stopped\"). Results name the target\n"
    "as typed, with its GUID; a server named to a program command (or the other\n"
    "way round) is refused with the command that fits.\n"
    "--no-wait returns at once; --json prints the outcome as one JSON document\n"
    "(docs/trkctl-json.md).\n";

std::vector<std::string> controlOptions() { return {"--key", "--password-file", "--port", "--timeout"}; }

}  // namespace

const CommandGroup &ServerControlCommands()
{
    static const std::string details = std::string(kPasswordHelp) + kWaitHelp;
    static const CommandGroup group{
        "server",
        "start, stop and restart a server of a running service",
        {
            {"start", "HOST SERVER --key KEY.pem", "start a server (SERVER: its name or GUID)", details.c_str(),
             controlOptions(), 2, 2, &serverStart, {"--no-wait", "--json"}},
            {"stop", "HOST SERVER --key KEY.pem", "stop a server through its stop event", details.c_str(),
             controlOptions(), 2, 2, &serverStop, {"--no-wait", "--json"}},
            {"restart", "HOST SERVER --key KEY.pem", "stop a server and start it again", details.c_str(),
             controlOptions(), 2, 2, &serverRestart, {"--no-wait", "--json"}},
        },
    };
    return group;
}

const CommandGroup &ProgramControlCommands()
{
    static const std::string details = std::string(kPasswordHelp) + kWaitHelp;
    static const CommandGroup group{
        "program",
        "start, stop and restart a server program of a running service",
        {
            {"start", "HOST PROGRAM --key KEY.pem", "start a server program (PROGRAM: its name or GUID)", details.c_str(),
             controlOptions(), 2, 2, &programStart, {"--no-wait", "--json"}},
            {"stop", "HOST PROGRAM --key KEY.pem", "stop a server program", details.c_str(), controlOptions(), 2, 2,
             &programStop, {"--no-wait", "--json"}},
            {"restart", "HOST PROGRAM --key KEY.pem", "stop a server program and start it again", details.c_str(),
             controlOptions(), 2, 2, &programRestart, {"--no-wait", "--json"}},
        },
    };
    return group;
}

const CommandGroup &UserControlCommands()
{
    static const std::string details = std::string(kPasswordHelp) +
                                       "The service answers with the outcome: 0 when the request went to the\n"
                                       "server through its link, an error when it did not (no link, wrong password).\n";
    static const CommandGroup group{
        "user",
        "users of the servers of a running service",
        {
            {"disconnect", "HOST SERVER ID --key KEY.pem", "disconnect user ID (base 10) from a server",
             details.c_str(), {"--key", "--password-file", "--port"}, 3, 3, &userDisconnect, {"--json"}},
        },
    };
    return group;
}

}  // namespace trkctl
