// The library's log lines go to the callback given to LogMessageSet.
#ifndef TRKRVX_LOG_H
#define TRKRVX_LOG_H

namespace trkrvx {

enum LogLevel { kLogCritical = 1, kLogError = 2, kLogWarning = 3, kLogInfo = 4, kLogDebug = 5 };

// Formats one line and hands it to the callback; nothing when none is set.
void logLine(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace trkrvx

#endif
