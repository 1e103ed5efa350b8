/*
 * Turns the separator-delimited texts of a service's Monitor replies into typed values.
 * ParseStatusText splits the status into sections, hands the machine part to parseMachine and
 * parseVolume, and hands the server and program lists to parseRows. ParseFileRequest walks a byte
 * block with nextField and trusts byte counts over separators. ParseLogList and ParseLogReply read
 * the log answers. The parsers with an output argument write it only after the whole text has
 * passed, so on failure the caller's value stays as it was and error says why.
 */
#include "web/MonitorReplies.h"

namespace trkweb {
namespace {

const QString kSep = QStringLiteral("~|~");

// Sections of the status text.
enum {
    // kStMinSections equals kStTexts (8) and kStMaxSections is 9: the servers' status texts make
    // an optional ninth section.
    kStService, kStServers, kStMachine, kStTime, kStDirectory, kStSessions, kStPrograms, kStEnd, kStTexts,
    kStMinSections = kStTexts, kStMaxSections = kStTexts + 1,
};
// Fields of the machine section before the volumes.
enum { kMaCpu, kMaMemPercent, kMaMemTotal, kMaMemFree, kMaVolumes };
// Sections of a log reply.
enum { kLgService, kLgPair, kLgKind, kLgSize, kLgLimit, kLgRead, kLgLength, kLgText, kLgSections };
enum LogKind { kLogFull = 0, kLogAppended = 2, kLogNothing = 3 };
// The exact text that a log reply of kind kLogNothing must carry as its text.
constexpr char kNoData[] = "$@$";

// "root [name\type]=total#free"; the name may be empty.
bool parseVolume(const QString &entry, Volume *v)
{
    const int open = entry.indexOf(QStringLiteral(" ["));
    const int close = entry.lastIndexOf(QStringLiteral("]="));
    const int hash = entry.lastIndexOf(QLatin1Char('#'));
    if (open < 0 || close < open || hash < close)
        return false;
    v->root = entry.left(open);
    const QString inner = entry.mid(open + 2, close - open - 2);
    const int slash = inner.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0)
        return false;
    v->name = inner.left(slash);
    v->type = inner.mid(slash + 1);
    bool okTotal = false, okFree = false;
    v->totalGiB = entry.mid(close + 2, hash - close - 2).trimmed().toDouble(&okTotal);
    v->freeGiB = entry.mid(hash + 1).trimmed().toDouble(&okFree);
    return okTotal && okFree;
}

bool parseMachine(const QString &section, ComputerStatus *s, QString *error)
{
    const QStringList f = section.split(QLatin1Char('|'));
    bool ok[4] = {};
    // With fewer than four fields no ok flag is set, so the check below fails.
    if (f.size() >= kMaVolumes) {
        s->cpu = f[kMaCpu].toInt(&ok[0]);
        s->memUsedPercent = f[kMaMemPercent].toInt(&ok[1]);
        s->memTotalKiB = f[kMaMemTotal].toLongLong(&ok[2]);
        s->memFreeKiB = f[kMaMemFree].toLongLong(&ok[3]);
    }
    if (!(ok[0] && ok[1] && ok[2] && ok[3])) {
        *error = QStringLiteral("the machine section is malformed: %1").arg(section.left(80));
        return false;
    }
    // Every field after the four figures is a volume, and one malformed volume fails the whole
    // status.
    for (int i = kMaVolumes; i < f.size(); ++i) {
        Volume v;
        if (!parseVolume(f[i], &v)) {
            *error = QStringLiteral("a volume entry is malformed: %1").arg(f[i].left(80));
            return false;
        }
        s->volumes.push_back(v);
    }
    return true;
}

// "GUID=1:3|GUID=0:0" (servers, with the status byte) or "GUID=1|GUID=0" (programs).
bool parseRows(const QString &section, bool withStatus, std::vector<SupervisedRow> *rows, QString *error)
{
    if (section.isEmpty())
        return true;
    for (const QString &entry : section.split(QLatin1Char('|'))) {
        const int eq = entry.indexOf(QLatin1Char('='));
        SupervisedRow row;
        // eq > 0 refuses an empty GUID, and an entry ending in "|" gives an empty entry that fails
        // here. The flag must be exactly "0" or "1", and a server needs exactly one status byte,
        // so "ABC=1:3" gives a running row with status byte 3.
        bool ok = eq > 0;
        if (ok) {
            row.guid = entry.left(eq);
            const QStringList v = entry.mid(eq + 1).split(QLatin1Char(':'));
            ok = v.size() == (withStatus ? 2 : 1) && (v[0] == QLatin1String("0") || v[0] == QLatin1String("1"));
            if (ok) {
                row.running = v[0] == QLatin1String("1");
                if (withStatus)
                    row.statusByte = v[1].toInt(&ok);
            }
        }
        if (!ok) {
            *error = QStringLiteral("an entry of the status text is malformed: %1").arg(entry.left(80));
            return false;
        }
        rows->push_back(row);
    }
    return true;
}

// Reads a "~|~"-terminated field of `block` from `*pos`; false when no separator follows.
bool nextField(const QByteArray &block, int *pos, QByteArray *field)
{
    // On failure neither pos nor field changes; on success pos moves past the three separator
    // bytes.
    const int at = block.indexOf("~|~", *pos);
    if (at < 0)
        return false;
    *field = block.mid(*pos, at - *pos);
    *pos = at + 3;
    return true;
}

}  // namespace

