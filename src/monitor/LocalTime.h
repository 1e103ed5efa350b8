#ifndef MONITOR_LOCALTIME_H
#define MONITOR_LOCALTIME_H

// The local time as Monitor replies print it.

#include <string>

// The current local time as "yyyy.MM.dd hh:mm:ss". Through localtime_r:
// mktime (which QDateTime uses) re-reads the time zone on every call.
std::string LocalTimeText();

#endif
