#ifndef TRKCTL_WEB_SUPERVISION_H
#define TRKCTL_WEB_SUPERVISION_H

// The supervisor's status document joined into the dashboard's rows.

#include "SupervisorDocument.h"
#include "web/FleetTypes.h"

namespace trkweb {

// Each row whose GUID the document lists takes its state, restarts, crashes
// in a row and last end; the status is marked as supervised.
void JoinSupervision(const trkctl::SupervisorDocument &doc, ComputerStatus *status);

}  // namespace trkweb

#endif
