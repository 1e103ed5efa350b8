// trkctl files: saves what a service's FILE_REQUEST returns.

#include <QDir>
#include <QJsonArray>

#include "Command.h"
#include "ComputerView.h"
#include "OperatorOutput.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

constexpr int kDefaultTimeoutS = 10;

int files(const Args &args)
{
    const QString host = ArgText(args.positional[0]);
    QString error;
    int port = 0, timeoutS = 0;
    if (!IntOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !IntOption(args, "--timeout", kDefaultTimeoutS, 1, 600, &timeoutS, &error))
        return Fail(host, error);
    if (!args.has("--out"))
        return Fail(host, QStringLiteral("--out DIR is needed"));
    const QString out = ArgText(args.value("--out"));
    if (!QDir().mkpath(out))
        return Fail(out, QStringLiteral("cannot be made"));
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);

    MonitorLibrary library;
    MonitorClient client;
    if (!library.ok() || !client.open(host, port, timeoutS * 1000, &error))
        return Fail(where, library.ok() ? error : QStringLiteral("the messaging library cannot start"));
    FileBlock block;
    if (!FetchFiles(client, timeoutS * 1000, QByteArray(), &block, &error))
        return Fail(where, error);

    QJsonArray configs;
    QStringList used;
    int failed = 0;
    for (size_t i = 0; i < block.configs.size(); ++i) {
        const FileBlock::Config &c = block.configs[i];
        // Named as the configuration names itself; numbered when it does not,
        // or when two give the same name.
        QString name = ConfigFileName(c);
        if (name.isEmpty() || used.contains(name))
            name = QStringLiteral("config-%1.cfg").arg(i + 1);
        used << name;
        QJsonObject o{{"index", int(i + 1)}, {"size", double(c.size)}};
        if (c.size < 0) {
            o["unreadable"] = c.name;
            ++failed;
        } else {
            const QString path = QDir(out).filePath(name);
            if (!WriteWholeFile(path, c.bytes, &error))
                return Fail(path, error);
            o["file"] = path;
        }
        configs.append(o);
        if (!args.has("--json"))
            Say(c.size < 0 ? QStringLiteral("unreadable on the service: %1").arg(c.name)
                           : QStringLiteral("%1 (%2 bytes)").arg(QDir(out).filePath(name)).arg(c.size));
    }
    const Names names = NamesFromConfigs(block);
    QString versionsText;
    QJsonArray versions;
    for (auto it = block.versions.constBegin(); it != block.versions.constEnd(); ++it) {
        const QString name = names.byGuid.value(it.key()).name;
        versionsText += it.key() + '=' + it.value().join(':') + (name.isEmpty() ? "" : "  " + name) + '\n';
        versions.append(QJsonObject{{"guid", it.key()}, {"name", name}, {"versions", QJsonArray::fromStringList(it.value())}});
    }
    const QString versionPath = QDir(out).filePath(QStringLiteral("versions.txt"));
    if (!WriteWholeFile(versionPath, versionsText.toUtf8(), &error))
        return Fail(versionPath, error);
    if (args.has("--json"))
        PrintJson(QJsonObject{{"host", host}, {"service", block.service}, {"configs", configs},
                              {"versions", versions}, {"versions_file", versionPath}});
    else
        Say(QStringLiteral("%1 (%2 servers)").arg(versionPath).arg(block.versions.size()));
    return failed ? kExitFailure : kExitOk;
}

}  // namespace

const CommandGroup &FilesCommands()
{
    static const CommandGroup group{
        "files", "the configuration files and version texts a service holds",
        {{"", "HOST --out DIR [--json]", "save the configuration files and server versions of HOST",
          "Saves each configuration file the service has loaded in DIR under the name\n"
          "its [Common] File gives (config-N.cfg when none), as stored: packed\n"
          "\"#LZ2\" (trkctl config unpack reads them); and the four\n"
          "version texts of every server in DIR/versions.txt. Exits with 1 when the\n"
          "service could not read one of its files.\n"
          "Options:\n"
          "  --json             a JSON document of what was saved (see docs/trkctl-json.md)\n"
          "  --port N           Monitor port (default 9991)\n"
          "  --timeout SECONDS  bound of the request (default 10)\n",
          {"--out", "--port", "--timeout"}, 1, 1, &files, {"--json"}}}};
    return group;
}

}  // namespace trkctl
