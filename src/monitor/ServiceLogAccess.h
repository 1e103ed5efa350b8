#ifndef MONITOR_SERVICELOGACCESS_H
#define MONITOR_SERVICELOGACCESS_H

// "TRKSVC_SERVICE_LOG": the service's own log for a Monitor client, also when
// no server is configured (the protocol's log commands reach the log only
// through a server's GUID). Documented in docs/monitor-extensions.md.

#include <QByteArray>
#include <cstdint>

#include "RVXServer/RVXSrvDat.h"

class RVXSession;

// Most text bytes in one reply, whatever the client asks.
constexpr int64_t kMaxServiceLogReply = 256 * 1024;

// The reply document for the request text `request` ("", "FROM" or
// "FROM|MAX": a byte position, -1 for the tail, and the most bytes wanted)
// over the log file `path`. False when the request is not of that form.
bool ServiceLogDocument(const QByteArray &request, const std::string &path, QByteArray *document);

void DoServiceLog(RVXSession &ses, RVXSrvDat *dat);

#endif
