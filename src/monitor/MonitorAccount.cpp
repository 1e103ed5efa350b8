#include "monitor/MonitorAccount.h"

#include "monitor/MonitorCommands.h"

bool MonitorAccountCheck(const LoginRequest &req)
{
    return AsciiEqualNoCase(req.login, kMonitorLogin);
}
