// trkctl logs: the log files of a computer's servers, the tail of one, and
// following it.

#include <QJsonArray>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "Command.h"
#include "ComputerView.h"
#include "OperatorOutput.h"
#include "ReplyExplain.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

constexpr int kDefaultTimeoutS = 10;
constexpr int kFollowPollMs = 500;

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int)
{
    g_interrupted = 1;
}

QString ServerName(const Names &names, const QString &guid)
{
    const QString name = names.byGuid.value(guid.toLower()).name;
    return name.isEmpty() ? guid : name;
}

void Emit(const QString &text, bool json, const LogData &d)
{
    if (json) {
        PrintJson(QJsonObject{{"pair", d.pair}, {"size", double(d.size)}, {"kind", d.kind}, {"text", text}});
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int logs(const Args &args)
{
    const QString host = ArgText(args.positional[0]);
    QString error;
    int port = 0, timeoutS = 0, limit = 0;
    if (!IntOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !IntOption(args, "--timeout", kDefaultTimeoutS, 1, 600, &timeoutS, &error) ||
        !IntOption(args, "--limit", 64, 1, 16384, &limit, &error))
        return Fail(host, error);
    const int timeoutMs = timeoutS * 1000;
    const bool json = args.has("--json");
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);

    MonitorLibrary library;
    MonitorClient client;
    if (!library.ok() || !client.open(host, port, timeoutMs, &error))
        return Fail(where, library.ok() ? error : QStringLiteral("the messaging library cannot start"));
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
    Emit(data.text + (data.text.isEmpty() ? "" : "\n"), json, data);
    if (!args.has("-f") && !args.has("--follow"))
        return kExitOk;

    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    qint64 seen = data.size;
    while (!g_interrupted) {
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
        {{"", "HOST [SERVER [FILE]] [-f] [--json]", "list log files, print the tail of one, follow it with -f",
          "HOST: every server's log files; SERVER (a name or a GUID, letter case\n"
          "ignored): that server's; FILE: the tail of that file (at most --limit KiB),\n"
          "and with -f (--follow) what is appended to it, until interrupted.\n"
          "Options:\n"
          "  --json             JSON documents (see docs/trkctl-json.md); with -f one more per batch of new text\n"
          "  --limit KIB        the most read at once (default 64)\n"
          "  --port N           Monitor port (default 9991)\n"
          "  --timeout SECONDS  bound of each request (default 10)\n",
          {"--limit", "--port", "--timeout"}, 1, 3, &logs, {"--json", "-f", "--follow"}}}};
    return group;
}

}  // namespace trkctl
