#ifndef SUPERVISION_STOPEVENTS_H
#define SUPERVISION_STOPEVENTS_H

// Named stop events: a POSIX message queue "/<name>" that the service and a
// supervised child derive from the same text. The service writes one message,
// the event's own name, when it wants the child to end.

#include <cstddef>

// Size of one message and of the buffer that holds the queue's system name.
constexpr size_t kStopEventMsgSize = 256;
constexpr long kStopEventMaxMsgs = 10;
constexpr unsigned kStopEventMode = 0660;

// Opens (creating if needed) the queue of `name`. Returns its descriptor, or
// 0 on any failure, including a name too long for the queue's name buffer.
int CreateLinuxEvent(const char *name, bool nonBlocking);
// Queues one 256-byte message carrying `text`. False when it was not queued.
bool SetLinuxEvent(int queue, const char *text);
// Takes one message; true when one arrived and its text equals `text`.
bool WaitForEventObject(int queue, const char *text);
int CloseLinuxEvent(int queue);
// Removes the queue of `name`; errors are ignored.
void DeleteLinuxEvent(const char *name);

#endif
