#ifndef SERVICE_SERVICESHUTDOWN_H
#define SERVICE_SERVICESHUTDOWN_H

// Full shutdown: stop flag, Monitor sessions, library, servers and programs.
bool StopTrkService();
// Stops and frees every server and program.
void StopTrkThread();

// Sleeps for `ms` milliseconds, resuming after interruptions.
void SleepMs(long ms);

#endif
