// trkctl config pack | unpack | check

#include <QFileInfo>
#include <QTemporaryDir>

#include "Command.h"
#include "ConfigCheck.h"
#include "ToolSupport.h"
#include "core/IniFile.h"
#include "core/Repository.h"

namespace trkctl {
namespace {

int pack(const Args &args)
{
    const QString in = ArgText(args.positional[0]);
    const QString out = ArgText(args.positional[1]);
    QByteArray plain, packed;
    QString error;
    if (!ReadWholeFile(in, kMaxInputSize, &plain, &error))
        return Fail(in, error);
    if (plain.startsWith(repo::kPackedMark))
        return Fail(in, QStringLiteral("already packed (it begins with \"%1\")").arg(repo::kPackedMark));
    {
        CReadINI ini(in);
        QString guid;
        ini.GetPrivateProfileString_(QStringLiteral("System"), QStringLiteral("GUID"), QString(), guid);
        if (guid.isEmpty())
            return Fail(in, QStringLiteral("no [System] GUID: the service would refuse this settings file"));
    }
    if (!PackConfigureData(plain, &packed))
        return Fail(in, QStringLiteral("could not be packed"));
    if (!WriteWholeFile(out, packed, &error))
        return Fail(out, error);
    Say(QStringLiteral("%1: packed %2 bytes into %3 bytes").arg(out).arg(plain.size()).arg(packed.size()));
    return kExitOk;
}

int unpack(const Args &args)
{
    const QString in = ArgText(args.positional[0]);
    const QString out = ArgText(args.positional[1]);
    QByteArray packed, plain;
    QString error;
    if (!ReadWholeFile(in, kMaxInputSize, &packed, &error))
        return Fail(in, error);
    if (!packed.startsWith(repo::kPackedMark))
        return Fail(in, QStringLiteral("not a packed configuration (no \"%1\" mark)").arg(repo::kPackedMark));
    if (!UnpackConfigureData(packed, &plain))
        return Fail(in, QStringLiteral("damaged packed data"));
    if (!WriteWholeFile(out, plain, &error))
        return Fail(out, error);
    Say(QStringLiteral("%1: unpacked %2 bytes").arg(out).arg(plain.size()));
    return kExitOk;
}

int check(const Args &args)
{
    CheckOptions options;
    options.file = ArgText(args.positional[0]);
    options.computer = ArgText(args.value("--computer"));
    options.serviceDir = ArgText(args.value("--dir"));
    return CheckConfiguration(options);
}

}  // namespace

const CommandGroup &ConfigCommands()
{
    static const CommandGroup group{
        "config",
        "settings files and packed configuration files",
        {
            {"pack", "SETTINGS.ini OUT", "pack a settings file into a configuration file (\"#LZ2\" form)",
             "\nThe settings file must carry [System] GUID, as the service refuses one\n"
             "without it. OUT is replaced whole or not at all.\n",
             {}, 2, 2, &pack},
            {"unpack", "PACKED OUT", "unpack a configuration file into its settings file",
             "\nPACKED must begin with the \"#LZ2\" mark. OUT is replaced whole or not at all.\n", {}, 2, 2,
             &unpack},
            {"check", "FILE [--computer NAME] [--dir DIR]",
             "load a settings or packed file as the service would and report",
             "\nLoads FILE (packed or plain) exactly as the service loads a repository\n"
             "entry and prints its groups, nodes, servers and programs, which of them\n"
             "this computer runs with their start commands, and every line the loader\n"
             "would write to the service log.\n\n"
             "Options:\n"
             "  --computer NAME  take NAME as this computer's host name (default: the\n"
             "                   local host name, as the service takes it)\n"
             "  --dir DIR        the service directory used in server start commands\n"
             "                   (default: the directory holding FILE)\n\n"
             "Exit status: 0 when the file loads cleanly; 1 when the service would refuse\n"
             "the file or skip a server or program for an error; 2 on a wrong command line.\n",
             {"--computer", "--dir"}, 1, 1, &check},
        }};
    return group;
}

}  // namespace trkctl
