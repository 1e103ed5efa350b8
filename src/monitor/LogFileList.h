#ifndef MONITOR_LOGFILELIST_H
#define MONITOR_LOGFILELIST_H

// The log files a Monitor client may see and read: for every server the
// "*.log" regular files of its directory (Directory, or PathProg when that is
// empty), then, for the servers of this computer, the "*.log" files of the
// service directory that the server's own directory does not already have.
// Log reads go only to files of this list, so a request can never name a file
// elsewhere.

#include <QString>
#include <vector>

struct LogFileEntry {
    QString guid;   // the server's GUID
    QString name;   // bare file name ending in ".log"
    QString path;   // directory + "/" + name
};

// The list: every server's own files in server order, then the service
// directory's files for the servers of this computer, in server order.
std::vector<LogFileEntry> BuildLogFileList();
// "GUID#name," for every entry.
QString LogFileListText(const std::vector<LogFileEntry> &list);
// Whether `name` may name a log file at all: a bare, not hidden name ending
// in ".log" (any letter case), without a separator, NUL or "..".
bool IsPlainLogName(const QString &name);
// The entry for the pair "GUID#name" (GUID letter case ignored, the name
// exact); false when the pair names nothing of the list.
bool FindLogFile(const QString &pair, LogFileEntry *entry);

#endif
