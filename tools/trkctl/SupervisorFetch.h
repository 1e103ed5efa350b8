#ifndef TRKCTL_SUPERVISORFETCH_H
#define TRKCTL_SUPERVISORFETCH_H

// Asks a service for its supervisor's status (TRKSVC_STATUS) over a Monitor
// session of trkctl.

#include "MonitorClient.h"
#include "SupervisorReply.h"

namespace trkctl {

enum class SupervisorFetch {
    Ok,
    Unsupported,   // the service does not know the command: use GET_STATUS
    Failed,        // no answer, or an answer that is not the document (`error`)
};

SupervisorFetch FetchSupervisor(MonitorClient &client, int timeoutMs, SupervisorStatus *out, QString *error);
// Logs in to HOST:port first.
SupervisorFetch FetchSupervisor(const QString &host, int port, int timeoutMs, SupervisorStatus *out, QString *error);

}  // namespace trkctl

#endif
