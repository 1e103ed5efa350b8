/*
 * Builds the lines of the status table from a SupervisorStatus: a header and one row per child.
 * Each line is made of fixed-width cells from ClippedCell and the cell helpers. The narrow form
 * cuts its last column to fit kStatusTableColumns. The wide form adds more columns and leaves the
 * status text uncut.
 */
#include "StatusTable.h"

namespace trkctl {
namespace {

// Widths of the narrow table; LAST-END takes the rest of the line.
constexpr int kName = 20, kState = 26, kPid = 7, kUptime = 10, kRestarts = 8;

// A cell of `width` characters and a blank; a longer text is cut with "~"
// so that the columns after it stay in place.
QString ClippedCell(const QString &text, int width)
{
    // Example: width 7 and "1234567890" give "123456~". Each cell is then padded to its width plus
    // one blank, so the narrow fixed cells take 21+27+8+11+9 = 76 characters.
    const QString shown = text.size() > width ? text.left(width - 1) + QLatin1Char('~') : text;
    return shown.leftJustified(width, QLatin1Char(' ')) + QLatin1Char(' ');
}

QString Known(const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; }

}  // namespace

QString StateCell(const SupervisorStatus::Child &c)
{
    // A negative nextTryInSeconds means no retry time is known, so the plain state is shown.
    if (c.state == QLatin1String("backoff") && c.nextTryInSeconds >= 0)
        return QStringLiteral("backoff (next try in %1 s)").arg(c.nextTryInSeconds);
    return c.state;
}

QString LastEndCell(const SupervisorStatus::Child &c)
{
    // An exit status wins over a signal, and -1 marks the exit status as absent.
    if (c.exitStatus >= 0)
        return QStringLiteral("exited (status %1)").arg(c.exitStatus);
    if (!c.signal.isEmpty())
        return QStringLiteral("killed (%1)").arg(c.signal);
    return QStringLiteral("-");
}

QString UptimeCell(const QString &startedIso, const QDateTime &now)
{
    const QDateTime started = QDateTime::fromString(startedIso, Qt::ISODateWithMs);
    if (startedIso.isEmpty() || !started.isValid())
        return QStringLiteral("-");
    // A start time after `now` shows as 0:00:00. Hours do not wrap: 90061 s gives "25:01:01".
    const qint64 s = qMax<qint64>(0, started.secsTo(now));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QStringList StatusTableLines(const SupervisorStatus &status, bool wide, const QDateTime &now)
{
    QStringList lines;
    QString head = ClippedCell("NAME", kName) + ClippedCell("STATE", kState) + ClippedCell("PID", kPid) + ClippedCell("UPTIME", kUptime) +
                   ClippedCell("RESTARTS", kRestarts);
    if (wide)
        head += ClippedCell("LAST-END", 18) + ClippedCell("KIND", 7) + ClippedCell("GUID", 36) + ClippedCell("GROUP", 24) + ClippedCell("PORT", 5) +
                "STATUS TEXT";
    else
        head += "LAST-END";
    // trimmed() drops the padding after the last cell, so lines carry no trailing blanks.
    lines << head.trimmed();
    for (const SupervisorStatus::Child &c : status.children) {
        // Without a name the GUID tells the row apart.
        const QString name = c.name.isEmpty() ? c.guid.left(kName) : c.name;
        QString row = ClippedCell(name, kName) + ClippedCell(StateCell(c), kState) +
                      ClippedCell(c.pid > 0 ? QString::number(c.pid) : QStringLiteral("-"), kPid) +
                      ClippedCell(UptimeCell(c.started, now), kUptime) + ClippedCell(QString::number(c.restarts), kRestarts);
        if (wide)
            row += ClippedCell(LastEndCell(c), 18) + ClippedCell(c.kind, 7) + ClippedCell(c.guid, 36) + ClippedCell(Known(c.group), 24) +
                   ClippedCell(c.port > 0 ? QString::number(c.port) : QStringLiteral("-"), 5) + Known(c.statusText);
        else
            row += LastEndCell(c).left(kStatusTableColumns - row.size());
        lines << row.trimmed();
    }
    return lines;
}

}  // namespace trkctl
