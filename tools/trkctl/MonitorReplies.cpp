/*
 * Turns Monitor server replies into structures: the status text, the file request block, log data
 * texts, and the settings files inside the block. The settings files yield the names, groups and
 * ports of servers and programs by GUID. Text replies are split into "~|~" sections, while the
 * file block is walked by byte counts. Names then lets matches and resolve turn a name or GUID
 * typed by the operator into one GUID.
 */
#include "MonitorReplies.h"

#include <QRegularExpression>

#include "core/Repository.h"

namespace trkctl {
namespace {

const QString kSep = QStringLiteral("~|~");

// A settings file: section -> key -> value (keys in lower case).
using Ini = QMap<QString, QMap<QString, QString>>;

// Section and key names are lower-cased and values are kept as written. Lines before any section
// fall under the empty section, a line with nothing before '=' is dropped, and a repeated key
// keeps its last value.
Ini ParseIni(const QByteArray &bytes)
{
    Ini ini;
    QString section;
    for (QString line : QString::fromUtf8(bytes).split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq > 0)
            ini[section][line.left(eq).trimmed().toLower()] = line.mid(eq + 1).trimmed();
    }
    return ini;
}

// Returns false for a file the service could not read (negative size) or for a "#LZ2" packed file
// that fails to unpack; otherwise plain holds the text.
bool Plain(const FileBlock::Config &c, QByteArray *plain)
{
    *plain = c.bytes;
    return c.size >= 0 && (!plain->startsWith("#LZ2") || UnpackConfigureData(c.bytes, plain));
}

}  // namespace

QString ConfigFileName(const FileBlock::Config &config)
{
    QByteArray plain;
    if (!Plain(config, &plain))
        return QString();
    const QString name = ParseIni(plain).value("common").value("file");
    // Only a bare file name is taken from the service's data.
    if (name.isEmpty() || name.contains('/') || name.contains('\\') || name == "." || name == "..")
        return QString();
    return name;
}

bool ParseStatusReport(const QString &text, StatusReport *out, QString *error)
{
    const QStringList s = text.split(kSep);
    // Needs at least eight sections, with section 7 equal to "no-ne"; on failure out is left
    // untouched.
    if (s.size() < 8 || s[7] != QLatin1String("no-ne")) {
        *error = QStringLiteral("the status text does not have its eight sections");
        return false;
    }
    *out = StatusReport{};
    out->service = s[0];
    for (const QString &e : s[1].split('|', Qt::SkipEmptyParts)) {
        // Each server entry is GUID=flag:status, and the greedy first group runs to the last '='
        // that fits. So "abc=1:25" gives GUID abc, running, status 25. Entries that do not fit are
        // skipped.
        const QRegularExpressionMatch m = QRegularExpression("^(.*)=(\\d):(\\d+)$").match(e);
        if (m.hasMatch())
            out->servers.push_back({m.captured(1), m.captured(2) == "1", m.captured(3).toInt()});
    }
    const QStringList machine = s[2].split('|');
    // The first four machine fields are CPU, memory percent, total KiB and free KiB; with fewer
    // than four, all of them stay zero.
    if (machine.size() >= 4) {
        out->cpu = machine[0].toLongLong();
        out->memPercent = machine[1].toLongLong();
        out->memTotalKiB = machine[2].toLongLong();
        out->memFreeKiB = machine[3].toLongLong();
    }
    // Fields after the fourth are volumes written "root [name\type]=total#free". For example, "/
    // [sda1\ext4]=100#40" gives root /, name sda1, type ext4, 100 GiB total and 40 GiB free.
    for (int i = 4; i < machine.size(); ++i) {
        const QRegularExpressionMatch m =
            QRegularExpression("^(.*) \\[(.*)\\\\(.*)\\]=([0-9.]+)#([0-9.]+)$").match(machine[i]);
        if (m.hasMatch())
            out->volumes.push_back(
                {m.captured(1), m.captured(2), m.captured(3), m.captured(4).toDouble(), m.captured(5).toDouble()});
    }
    out->time = s[3];
    out->directory = s[4];
    out->sessions = s[5].toInt();
    for (const QString &e : s[6].split('|', Qt::SkipEmptyParts)) {
        // The last '=' splits the name from the flag, and only "1" counts as running.
        const int eq = e.lastIndexOf('=');
        if (eq > 0)
            out->programs.push_back({e.left(eq), e.mid(eq + 1) == "1"});
    }
    if (s.size() > 8) {
        // Everything past section 7 is joined back with the separator, so any separators it held
        // are restored. It is then split on '#', and only pieces with exactly eight '|' fields are
        // kept, under their lower-cased first field.
        for (const QString &t : s.mid(8).join(kSep).split('#', Qt::SkipEmptyParts)) {
            const QStringList fields = t.split('|');
            if (fields.size() == 8)
                out->statusTexts[fields[0].toLower()] = fields;
        }
    }
    return true;
}

