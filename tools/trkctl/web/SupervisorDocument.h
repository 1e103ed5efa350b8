#ifndef TRKCTL_WEB_SUPERVISORDOCUMENT_H
#define TRKCTL_WEB_SUPERVISORDOCUMENT_H

// The supervisor's status document (TRKSVC_STATUS, docs/monitor-extensions.md)
// read into the dashboard's rows. Only the fields the document carries are
// set: a stopped server has no pid, a server that never ended no last end.

#include <QByteArray>
#include <QString>

#include "web/FleetTypes.h"

namespace trkweb {

// The command's name, and the document versions this reader understands.
constexpr char kSupervisorStatusCommand[] = "TRKSVC_STATUS";
constexpr int kSupervisorStatusVersion = 1;

// Fills `status` (its rows, service and control outcomes) from `document`.
// The status byte of a row already in `status` under the same GUID is kept:
// only GET_STATUS reports it. False with `error` when `document` is not a
// status document of a version this reader knows; `status` is then unchanged.
bool ReadSupervisorDocument(const QByteArray &document, ComputerStatus *status, QString *error);

}  // namespace trkweb

#endif
