// trkctl files: saves what a service's FILE_REQUEST returns.

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include "Command.h"
#include "ComputerView.h"
#include "OperatorOutput.h"
#include "ToolSupport.h"
#include "core/FileModes.h"

namespace trkctl {
namespace {

constexpr int kFilesTimeoutS = 10;

const char kVersionsFile[] = "versions.txt";

// The file names of the configurations in DIR: as each names itself; numbered
// when it does not, when two give the same name or when it would take the
// name of trkctl's own versions file.
QStringList fileNames(const FileBlock &block)
{
    QStringList used = {QString::fromLatin1(kVersionsFile)};
    QStringList names;
    for (size_t i = 0; i < block.configs.size(); ++i) {
        QString name = ConfigFileName(block.configs[i]);
        for (int n = 0; name.isEmpty() || used.contains(name, Qt::CaseInsensitive); ++n)
            name = n == 0 ? QStringLiteral("config-%1.cfg").arg(i + 1) : QStringLiteral("config-%1-%2.cfg").arg(i + 1).arg(n);
        used << name;
        names << name;
    }
    return names;
}

int files(const Args &args)
{
    const QString host = ArgText(args.positional[0]);
    QString error;
    int port = 0, timeoutS = 0;
    if (!IntOption(args, "--port", kMonitorPort, 1, 65535, &port, &error) ||
        !IntOption(args, "--timeout", kFilesTimeoutS, 1, 600, &timeoutS, &error))
        return Fail(host, error);
    const QString out = ArgText(args.value("--out"));
    // The configurations carry their passwords (Param_1): a directory made
    // here is the owner's only.
    if (!MakeServiceDir(out))
        return Fail(out, QStringLiteral("cannot be made"));
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);
    const Existing existing = args.has("--force") ? Existing::Replace : Existing::Keep;

    MonitorLibrary library;
    MonitorClient client;
    if (!library.ok() || !client.open(host, port, timeoutS * 1000, &error))
        return Fail(where, library.ok() ? error : QStringLiteral("the messaging library cannot start"));
    FileBlock block;
    if (!FetchFiles(client, timeoutS * 1000, QByteArray(), &block, &error))
        return Fail(where, error);

    const QStringList names = fileNames(block);
    const QString versionPath = QDir(out).filePath(QString::fromLatin1(kVersionsFile));
    // Nothing is written when one of the files would replace one already there.
    if (existing == Existing::Keep) {
        QStringList taken;
        for (const QString &path : QStringList(versionPath) + names) {
            const QString full = path == versionPath ? path : QDir(out).filePath(path);
            if (QFileInfo(full).exists() || QFileInfo(full).isSymLink())
                taken << full;
        }
        if (!taken.isEmpty())
            return Fail(out, QStringLiteral("holds %1 already; nothing written (add --force to replace)")
                                 .arg(taken.join(QStringLiteral(", "))));
    }

    QJsonArray configs;
    int failed = 0;
    for (size_t i = 0; i < block.configs.size(); ++i) {
        const FileBlock::Config &c = block.configs[i];
        const QString path = QDir(out).filePath(names[int(i)]);
        QJsonObject o{{"index", int(i + 1)}, {"size", double(c.size)}};
        if (c.size < 0) {
            o["unreadable"] = c.name;
            ++failed;
        } else {
            if (!WritePrivateFile(path, c.bytes, existing, &error))
                return Fail(path, error);
            o["file"] = path;
        }
        configs.append(o);
        if (!args.has("--json"))
            Say(c.size < 0 ? QStringLiteral("unreadable on the service: %1").arg(c.name)
                           : QStringLiteral("%1 (%2 bytes)").arg(path).arg(c.size));
    }
    const Names serverNames = NamesFromConfigs(block);
    QString versionsText;
    QJsonArray versions;
    for (auto it = block.versions.constBegin(); it != block.versions.constEnd(); ++it) {
        const QString name = serverNames.byGuid.value(it.key()).name;
        versionsText += it.key() + '=' + it.value().join(':') + (name.isEmpty() ? "" : "  " + name) + '\n';
        versions.append(QJsonObject{{"guid", it.key()}, {"name", name}, {"versions", QJsonArray::fromStringList(it.value())}});
    }
    if (!WritePrivateFile(versionPath, versionsText.toUtf8(), existing, &error))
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
        {{"", "HOST --out DIR [--force] [--json]", "save the configuration files and server versions of HOST",
          "Saves each configuration file the service has loaded in DIR under the name\n"
          "its [Common] File gives, as stored: packed \"#LZ2\" (trkctl config unpack\n"
          "reads them); and the four version texts of every server in DIR/versions.txt.\n"
          "A configuration without a usable name, or named as another or as\n"
          "versions.txt, is saved as config-N.cfg. The files are 0600 (they carry the\n"
          "passwords of the configuration) and DIR, when made here, 0700. Nothing is\n"
          "written when a file of the same name is in DIR, unless --force is given;\n"
          "a symbolic link in DIR is replaced, never written through. Exits with 1\n"
          "when the service could not read one of its files.\n"
          "Options:\n"
          "  --out DIR          where to save (needed)\n"
          "  --force            replace files of the same names\n"
          "  --json             a JSON document of what was saved (see docs/trkctl-json.md)\n"
          "  --port N           Monitor port (default 9991)\n"
          "  --timeout SECONDS  bound of the request (default 10)\n",
          {"--out", "--port", "--timeout"}, 1, 1, &files, {"--json", "--force"}}}};
    return group;
}

}  // namespace trkctl
