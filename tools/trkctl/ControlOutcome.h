#ifndef TRKCTL_CONTROLOUTCOME_H
#define TRKCTL_CONTROLOUTCOME_H

// What trkctl learns of a control command's outcome. The session answers a
// start, stop or restart before anything happened, so the outcome is read
// from the supervisor's status (TRKSVC_STATUS): its control outcomes give the
// command's verdict (done, wrong password, ...) and its children the state
// it led to. A service without it is watched through its status report
// (GET_STATUS): its server section lists "GUID=1:status" for a server with a
// process and "GUID=0:status" without, its program section "GUID=1" / "GUID=0".

#include <QMap>
#include <QString>

#include "SupervisorReply.h"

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

enum class SupervisorAnswer {
    Known,       // `out` holds the supervisor's status
    NoCommand,   // the service does not know TRKSVC_STATUS
    NoAnswer,    // no answer, or not the document
};
// Asks the service for its supervisor's status.
SupervisorAnswer AskSupervisor(RVXCli *cli, SupervisorStatus *out);

// What a control entry's verdict means to the operator.
struct VerdictReading {
    bool final = false;   // no other verdict follows
    bool ok = false;      // the command was carried out
    QString text;         // "done", "refused: wrong password", ...
};
VerdictReading ReadVerdict(const QString &verdict, ControlTarget target);

}  // namespace trkctl

#endif