bool ParseFileBlock(const QByteArray &block, FileBlock *out, QString *error)
{
    *out = FileBlock{};
    const QByteArray sep = "~|~";
    int pos = 0;
    auto next = [&](QByteArray *field) {
        const int at = block.indexOf(sep, pos);
        if (at < 0)
            return false;
        *field = block.mid(pos, at - pos);
        pos = at + sep.size();
        return true;
    };
    // Five fixed fields come first: the service, the request id, logs as "guid#name" joined by
    // commas, versions as "guid=a:b:c:d" joined by '|', and the file count.
    QByteArray f[5];
    for (QByteArray &x : f)
        if (!next(&x)) {
            *error = QStringLiteral("the file block is cut short");
            return false;
        }
    out->service = QString::fromUtf8(f[0]);
    out->requestId = QString::fromUtf8(f[1]);
    for (const QString &e : QString::fromUtf8(f[2]).split(',', Qt::SkipEmptyParts)) {
        const int hash = e.indexOf('#');
        if (hash > 0)
            out->logs.push_back({e.left(hash), e.mid(hash + 1)});
    }
    for (const QString &e : QString::fromUtf8(f[3]).split('|', Qt::SkipEmptyParts)) {
        const int eq = e.indexOf('=');
        if (eq > 0)
            out->versions[e.left(eq).toLower()] = e.mid(eq + 1).split(':');
    }
    bool ok = false;
    const int count = f[4].toInt(&ok);
    if (!ok || count < 0) {
        *error = QStringLiteral("the file block has no file count");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        QByteArray sizeText;
        if (!next(&sizeText)) {
            *error = QStringLiteral("the file block is cut short");
            return false;
        }
        FileBlock::Config c;
        c.size = sizeText.toLongLong(&ok);
        if (!ok) {
            *error = QStringLiteral("a file record has no size");
            return false;
        }
        // A negative size marks an unreadable file: its name and an empty field follow instead of
        // bytes.
        if (c.size < 0) {
            QByteArray name, empty;
            if (!next(&name)) {
                *error = QStringLiteral("the file block is cut short");
                return false;
            }
            c.name = QString::fromUtf8(name);
            if (!next(&empty)) {   // the empty text after the name
                *error = QStringLiteral("the file block is cut short");
                return false;
            }
        } else {
            // The size is checked against the bytes that remain, so an oversized record fails
            // instead of coming back short. With size 12, the next twelve bytes are the file and
            // "~|~" must follow them.
            if (c.size > block.size() - pos) {
                *error = QStringLiteral("a file record is longer than the block");
                return false;
            }
            c.bytes = block.mid(pos, int(c.size));
            pos += int(c.size);
            if (block.mid(pos, sep.size()) != sep) {
                *error = QStringLiteral("a file record does not end where its size says");
                return false;
            }
            pos += sep.size();
        }
        out->configs.push_back(c);
    }
    // Only "\r\n" may remain after the last record; anything else fails even though out already
    // holds the parsed records.
    if (block.mid(pos) != "\r\n") {
        *error = QStringLiteral("the file block does not end as expected");
        return false;
    }
    return true;
}

bool ParseLogData(const QString &text, LogData *out, QString *error)
{
    QStringList s = text.split(kSep);
    if (s.size() < 8) {
        *error = QStringLiteral("the log data text does not have its eight sections");
        return false;
    }
    out->pair = s[1];
    out->kind = s[2].toInt();
    out->size = s[3].toLongLong();
    out->v5 = s[4].toLongLong();
    out->v6 = s[5].toLongLong();
    // Kind 3 carries no text. Otherwise the text is section 7 onward rejoined with the separator,
    // so separators inside it survive.
    out->text = out->kind == 3 ? QString() : s.mid(7).join(kSep);
    return true;
}

