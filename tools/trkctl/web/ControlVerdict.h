#ifndef TRKCTL_WEB_CONTROLVERDICT_H
#define TRKCTL_WEB_CONTROLVERDICT_H

// A control command is answered before it is carried out; whether the
// password was taken shows only in the service's log, within moments. This
// reads the log text written since the command was sent.

#include <QString>

namespace trkweb {

enum class ControlVerdict {
    Unknown,    // the log says nothing of it yet
    Accepted,   // the password was taken: the action runs
    Refused,    // wrong password
    NotFound,   // the service does not know the target
};

// The verdict on the command for `guid` in `logText`: the first of the
// service's lines about it after its arrival line.
ControlVerdict ReadControlVerdict(const QString &logText, const QString &guid);

}  // namespace trkweb

#endif
