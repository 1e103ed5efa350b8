#ifndef CORE_FILEMODES_H
#define CORE_FILEMODES_H

// Access modes of the service's files, in one place. The service directory
// holds the stored password and the plant's configurations: only the
// service's account enters it. The log may be read by the account's group
// (operators reading it), never written.

#include <QString>
#include <cstdio>
#include <sys/types.h>

namespace filemode {
constexpr mode_t kServiceDir = 0700;
constexpr mode_t kPrivateFile = 0600;   // SrvCfg.ini, configurations, their backups
constexpr mode_t kLogFile = 0640;
}  // namespace filemode

// Creates `dir` (and missing parents) when it does not exist; a directory
// made here gets kServiceDir. An existing one keeps its mode. False when it
// cannot be made.
bool MakeServiceDir(const QString &dir);

// Sets the mode of an existing file; false (errno kept) on failure.
bool SetFileMode(const QString &path, mode_t mode);
bool SetFileMode(int fd, mode_t mode);

// Opens the log for appending, creating it with kLogFile. nullptr on failure.
FILE *OpenLogFile(const char *path);

#endif
