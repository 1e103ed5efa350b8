#ifndef MONITOR_LOGACCESS_H
#define MONITOR_LOGACCESS_H

// The log commands of a Monitor session: "GET_LOGS" lists the log files,
// "GET_LOG_DATA" reads the tail of one, "LOG_REQUEST_UPDATE" what was
// appended since the client's last read. Replies are sent at once.

#include <QString>
#include <QStringList>
#include <cstdint>

#include "RVXServer/RVXSrvDat.h"

class RVXSession;

// Largest read of one reply: well inside the library's frame limit.
constexpr int64_t kMaxLogReadBytes = 16 * 1024 * 1024;
// The read limit in bytes for a limit text in KiB: below 1 (or not a number)
// means 1 MiB; never more than kMaxLogReadBytes.
int64_t LogReadLimitBytes(const QString &limitKiB);

// The readers. `args`: the name pair (and, for the update, the first and
// second positions) followed by the read limit in KiB. True with `reply` the
// reply text; false when the request is refused.
bool SrvGET_LOGDATA_T_COMMAND(const QStringList &args, QString *reply);
bool SrvUPDATE_LOGDATA_T_COMMAND(const QStringList &args, QString *reply);

// The handlers; `limitKiB` is the session's log data limit.
void DoGetLogs(RVXSession &ses, RVXSrvDat *dat);
void DoGetLogData(RVXSession &ses, RVXSrvDat *dat, uint32_t limitKiB);
void DoLogRequestUpdate(RVXSession &ses, RVXSrvDat *dat, uint32_t limitKiB);

#endif
