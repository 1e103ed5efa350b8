#include "StatusTable.h"

namespace trkctl {
namespace {

// Widths of the narrow table; LAST-END takes the rest of the line.
constexpr int kName = 20, kState = 26, kPid = 7, kUptime = 10, kRestarts = 8;

// A cell of `width` characters and a blank; a longer text is cut with "~"
// so that the columns after it stay in place.
QString Cell(const QString &text, int width)
{
    const QString shown = text.size() > width ? text.left(width - 1) + QLatin1Char('~') : text;
    return shown.leftJustified(width, QLatin1Char(' ')) + QLatin1Char(' ');
}

QString Known(const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; }

}  // namespace

QString StateCell(const SupervisorStatus::Child &c)
{
    if (c.state == QLatin1String("backoff") && c.nextTryInSeconds >= 0)
        return QStringLiteral("backoff (next try in %1 s)").arg(c.nextTryInSeconds);
    return c.state;
}

QString LastEndCell(const SupervisorStatus::Child &c)
{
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
    const qint64 s = qMax<qint64>(0, started.secsTo(now));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QStringList StatusTableLines(const SupervisorStatus &status, bool wide, const QDateTime &now)
{
    QStringList lines;
    QString head = Cell("NAME", kName) + Cell("STATE", kState) + Cell("PID", kPid) + Cell("UPTIME", kUptime) +
                   Cell("RESTARTS", kRestarts);
    if (wide)
        head += Cell("LAST-END", 18) + Cell("KIND", 7) + Cell("GUID", 36) + Cell("GROUP", 24) + Cell("PORT", 5) +
                "STATUS TEXT";
    else
        head += "LAST-END";
    lines << head.trimmed();
    for (const SupervisorStatus::Child &c : status.children) {
        // Without a name the GUID tells the row apart.
        const QString name = c.name.isEmpty() ? c.guid.left(kName) : c.name;
        QString row = Cell(name, kName) + Cell(StateCell(c), kState) +
                      Cell(c.pid > 0 ? QString::number(c.pid) : QStringLiteral("-"), kPid) +
                      Cell(UptimeCell(c.started, now), kUptime) + Cell(QString::number(c.restarts), kRestarts);
        if (wide)
            row += Cell(LastEndCell(c), 18) + Cell(c.kind, 7) + Cell(c.guid, 36) + Cell(Known(c.group), 24) +
                   Cell(c.port > 0 ? QString::number(c.port) : QStringLiteral("-"), 5) + Known(c.statusText);
        else
            row += LastEndCell(c).left(kStatusTableColumns - row.size());
        lines << row.trimmed();
    }
    return lines;
}

}  // namespace trkctl
