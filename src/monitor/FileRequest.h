#ifndef MONITOR_FILEREQUEST_H
#define MONITOR_FILEREQUEST_H

// "FILE_REQUEST": in one block (sections joined by "~|~") the service
// identifier, a fresh UUID, the log file list, the servers' version texts,
// the number of configuration files and, per file, its size and bytes (or
// "-1" and its name when it cannot be read), ending in "~|~\r\n". The
// command's argument sets the session's log data limit (KiB).

#include <QByteArray>
#include <cstdint>
#include <string>

#include "RVXServer/RVXSrvDat.h"

class RVXSession;

// A configuration file larger than this is reported as unreadable: the
// block must stay well inside the library's frame limit.
constexpr int64_t kMaxConfigFileBytes = 8 * 1024 * 1024;
constexpr int64_t kMaxFileBlockBytes = 48 * 1024 * 1024;

// The log data limit a FILE_REQUEST argument sets: absent, empty, not a
// number or below 1 give 1024.
uint32_t ParseLogDataLimit(const std::string &text, bool present);

// Builds the block; false while the service is stopping or has no directory.
bool SrvFILE_REQUEST_RVX(QByteArray *block);

// The handler; sets `*limitKiB` (the session's log data limit).
void DoFileRequest(RVXSession &ses, RVXSrvDat *dat, uint32_t *limitKiB);

#endif
