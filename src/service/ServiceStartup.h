#ifndef SERVICE_SERVICESTARTUP_H
#define SERVICE_SERVICESTARTUP_H

// Start-up of the service's data: the messaging library, the Monitor server,
// the first supervision run and the metrics thread.

// Makes sure the library's socket layer runs.
bool SetSockActive();

// Large buffers (replies, frames) go straight to the system and back when
// freed. The allocator would otherwise raise its threshold after the first
// large free and keep later ones in its per-thread heaps: a burst of large
// replies, built on up to 16 library threads, would stay resident for good.
void KeepLargeBuffersOutOfTheHeap();
// False when the service cannot run (the reason is logged).
bool InitTrkServiceData();
// Log callback handed to the messaging library.
void LogMessageRVX(int level, const char *source, const char *text);

// Port of the Monitor server.
constexpr int kMonitorPort = 9991;

#endif
