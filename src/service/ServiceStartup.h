#ifndef SERVICE_SERVICESTARTUP_H
#define SERVICE_SERVICESTARTUP_H

// Start-up of the service's data: the messaging library, the Monitor server,
// the first supervision run and the metrics thread.

// Makes sure the library's socket layer runs.
bool SetSockActive();
// False when the service cannot run (the reason is logged).
bool InitTrkServiceData();
// Log callback handed to the messaging library.
void LogMessageRVX(int level, const char *source, const char *text);

// Port of the Monitor server.
constexpr int kMonitorPort = 9991;

#endif
