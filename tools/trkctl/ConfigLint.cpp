/*
 * Lints a settings file as the service would read it, printing each finding as ERROR or WARNING
 * and counting both in a LintResult. LintSettings checks the File name, each number key from
 * kNumberKeys by its Kind, each section count against the sections present, the form of every GUID
 * and, when asked, whether this computer's start programs can be executed. kFamilies and
 * kNumberKeys drive these passes, while inFamily and sectionsOf decide which sections belong to a
 * prefix. WellFormedGuid and ExecutableImage are exported for use on their own too.
 */
#include "ConfigLint.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>
#include <climits>

#include "ToolSupport.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "udp/ConfigCommands.h"

namespace trkctl {
namespace {

// A settings section family and the key counting it.
struct Family {
    // The section name prefix, followed by the section and key holding how many such sections
    // there should be.
    const char *prefix;
    const char *countSection;
    const char *countKey;
};

// Each family's count is compared with its numbered sections, and its sections' GUIDs are checked.
const Family kFamilies[] = {
    {"Service_", "Common", "ServiceNum"},
    {"Group_", "System", "GroupNum"},
    {"Server_", "System", "SrvNum"},
    {"Program_", "System", "ProgNum"},
};

// Counts only sections named by the prefix plus a positive number: "Server_3" counts, while
// "Server_0", "Server_x" and "Server_" do not.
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

// The default is empty, so a missing key and an empty value read alike.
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

// How the service reads a number key, and what a value must be for the
// reading to be what is written.
enum class Kind {
    Count,     // number of sections: a whole number, not negative
    Switch,    // 0 off, anything else on
    Port,      // 1..65535
    Id16,      // a whole number (the loader itself refuses one past 16 bits)
    Seconds,   // a whole number of seconds, not negative
    Whole,     // any whole number
    Decimal,   // a number, decimals with a point
};

struct NumberKey {
    const char *family;   // "System" or a section prefix ("Server_")
    const char *key;
    Kind kind;
};

// Each row ties a key to the section or family it lives in and how its value is judged. A key
// present in a matching section is checked once per section.
const NumberKey kNumberKeys[] = {
    {"Common", "ServiceNum", Kind::Count},
    {"System", "GroupNum", Kind::Count},
    {"System", "SrvNum", Kind::Count},
    {"System", "ProgNum", Kind::Count},
    {"Group_", "Id", Kind::Whole},
    {"Group_", "ClearEvntMaxNum", Kind::Whole},
    {"Group_", "EvKwitDepth", Kind::Whole},
    {"Service_", "OS_Type", Kind::Switch},
    {"Service_", "WarningCPU", Kind::Decimal},
    {"Service_", "AlarmCPU", Kind::Decimal},
    {"Service_", "WarningMEM", Kind::Decimal},
    {"Service_", "AlarmMEM", Kind::Decimal},
    {"Service_", "WarningHDD", Kind::Decimal},
    {"Service_", "AlarmHDD", Kind::Decimal},
    {"Server_", "Enabled", Kind::Switch},
    {"Server_", "TestSrv", Kind::Switch},
    {"Server_", "ServerPort", Kind::Port},
    {"Server_", "Id", Kind::Id16},
    {"Server_", "Autostart", Kind::Switch},
    {"Server_", "StartTimeout", Kind::Seconds},
    {"Server_", "SrvAlarmCPU", Kind::Whole},
    {"Server_", "SrvAlarmMEM", Kind::Whole},
    {"Program_", "Autostart", Kind::Switch},
    {"Program_", "StartTimeout", Kind::Seconds},
    {"Program_", "AlarmCPU", Kind::Whole},
    {"Program_", "AlarmMEM", Kind::Whole},
};

// A family name without a trailing underscore matches one section exactly; with one, it matches
// numbered sections the same way sectionsOf does.
bool inFamily(const QString &section, const char *family)
{
    const QString f = QString::fromLatin1(family);
    if (!f.endsWith('_'))
        return section == f;
    bool numeric = false;
    return section.startsWith(f) && section.mid(f.size()).toInt(&numeric) > 0 && numeric;
}

// The words people write for a switch, and what they mean.
int switchWord(const QString &value)
{
    // The words are matched ignoring case. The result is 1 for an on word, 0 for an off word and
    // -1 for anything else.
    static const char *const on[] = {"yes", "true", "on", "y", "enabled"};
    static const char *const off[] = {"no", "false", "off", "n", "disabled"};
    for (const char *w : on)
        if (value.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return 1;
    for (const char *w : off)
        if (value.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return 0;
    return -1;
}

// What the service does with a switch that reads as 0.
QString offMeaning(const QString &key)
{
    if (key == QLatin1String("Autostart"))
        return QStringLiteral("manual start: it never starts by itself");
    if (key == QLatin1String("Enabled"))
        return QStringLiteral("disabled: the service leaves it out");
    return QStringLiteral("off");
}

// Checks one number value as the service reads it (QVariant's conversion of
// the text, 0 for anything else).
void checkNumber(LintResult *r, const QString &section, const NumberKey &k, const QString &value)
{
    const QString where = QStringLiteral("[%1] %2=%3").arg(section, QString::fromLatin1(k.key), value);
    const QString key = QString::fromLatin1(k.key);
    bool ok = false;
    // Decimal values are only checked to convert, with no range, and each non-decimal kind
    // continues below.
    if (k.kind == Kind::Decimal) {
        QVariant(value).toDouble(&ok);
        if (!ok)
            error(r, QStringLiteral("%1 is not a number (decimals with a point): the service reads 0").arg(where));
        return;
    }
    // The value must convert and fit an int: "3000000000" converts but is not whole here.
    const qlonglong n = QVariant(value).toLongLong(&ok);
    const bool whole = ok && n >= INT_MIN && n <= INT_MAX;
    switch (k.kind) {
    case Kind::Switch:
        // Any whole number is a valid switch. Text reads as 0, so an off word such as "no" is only
        // a warning, while "yes" or other text is an error because the service would turn it off.
        if (whole)
            return;
        if (switchWord(value) == 0)
            warning(r, QStringLiteral("%1 is not a number: the service reads 0 (%2), which \"%3\" seems to mean; "
                                      "write 0")
                           .arg(where, offMeaning(key), value));
        else
            error(r, QStringLiteral("%1 is not a number: the service reads 0 (%2); write 1 for on, 0 for off")
                         .arg(where, offMeaning(key)));
        return;
    // Text reads as port 0, and a whole number outside 1..65535, such as 70000, is refused too.
    case Kind::Port:
        if (!whole)
            error(r, QStringLiteral("%1 is not a port number: the service reads port 0").arg(where));
        else if (n < 1 || n > 65535)
            error(r, QStringLiteral("%1 is not a port number (1 to 65535)").arg(where));
        return;
    case Kind::Id16:
        if (!whole)
            error(r, QStringLiteral("%1 is not a whole number: the service reads 0").arg(where));
        return;
    // Negative seconds are only a warning, since the service then waits 0 s.
    case Kind::Seconds:
        if (!whole)
            error(r, QStringLiteral("%1 is not a whole number of seconds: the service reads 0 (no wait)").arg(where));
        else if (n < 0)
            warning(r, QStringLiteral("%1 is negative: the service waits 0 s").arg(where));
        return;
    // A count must be a whole, non-negative number; anything else means the service reads no
    // section of that family.
    case Kind::Count:
        if (!whole)
            error(r, QStringLiteral("%1 is not a whole number: the service reads 0 and no such section").arg(where));
        else if (n < 0)
            error(r, QStringLiteral("%1 is negative: the service reads no such section").arg(where));
        return;
    case Kind::Whole:
        if (!whole)
            error(r, QStringLiteral("%1 is not a whole number: the service reads 0").arg(where));
        return;
    case Kind::Decimal:
        return;
    }
}

}  // namespace

bool WellFormedGuid(const QString &guid, QString *why)
{
    // The length is counted in bytes of the local 8-bit encoding and must stay below kGuidSize,
    // leaving room for a terminator.
    if (guid.toLocal8Bit().size() >= model::kGuidSize) {
        *why = QStringLiteral("longer than %1 bytes").arg(model::kGuidSize - 1);
        return false;
    }
    // Replies of the exchange separate fields with "|" and "~|~".
    static const QRegularExpression allowed(QStringLiteral("^[{]?[A-Za-z0-9_.:-]+[}]?$"));
    // Letters, digits and - _ . : with optional braces pass, so "{ab-12}" is accepted and "a|b" is
    // refused.
    if (!allowed.match(guid).hasMatch()) {
        *why = QStringLiteral("only letters, digits and - _ . : are allowed (optionally in braces)");
        return false;
    }
    return true;
}

bool ExecutableImage(const QString &path, QString *why)
{
    QString file = path;
    // A path without '/' is looked up in PATH; any other path is checked as written.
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
    // The first four bytes must be the ELF magic or begin with "#!", so a file shorter than that
    // is refused.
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

    // A missing File key and a name UsableConfigFileName rejects are both errors.
    const QString file = text(ini, "Common", "File");
    if (file.isEmpty())
        error(&r, QStringLiteral("no \"File\" in [Common]: the service refuses the upload"));
    else if (!UsableConfigFileName(file))
        error(&r, QStringLiteral("File=%1: the service refuses it (a plain file name under %2 bytes, not the "
                                 "index or the log)")
                      .arg(file)
                      .arg(model::kSrvFileSize));

    // Number keys the service would read as something else than is written.
    for (const QString &section : sections) {
        // Only keys present in the section are checked, so an absent key is never reported.
        const QStringList keys = ini.keys(section);
        for (const NumberKey &k : kNumberKeys) {
            if (!inFamily(section, k.family) || !keys.contains(QString::fromLatin1(k.key)))
                continue;
            checkNumber(&r, section, k, text(ini, section, k.key));
        }
    }

    for (const Family &f : kFamilies) {
        const int present = sectionsOf(sections, QString::fromLatin1(f.prefix));
        const int counted = ini.GetPrivateProfileInt_(f.countSection, f.countKey, 0);
        bool whole = false;
        // A mismatch is warned only when the count text is whole or empty, since other text was
        // already reported: SrvNum=2 with three Server_N sections warns that only sections 1..2
        // are read.
        QVariant(text(ini, f.countSection, f.countKey)).toLongLong(&whole);
        // A count that is no number is reported above, once.
        if (present != counted && (whole || text(ini, f.countSection, f.countKey).isEmpty()))
            warning(&r, QStringLiteral("%1=%2 but the file has %3 [%4N] section(s): the service reads sections "
                                       "1..%2 only")
                            .arg(f.countKey)
                            .arg(counted)
                            .arg(present)
                            .arg(f.prefix));
    }

    // Every GUID the service keeps: the configuration's and each record's.
    QStringList guidSections = {QStringLiteral("System")};
    // Sections match by prefix here rather than by inFamily, so an unnumbered "Server_x" also has
    // its GUID checked.
    for (const QString &s : sections)
        for (const Family &f : kFamilies)
            if (s.startsWith(QString::fromLatin1(f.prefix)))
                guidSections << s;
    for (const QString &s : guidSections) {
        const QString guid = text(ini, s, "GUID");
        QString why;
        // An empty GUID is not judged here.
        if (!guid.isEmpty() && !WellFormedGuid(guid, &why))
            error(&r, QStringLiteral("[%1] GUID=%2 is malformed: %3").arg(s, guid, why));
    }

    if (!startPrograms) {
        Say(QStringLiteral("  (start programs not checked: they are on the other computer)"));
        return r;
    }
    // Nodes of this computer, then the servers and programs placed on them.
    QHash<QString, bool> here;
    // `here` maps each Service_ section's GUID to whether its Computer is this computer. A
    // repeated GUID keeps the answer of its last section.
    for (const QString &s : sections)
        if (s.startsWith(QStringLiteral("Service_")))
            here.insert(text(ini, s, "GUID"), text(ini, s, "Computer").compare(computer, Qt::CaseInsensitive) == 0);
    for (const QString &s : sections) {
        if (!s.startsWith(QStringLiteral("Server_")) && !s.startsWith(QStringLiteral("Program_")))
            continue;
        const QString path = text(ini, s, "PathProg");
        // Sections without PathProg, or whose node is unknown or on another computer, are skipped,
        // since an unknown GUID reads as false.
        if (path.isEmpty() || !here.value(text(ini, s, "Computer"), false))
            continue;
        // The loader itself leaves out a server whose PathProg does not
        // exist; that is reported with its verdict, not twice.
        if (s.startsWith(QStringLiteral("Server_")) && !QFileInfo::exists(path))
            continue;
        QString why;
        // Every executable problem on this computer counts as an error, whether it is a program or
        // a server.
        if (!ExecutableImage(path, &why))
            error(&r, QStringLiteral("[%1] PathProg=%2 cannot be started here: %3").arg(s, path, why));
    }
    return r;
}

}  // namespace trkctl
