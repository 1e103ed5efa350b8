#include "monitor/MonitorCommands.h"

#include <cstring>

namespace {

const char *const kNames[int(MonitorCommand::Count)] = {
    "FILE_REQUEST", "GET_STATUS",    "GET_LOGS",     "GET_LOG_DATA",  "LOG_REQUEST_UPDATE",
    "START_SERVER", "STOP_SERVER",   "RESTART_SERVER", "START_SRVPROG", "STOP_SRVPROG",
    "RESTART_SRVPROG", "DISCONNECT_USER", "TRKSVC_STATUS", "TRKSVC_SERVICE_LOG",
};

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

}  // namespace

bool AsciiEqualNoCase(const std::string &a, const char *b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

MonitorCommand FindMonitorCommand(const std::string &name)
{
    for (int i = 0; i < int(MonitorCommand::Count); ++i)
        if (AsciiEqualNoCase(name, kNames[i]))
            return MonitorCommand(i);
    return MonitorCommand::Unknown;
}

const char *MonitorCommandName(MonitorCommand command)
{
    const int i = int(command);
    return (i >= 0 && i < int(MonitorCommand::Count)) ? kNames[i] : "";
}
