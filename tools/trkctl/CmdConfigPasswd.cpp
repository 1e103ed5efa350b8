// trkctl config passwd: sets the complex's or a group's password in a
// settings file (Param_1: the password enciphered with the operator's private
// key; Param_2: the key's public modulus).

#include <QStringList>

#include "Command.h"
#include "OperatorKey.h"
#include "PasswordInput.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

const char kSystemSection[] = "System";
const char kGroupGuidKey[] = "GUID";

QString sectionName(const QString &line)
{
    const QString t = line.trimmed();
    return (t.startsWith('[') && t.endsWith(']')) ? t.mid(1, t.size() - 2).trimmed() : QString();
}

QString keyOf(const QString &line)
{
    const int eq = line.indexOf('=');
    return eq < 0 ? QString() : line.left(eq).trimmed();
}

// Line ranges [begin, end) of every section, in file order.
struct Section {
    QString name;
    int begin;   // the header line
    int end;
};

QList<Section> sectionsOf(const QStringList &lines)
{
    QList<Section> out;
    for (int i = 0; i < lines.size(); ++i) {
        const QString name = sectionName(lines[i]);
        if (name.isEmpty())
            continue;
        if (!out.isEmpty())
            out.last().end = i;
        out.append({name, i, int(lines.size())});
    }
    return out;
}

// Sets `key` in the section, replacing its line or adding one after the
// section's last key; every other line stays as it was.
void setKey(QStringList &lines, const Section &s, const QString &key, const QString &value)
{
    int last = s.begin;
    for (int i = s.begin + 1; i < s.end; ++i) {
        if (keyOf(lines[i]).compare(key, Qt::CaseInsensitive) == 0) {
            lines[i] = key + "=" + value;
            return;
        }
        if (!lines[i].trimmed().isEmpty())
            last = i;
    }
    lines.insert(last + 1, key + "=" + value);
}

int passwd(const Args &args)
{
    const QString path = ArgText(args.positional[0]);
    QString error;
    if (!args.has("--key"))
        return Fail(path, QStringLiteral("--key KEY.pem is needed"));
    OperatorKey key;
    if (!key.load(ArgText(args.value("--key")), &error))
        return Fail(ArgText(args.value("--key")), error);
    QByteArray data;
    if (!ReadWholeFile(path, kMaxInputSize, &data, &error))
        return Fail(path, error);
    if (data.startsWith("#LZ2"))
        return Fail(path, QStringLiteral("is packed; set the password in the settings file, then pack it"));

    const bool crlf = data.contains("\r\n");
    QStringList lines = QString::fromUtf8(data).split(crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"));
    const QList<Section> sections = sectionsOf(lines);
    int target = -1;
    const QString group = ArgText(args.value("--group"));
    for (int n = 0; n < sections.size(); ++n) {
        const Section &s = sections[n];
        if (!args.has("--group")) {
            if (s.name.compare(kSystemSection, Qt::CaseInsensitive) == 0)
                target = n;
            continue;
        }
        if (!s.name.startsWith(QStringLiteral("Group_"), Qt::CaseInsensitive))
            continue;
        for (int i = s.begin + 1; i < s.end; ++i)
            if (keyOf(lines[i]).compare(kGroupGuidKey, Qt::CaseInsensitive) == 0 &&
                lines[i].mid(lines[i].indexOf('=') + 1).trimmed().compare(group, Qt::CaseInsensitive) == 0)
                target = n;
    }
    if (target < 0)
        return Fail(path, args.has("--group") ? QStringLiteral("no group section with GUID %1").arg(group)
                                              : QStringLiteral("no [System] section"));

    QByteArray password, cipher;
    if (!ReadPassword(args, QStringLiteral("New password"), &password, &error))
        return Fail(path, error);
    if (!key.encipher(password, &cipher))
        return Fail(ArgText(args.value("--key")), QStringLiteral("the password is too long for the key"));
    // A line added inside the section moves only the sections after it.
    setKey(lines, sections[target], QStringLiteral("Param_1"), QString::fromLatin1(cipher));
    setKey(lines, sectionsOf(lines)[target], QStringLiteral("Param_2"), QString::fromLatin1(key.modulus));
    if (!WriteWholeFile(path, lines.join(crlf ? QStringLiteral("\r\n") : QStringLiteral("\n")).toUtf8(), &error))
        return Fail(path, error);
    WarnIfReadableByOthers(path, QStringLiteral("Param_1, which anyone who reads it can replay (docs/security.md)"));
    Say(QStringLiteral("%1: password of %2 set; commands use the key text %3")
            .arg(path, args.has("--group") ? QStringLiteral("group ") + group : QStringLiteral("the complex"),
                 QString::fromLatin1(key.exponent)));
    return kExitOk;
}

}  // namespace

const CommandGroup &ConfigPasswdCommands()
{
    static const CommandGroup group{
        "config",
        "",
        {
            {"passwd", "SETTINGS.ini --key KEY.pem [--group GUID]",
             "set the complex's (or a group's) control password in a settings file",
             "Writes Param_1 (the password enciphered with the private key KEY.pem) and\n"
             "Param_2 (the key's public text) into [System], or into the group section\n"
             "whose GUID is given. Servers and programs of the configuration are then\n"
             "controlled with that key and password (trkctl server/program/user).\n"
             "The password comes from --password-file FILE, TRKCTL_PASSWORD or a prompt.\n"
             "Anyone who can read the settings file can replay Param_1: see\n"
             "docs/security.md.\n",
             {"--key", "--group", "--password-file"}, 1, 1, &passwd},
        },
    };
    return group;
}

}  // namespace trkctl
