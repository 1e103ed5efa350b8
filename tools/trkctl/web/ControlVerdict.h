#ifndef TRKCTL_WEB_CONTROLVERDICT_H
#define TRKCTL_WEB_CONTROLVERDICT_H

// A control command is answered before it is carried out; whether the
// password was taken shows within moments in the control outcomes of the
// supervisor's status document, or, from a service without that document,
// only in its log. These read either.

#include <QString>
#include <vector>

#include "web/FleetTypes.h"

namespace trkweb {

enum class ControlVerdict {
    Unknown,    // the log says nothing of it yet
    Accepted,   // the password was taken: the action runs
    Refused,    // wrong password
    NotFound,   // the service does not know the target
    Failed,     // refused for another reason (busy, stopping, bad request) or the action failed
};

// The verdict on the command for `guid` in `logText`: the first of the
// service's lines about it after its arrival line.
ControlVerdict ReadControlVerdict(const QString &logText, const QString &guid);

// The verdict on the first outcome newer than `afterId` of `command` on
// `guid`; `verdict` gets the service's word for it.
ControlVerdict OutcomeVerdict(const std::vector<ControlOutcome> &outcomes, qint64 afterId, const QString &command,
                              const QString &guid, QString *verdict);
// The newest outcome's id, -1 when there is none.
qint64 LastOutcomeId(const std::vector<ControlOutcome> &outcomes);

}  // namespace trkweb

#endif
