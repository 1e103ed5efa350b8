#ifndef MONITOR_MONITORACCOUNT_H
#define MONITOR_MONITORACCOUNT_H

// Who may open a Monitor session (see docs/monitor-login.md): the login text
// "login", without regard to case. The login responder has already checked
// that the client's key text can be enciphered to.

#include "RVXServer/LoginResponder.h"

bool MonitorAccountCheck(const LoginRequest &req);

// The one Monitor account name.
inline constexpr char kMonitorLogin[] = "login";

#endif
