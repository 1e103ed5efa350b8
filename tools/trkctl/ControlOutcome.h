#ifndef TRKCTL_CONTROLOUTCOME_H
#define TRKCTL_CONTROLOUTCOME_H

// What trkctl learns of a control command's outcome. The session answers a
// start, stop or restart before anything happened, so the outcome is read
// from the service's status report (GET_STATUS): its server section lists
// "GUID=1:status" for a server with a process and "GUID=0:status" without,
// its program section "GUID=1" / "GUID=0".

#include <QMap>
#include <QString>

struct RVXCli;

namespace trkctl {

enum class ControlTarget { Server, Program };

// GUID (upper case) -> whether it has a process, from a status text. False
// when the text is not a status report.
bool ParseStatusRunning(const QString &status, ControlTarget target, QMap<QString, bool> *running);

enum class StatusAnswer {
    Known,          // `running` says whether the target has a process
    UnknownTarget,  // the report does not list the target
    NoReport,       // the service gives no status report: outcome not watched
};
// Asks the service for its status report and looks the target up.
StatusAnswer AskRunning(RVXCli *cli, ControlTarget target, const QString &guid, bool *running);

}  // namespace trkctl

#endif
