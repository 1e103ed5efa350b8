/*
 * Sends TRKSVC_STATUS over a Monitor session and sorts the outcome into Ok, Unsupported or Failed.
 * The reply data is parsed with ParseSupervisorStatus.
 */
#include "SupervisorFetch.h"

namespace trkctl {

SupervisorFetch FetchSupervisor(MonitorClient &client, int timeoutMs, SupervisorStatus *out, QString *error)
{
    MonitorReply reply;
    if (!client.call(kSupervisorStatusCommand, nullptr, timeoutMs, &reply, error))
        return SupervisorFetch::Failed;
    // A service without the command answers -1 ("... не предусмотрена").
    if (reply.code != 0)
        return SupervisorFetch::Unsupported;
    // A reply with code 0 whose data does not parse counts as Failed, not Unsupported.
    return ParseSupervisorStatus(reply.data, out, error) ? SupervisorFetch::Ok : SupervisorFetch::Failed;
}

SupervisorFetch FetchSupervisor(const QString &host, int port, int timeoutMs, SupervisorStatus *out, QString *error)
{
    MonitorClient client;
    // The same timeout bounds both the login and the status call, and the client lives only for
    // this call.
    if (!client.open(host, port, timeoutMs, error))
        return SupervisorFetch::Failed;
    return FetchSupervisor(client, timeoutMs, out, error);
}

}  // namespace trkctl