bool ParseStatusText(const QString &text, ComputerStatus *status, QString *error)
{
    const QStringList s = text.split(kSep);
    // The size check comes first, so s[kStEnd] is read only when at least eight sections exist. A
    // wrong end marker gets the same message as a wrong count.
    if (s.size() < kStMinSections || s.size() > kStMaxSections || s[kStEnd] != QLatin1String("no-ne")) {
        *error = QStringLiteral("the status text has %1 sections, not 8 or 9").arg(s.size());
        return false;
    }
    ComputerStatus out;
    out.service = s[kStService];
    out.time = s[kStTime];
    out.directory = s[kStDirectory];
    bool ok = false;
    out.sessions = s[kStSessions].toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("the session count is not a number");
        return false;
    }
    if (!parseMachine(s[kStMachine], &out, error) || !parseRows(s[kStServers], true, &out.servers, error) ||
        !parseRows(s[kStPrograms], false, &out.programs, error))
        return false;
    // Each server's own status text starts with its GUID; texts are joined with "#".
    if (s.size() == kStMaxSections) {
        // A text's first '|' field is matched case-insensitively against every server's GUID, and
        // texts that match no server are ignored. split never returns an empty list, so fields[0]
        // always exists.
        for (const QString &t : s[kStTexts].split(QLatin1Char('#'), Qt::SkipEmptyParts)) {
            const QStringList fields = t.split(QLatin1Char('|'));
            for (SupervisedRow &row : out.servers) {
                if (row.guid.compare(fields[0], Qt::CaseInsensitive) == 0)
                    row.statusFields = fields;
            }
        }
    }
    *status = out;
    return true;
}

bool ParseFileRequest(const QByteArray &block, FileRequestBlock *out, QString *error)
{
    FileRequestBlock result;
    int pos = 0;
    QByteArray service, nonce, logs, versions, count;
    // Of the four leading fields only the log list is kept.
    if (!nextField(block, &pos, &service) || !nextField(block, &pos, &nonce) || !nextField(block, &pos, &logs) ||
        !nextField(block, &pos, &versions)) {
        *error = QStringLiteral("the file block is cut short");
        return false;
    }
    result.logs = QString::fromUtf8(logs).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The count is followed by "~|~" and a record per file, then "~|~\r\n".
    const int countEnd = block.indexOf("~|~", pos);
    bool ok = false;
    const int n = countEnd < 0 ? -1 : block.mid(pos, countEnd - pos).toInt(&ok);
    if (!ok || n < 0) {
        *error = QStringLiteral("the file count is malformed");
        return false;
    }
    // pos stays on the separator after the count, not past it, so every record, the first
    // included, is checked to start with "~|~".
    pos = countEnd;
    for (int i = 0; i < n; ++i) {
        if (block.mid(pos, 3) != "~|~") {
            *error = QStringLiteral("file record %1 is malformed").arg(i + 1);
            return false;
        }
        pos += 3;
        QByteArray size;
        if (!nextField(block, &pos, &size)) {
            *error = QStringLiteral("file record %1 is cut short").arg(i + 1);
            return false;
        }
        const qint64 bytes = size.toLongLong(&ok);
        // Unreadable files add nothing to configs, so configs may hold fewer entries than the
        // count.
        if (ok && bytes == -1) {
            // An unreadable file: its name and an empty text follow.
            QByteArray name;
            if (!nextField(block, &pos, &name)) {
                *error = QStringLiteral("file record %1 is cut short").arg(i + 1);
                return false;
            }
            continue;   // its text is empty: the next record's separator follows at once
        }
        // The size must fit in what remains of the block. After the count 1, "~|~5~|~hello~|~\r\n"
        // has its size 5 take "hello" and leaves exactly the terminator.
        if (!ok || bytes < 0 || bytes > block.size() - pos) {
            *error = QStringLiteral("file record %1 has a bad size").arg(i + 1);
            return false;
        }
        result.configs.push_back(block.mid(pos, int(bytes)));
        pos += int(bytes);
    }
    if (block.mid(pos) != "~|~\r\n") {
        *error = QStringLiteral("the file block does not end where its count says");
        return false;
    }
    *out = result;
    return true;
}

QStringList ParseLogList(const QString &data)
{
    // The service name before the first separator is skipped, and the trailing comma leaves no
    // empty name.
    const int at = data.indexOf(kSep);
    if (at < 0)
        return {};
    return data.mid(at + kSep.size()).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

bool ParseLogReply(const QString &text, LogChunk *chunk, QString *error)
{
    // The first seven separators delimit the fields; the rest is the text.
    QStringList f;
    int pos = 0;
    // Stops after seven separators, so separators inside the log text stay part of it. The error
    // counts the sections as the fields found plus one.
    for (int i = 0; i < kLgText; ++i) {
        const int at = text.indexOf(kSep, pos);
        if (at < 0)
            break;
        f << text.mid(pos, at - pos);
        pos = at + kSep.size();
    }
    if (f.size() != kLgText) {
        *error = QStringLiteral("the log reply has %1 sections, not 8").arg(f.size() + 1);
        return false;
    }
    f << text.mid(pos);
    bool okKind = false, okSize = false;
    const int kind = f[kLgKind].toInt(&okKind);
    const qint64 size = f[kLgSize].toLongLong(&okSize);
    if (!okKind || !okSize || size < 0 || (kind != kLogFull && kind != kLogAppended && kind != kLogNothing)) {
        *error = QStringLiteral("the log reply's kind or size is malformed");
        return false;
    }
    LogChunk out;
    // reset is set only for a full reply, and position takes the reported size.
    out.reset = kind == kLogFull;
    out.position = size;
    // A nothing reply must carry exactly kNoData and leaves text empty. The service, pair, limit,
    // read and length fields are not checked.
    if (kind == kLogNothing) {
        if (f[kLgText] != QLatin1String(kNoData)) {
            *error = QStringLiteral("a log reply without data carries text");
            return false;
        }
    } else {
        out.text = f[kLgText];
    }
    *chunk = out;
    return true;
}

}  // namespace trkweb
