// trkctl logs: the log files of a computer's servers, the tail of one, and
// following it.

#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Command.h"
#include "ComputerView.h"
#include "OperatorOutput.h"
#include "ReplyExplain.h"
#include "StopSignal.h"
#include "TerminalText.h"
#include "ToolSupport.h"
#include <unistd.h>

namespace trkctl {
namespace {

constexpr int kLogsTimeoutS = 10;
constexpr int kFollowPollMs = 500;

QString ServerName(const Names &names, const QString &guid)
{
    const QString name = names.byGuid.value(guid.toLower()).name;
    return name.isEmpty() ? guid : name;
}

constexpr char kServiceLogCommand[] = "TRKSVC_SERVICE_LOG";
constexpr int kServiceLogChunk = 256 * 1024;

// One compact document a line, so that a follower's output can be read line
// by line while it grows.
void PrintLine(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void WriteText(const QString &text)
{
    // Another computer's text on this terminal: its control sequences shown, not run.
    static const bool terminal = isatty(1) == 1;
    const QByteArray bytes = (terminal ? VisibleControls(text) : text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Emit(const QString &text, bool json, const LogData &d)
{
    if (json)
        PrintLine(QJsonObject{{"pair", d.pair}, {"size", double(d.size)}, {"kind", d.kind}, {"text", text}});
    else
        WriteText(text);
}

// The last `lines` lines of `text` (all of it for 0).
QString LastLines(const QString &text, int lines)
{
    if (lines <= 0)
        return text;
    // From the end, skipping the text's own last line feed.
    int at = text.endsWith(QLatin1Char('\n')) ? text.size() - 1 : text.size();
    for (int n = 0; n < lines; ++n) {
        if (at <= 0)
            return text;
        at = text.lastIndexOf(QLatin1Char('\n'), at - 1);
        if (at < 0)
            return text;
    }
    return text.mid(at + 1);
}

// The service's own log through its command of our own: no server needed.
int ServiceLog(MonitorClient &client, const QString &host, const QString &where, int timeoutMs, int lines,
               bool json, bool follow)
{
    qint64 next = -1;
    bool first = true;
    CatchStopSignals();
    while (!StopSignalled()) {
        const QByteArray arg = QByteArray::number(next) + '|' + QByteArray::number(kServiceLogChunk);
        MonitorReply reply;
        QString error;
        if (!client.call(kServiceLogCommand, &arg, timeoutMs, &reply, &error))
            return Fail(where, error);
        if (reply.code != 0) {
            return Fail(where, QStringLiteral("the service does not offer its own log (%1: %2); with a server "
                                              "configured: trkctl logs %3 SERVER TrkService.log")
                                   .arg(QLatin1String(kServiceLogCommand), reply.text, host));
        }
        const QJsonObject doc = QJsonDocument::fromJson(reply.data).object();
        if (doc.value("version").toInt() != 1 || !doc.contains("text"))
            return Fail(where, QStringLiteral("%1: not a log document").arg(QLatin1String(kServiceLogCommand)));
        QString text = doc.value("text").toString();
        if (first)
            text = LastLines(text, lines);
        const qint64 got = qint64(doc.value("next").toDouble(-1));
        if (!text.isEmpty()) {
            if (json) {
                PrintLine(QJsonObject{{"host", host}, {"file", doc.value("file")}, {"size", doc.value("size")},
                                      {"reset", doc.value("reset")}, {"text", text}});
            } else {
                WriteText(text);
            }
        }
        first = false;
        if (got >= 0)
            next = got;
        // A long way behind: read on at once; otherwise wait for more.
        const bool behind = got >= 0 && got < qint64(doc.value("size").toDouble());
        if (behind)
            continue;
        if (!follow)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kFollowPollMs));
    }
    return kExitOk;
}

int logs(const Args &args)
{
    const QString host = ArgText(args.positional[0]);
    QString error;
    int port = 0, timeoutS = 0, limit = 0, lines = 0;
    if (!IntOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !IntOption(args, "--timeout", kLogsTimeoutS, 1, 600, &timeoutS, &error) ||
        !IntOption(args, "--limit", 64, 1, 16384, &limit, &error) ||
        !IntOption(args, args.has("-n") ? "-n" : "--lines", 0, 0, 1000000, &lines, &error))
        return Fail(host, error);
    const bool follow = args.has("-f") || args.has("--follow");
    const int timeoutMs = timeoutS * 1000;
    const bool json = args.has("--json");
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);

    MonitorLibrary library;
    MonitorClient client;
    if (!library.ok() || !client.open(host, port, timeoutMs, &error))
        return Fail(where, library.ok() ? error : QStringLiteral("the messaging library cannot start"));
    if (args.has("--service")) {
        if (args.positional.size() > 1)
            return Fail(host, QStringLiteral("--service reads the service's own log: no SERVER or FILE"));
        return ServiceLog(client, host, where, timeoutMs, lines, json, follow);
    }
    FileBlock files;
    if (!FetchFiles(client, timeoutMs, QByteArray::number(limit), &files, &error))
        return Fail(where, error);
    const Names names = NamesFromConfigs(files);

    QString guid;
    if (args.positional.size() >= 2 && !names.resolve(ArgText(args.positional[1]), &guid, &error))
        return Fail(where, error);
    std::vector<FileBlock::Log> chosen;
    for (const FileBlock::Log &l : files.logs)
        if (guid.isEmpty() || l.guid.compare(guid, Qt::CaseInsensitive) == 0)
            chosen.push_back(l);

    if (args.positional.size() < 3) {
        if (json) {
            QJsonArray list;
            for (const FileBlock::Log &l : chosen)
                list.append(QJsonObject{{"guid", l.guid}, {"server", ServerName(names, l.guid)}, {"file", l.name}});
            PrintJson(QJsonObject{{"host", host}, {"service", files.service}, {"logs", list}});
        } else {
            for (const FileBlock::Log &l : chosen)
                Say(ServerName(names, l.guid).leftJustified(20) + ' ' + l.name);
        }
        return kExitOk;
    }

    const QString file = ArgText(args.positional[2]);
    const QByteArray pair = (guid + '#' + file).toUtf8();
    MonitorReply reply;
    if (!client.call("GET_LOG_DATA", &pair, timeoutMs, &reply, &error))
        return Fail(where, error);
    if (reply.code != 0)
        return Fail(where, QStringLiteral("%1 of %2: %3").arg(file, ServerName(names, guid), WithGloss(reply.text)));
    LogData data;
    if (!ParseLogData(QString::fromUtf8(reply.data), &data, &error))
        return Fail(where, error);
    // The tail comes without its last line feed.
    Emit(LastLines(data.text + (data.text.isEmpty() ? "" : "\n"), lines), json, data);
    if (!follow)
        return kExitOk;

    CatchStopSignals();
    qint64 seen = data.size;
    while (!StopSignalled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFollowPollMs));
        const QByteArray arg = pair + '|' + QByteArray::number(seen) + '|' + QByteArray::number(seen);
        if (!client.call("LOG_REQUEST_UPDATE", &arg, timeoutMs, &reply, &error))
            return Fail(where, error);
        if (reply.code != 0)
            return Fail(where, WithGloss(reply.text));
        if (!ParseLogData(QString::fromUtf8(reply.data), &data, &error))
            return Fail(where, error);
        if (data.kind == 3)
            continue;
        if (data.kind == 0) {
            // The file was cut or replaced: its tail again, without a lost line feed.
            data.text += '\n';
        }
        seen = data.size;
        Emit(data.text, json, data);
    }
    return kExitOk;
}

}  // namespace

