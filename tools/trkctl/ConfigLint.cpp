#include "ConfigLint.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include "ToolSupport.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "udp/ConfigCommands.h"

namespace trkctl {
namespace {

// A settings section family and the key counting it.
struct Family {
    const char *prefix;
    const char *countSection;
    const char *countKey;
};

const Family kFamilies[] = {
    {"Service_", "Common", "ServiceNum"},
    {"Group_", "System", "GroupNum"},
    {"Server_", "System", "SrvNum"},
    {"Program_", "System", "ProgNum"},
};

int sectionsOf(const QStringList &sections, const QString &prefix)
{
    int n = 0;
    for (const QString &s : sections) {
        bool numeric = false;
        if (s.startsWith(prefix) && s.mid(prefix.size()).toInt(&numeric) > 0 && numeric)
            ++n;
    }
    return n;
}

QString text(CReadINI &ini, const QString &section, const char *key)
{
    QString out;
    ini.GetPrivateProfileString_(section, key, QString(), out);
    return out;
}

void error(LintResult *r, const QString &line)
{
    Say("  ERROR: " + line);
    ++r->errors;
}

void warning(LintResult *r, const QString &line)
{
    Say("  WARNING: " + line);
    ++r->warnings;
}

}  // namespace

bool WellFormedGuid(const QString &guid, QString *why)
{
    if (guid.toLocal8Bit().size() >= model::kGuidSize) {
        *why = QStringLiteral("longer than %1 bytes").arg(model::kGuidSize - 1);
        return false;
    }
    // Replies of the exchange separate fields with "|" and "~|~".
    static const QRegularExpression allowed(QStringLiteral("^[{]?[A-Za-z0-9_.:-]+[}]?$"));
    if (!allowed.match(guid).hasMatch()) {
        *why = QStringLiteral("only letters, digits and - _ . : are allowed (optionally in braces)");
        return false;
    }
    return true;
}

bool ExecutableImage(const QString &path, QString *why)
{
    QString file = path;
    if (!path.contains('/')) {
        file = QStandardPaths::findExecutable(path);
        if (file.isEmpty()) {
            *why = QStringLiteral("not found in PATH");
            return false;
        }
    }
    const QFileInfo info(file);
    if (!info.exists()) {
        *why = QStringLiteral("no such file");
        return false;
    }
    if (!info.isFile()) {
        *why = QStringLiteral("not a regular file");
        return false;
    }
    if (!info.isExecutable()) {
        *why = QStringLiteral("not executable (chmod +x)");
        return false;
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot be read: %1").arg(f.errorString());
        return false;
    }
    const QByteArray head = f.read(4);
    if (head != QByteArray("\x7f" "ELF", 4) && !head.startsWith("#!")) {
        *why = QStringLiteral("neither an ELF program nor a \"#!\" script");
        return false;
    }
    return true;
}

LintResult LintSettings(const QString &settingsPath, const QString &computer, bool startPrograms)
{
    LintResult r;
    CReadINI ini(settingsPath);
    const QStringList sections = ini.sections();
    Say(QStringLiteral("File checks:"));

    const QString file = text(ini, "Common", "File");
    if (file.isEmpty())
        error(&r, QStringLiteral("no \"File\" in [Common]: the service refuses the upload"));
    else if (!UsableConfigFileName(file))
        error(&r, QStringLiteral("File=%1: the service refuses it (a plain file name under %2 bytes, not the "
                                 "index or the log)")
                      .arg(file)
                      .arg(model::kSrvFileSize));

    for (const Family &f : kFamilies) {
        const int present = sectionsOf(sections, QString::fromLatin1(f.prefix));
        const int counted = ini.GetPrivateProfileInt_(f.countSection, f.countKey, 0);
        if (present != counted)
            warning(&r, QStringLiteral("%1=%2 but the file has %3 [%4N] section(s): the service reads sections "
                                       "1..%2 only")
                            .arg(f.countKey)
                            .arg(counted)
                            .arg(present)
                            .arg(f.prefix));
    }

    // Every GUID the service keeps: the configuration's and each record's.
    QStringList guidSections = {QStringLiteral("System")};
    for (const QString &s : sections)
        for (const Family &f : kFamilies)
            if (s.startsWith(QString::fromLatin1(f.prefix)))
                guidSections << s;
    for (const QString &s : guidSections) {
        const QString guid = text(ini, s, "GUID");
        QString why;
        if (!guid.isEmpty() && !WellFormedGuid(guid, &why))
            error(&r, QStringLiteral("[%1] GUID=%2 is malformed: %3").arg(s, guid, why));
    }

    if (!startPrograms) {
        Say(QStringLiteral("  (start programs not checked: they are on the other computer)"));
        return r;
    }
    // Nodes of this computer, then the servers and programs placed on them.
    QHash<QString, bool> here;
    for (const QString &s : sections)
        if (s.startsWith(QStringLiteral("Service_")))
            here.insert(text(ini, s, "GUID"), text(ini, s, "Computer").compare(computer, Qt::CaseInsensitive) == 0);
    for (const QString &s : sections) {
        if (!s.startsWith(QStringLiteral("Server_")) && !s.startsWith(QStringLiteral("Program_")))
            continue;
        const QString path = text(ini, s, "PathProg");
        if (path.isEmpty() || !here.value(text(ini, s, "Computer"), false))
            continue;
        QString why;
        if (!ExecutableImage(path, &why))
            error(&r, QStringLiteral("[%1] PathProg=%2 cannot be started here: %3").arg(s, path, why));
    }
    return r;
}

}  // namespace trkctl