QList<Names::Item> Names::matches(const QString &nameOrGuid, const QString &kind) const
{
    auto fits = [&](const Item &i) { return kind.isEmpty() || i.kind == kind; };
    // An exact GUID of a fitting kind is returned alone, even if some item's name equals that GUID
    // text.
    const auto byId = byGuid.constFind(nameOrGuid.toLower());
    if (byId != byGuid.constEnd() && fits(*byId))
        return {*byId};
    QList<Item> found;
    for (const Item &i : byGuid)
        if (fits(i) && i.name.compare(nameOrGuid, Qt::CaseInsensitive) == 0)
            found << i;
    return found;
}

bool Names::resolve(const QString &nameOrGuid, QString *guid, QString *error, const QString &kind) const
{
    const QList<Item> found = matches(nameOrGuid, kind);
    if (found.size() == 1) {
        *guid = found[0].guid;
        return true;
    }
    if (found.isEmpty()) {
        // Looking again without the kind tells a wrong-kind name apart from an unknown one, such
        // as a program name asked for as a server.
        const QList<Item> other = matches(nameOrGuid);
        if (!other.isEmpty()) {
            *error = QStringLiteral("%1 is a %2, not a %3").arg(nameOrGuid, other[0].kind, kind);
            return false;
        }
        // A GUID the configurations do not name may still be a server's.
        if (QRegularExpression("^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$").match(nameOrGuid).hasMatch()) {
            *guid = nameOrGuid;
            return true;
        }
        *error = QStringLiteral("no server or program is named \"%1\"").arg(nameOrGuid);
    } else {
        QStringList guids;
        for (const Item &i : found)
            guids << i.guid;
        *error = QStringLiteral("the name \"%1\" is ambiguous: %2").arg(nameOrGuid, guids.join(", "));
    }
    return false;
}

Names NamesFromConfigs(const FileBlock &files)
{
    Names names;
    for (const FileBlock::Config &c : files.configs) {
        QByteArray plain;
        if (!Plain(c, &plain))
            continue;
        const Ini ini = ParseIni(plain);
        QMap<QString, QString> groups;   // group GUID -> title
        for (auto it = ini.constBegin(); it != ini.constEnd(); ++it) {
            // A group section carries the GUID, and its title is what [Groups] holds under the
            // same section name, so group_2's GUID maps to [Groups] group_2.
            if (it.key().startsWith("group_"))
                groups[it.value().value("guid").toLower()] = ini.value("groups").value(it.key());
        }
        // Sections past the counts of [System] are not servers or programs.
        const int srvNum = ini.value("system").value("srvnum").toInt();
        const int progNum = ini.value("system").value("prognum").toInt();
        for (auto it = ini.constBegin(); it != ini.constEnd(); ++it) {
            const bool server = it.key().startsWith("server_");
            if (!server && !it.key().startsWith("program_"))
                continue;
            // The number after the first '_' must be from 1 to the [System] count. With SrvNum=2,
            // server_3 is skipped, and a non-number reads as 0 and is skipped.
            const int n = it.key().mid(it.key().indexOf('_') + 1).toInt();
            if (n < 1 || n > (server ? srvNum : progNum))
                continue;
            const auto &sec = it.value();
            Names::Item item;
            item.guid = sec.value("guid");
            if (item.guid.isEmpty())
                continue;
            item.kind = server ? "server" : "program";
            item.group = groups.value(sec.value("group").toLower());
            item.port = sec.value("serverport").toInt();
            item.name = sec.value("name");
            // A program with no name takes the last component of PathProg; a server with no name
            // keeps an empty name.
            if (item.name.isEmpty()) {
                const QString path = sec.value("pathprog");
                item.name = server ? QString() : path.mid(path.lastIndexOf('/') + 1);
            }
            names.byGuid[item.guid.toLower()] = item;
        }
    }
    return names;
}

}  // namespace trkctl