const CommandGroup &LogsCommands()
{
    static const CommandGroup group{
        "logs", "the log files of a computer's servers",
        {{"", "HOST [SERVER [FILE]] [--service] [-n LINES] [-f] [--json]",
          "list log files, print the tail of one, follow it with -f",
          "HOST: every server's log files; SERVER (a name or a GUID, letter case\n"
          "ignored): that server's; FILE: the tail of that file (at most --limit KiB),\n"
          "and with -f (--follow) what is appended to it, until interrupted.\n"
          "--service: the service's own log, also with no server configured.\n"
          "On a terminal, control characters of the text are shown as \\xNN.\n"
          "Options:\n"
          "  --service          the service's own log (TrkService.log) instead of a server's\n"
          "  -n, --lines N      only the last N lines of the tail\n"
          "  --json             JSON documents (see docs/trkctl-json.md), one compact document a\n"
          "                     line; with -f one more per batch of new text\n"
          "  --limit KIB        the most read at once (default 64)\n"
          "  --port N           Monitor port (default 9991)\n"
          "  --timeout SECONDS  bound of each request (default 10)\n",
          {"--limit", "--port", "--timeout", "--lines", "-n"}, 1, 3, &logs,
          {"--json", "-f", "--follow", "--service"}}}};
    return group;
}

}  // namespace trkctl
