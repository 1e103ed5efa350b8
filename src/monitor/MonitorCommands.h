#ifndef MONITOR_MONITORCOMMANDS_H
#define MONITOR_MONITORCOMMANDS_H

// The text commands of a Monitor session (_PACKET _Name), in the order they
// are compared, without regard to case.

#include <string>

enum class MonitorCommand {
    FileRequest,
    GetStatus,
    GetLogs,
    GetLogData,
    LogRequestUpdate,
    StartServer,
    StopServer,
    RestartServer,
    StartSrvProg,
    StopSrvProg,
    RestartSrvProg,
    DisconnectUser,
    // Commands of our own (docs/monitor-extensions.md).
    TrksvcStatus,
    ServiceLog,   // the service's log
    Count,
    Unknown = Count,
};

// The command named by `name`, or Unknown.
MonitorCommand FindMonitorCommand(const std::string &name);
const char *MonitorCommandName(MonitorCommand command);

// ASCII letters compared without regard to case; other bytes exactly.
bool AsciiEqualNoCase(const std::string &a, const char *b);

#endif
