#ifndef TRKCTL_STATUSTABLE_H
#define TRKCTL_STATUSTABLE_H

// The table of "trkctl status HOST": one row per server and program,
//   NAME STATE PID UPTIME RESTARTS LAST-END
// within 100 columns; --wide adds GUID, GROUP, PORT and the status text.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "SupervisorReply.h"

namespace trkctl {

constexpr int kStatusTableColumns = 100;

// "backoff (next try in 8 s)", or the state as the service names it.
QString StateCell(const SupervisorStatus::Child &c);
// "exited (status 7)", "killed (SIGKILL)", or "-" when it never ended unasked.
QString LastEndCell(const SupervisorStatus::Child &c);
// "H:MM:SS" since `startedIso` at `now`; "-" when unknown.
QString UptimeCell(const QString &startedIso, const QDateTime &now);

// The header and the rows.
QStringList StatusTableLines(const SupervisorStatus &status, bool wide, const QDateTime &now);

}  // namespace trkctl

#endif
