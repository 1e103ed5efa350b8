#ifndef TESTS_SUPPORT_CONNECTIONLOAD_H
#define TESTS_SUPPORT_CONNECTIONLOAD_H

// Load on a local TCP server, for the hostile-client tests and measurements:
// connect/close cycles and connections that hold an incomplete frame. Only
// loopback addresses are used (127.0.x.y as source and 127.0.0.1 as target),
// every count and wait is bounded.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trktest {

// Source address number `i` of `spread` loopback addresses (127.0.1.1 ...).
uint32_t loopbackSource(size_t i, size_t spread);

// Connects to 127.0.0.1:`port` and closes at once, `cycles` times or until
// `maxSeconds` pass; sources rotate over `spread` loopback addresses.
// Returns the cycles done (connects that failed are not counted).
size_t churnConnections(int port, size_t cycles, int maxSeconds, size_t spread);

// Opens `count` connections over `spread` source addresses; on each sends a
// frame header announcing `announced` body bytes and then `sent` bytes of it.
// The open descriptors are returned (the caller closes them).
std::vector<int> holdIncompleteFrames(int port, size_t count, size_t spread, uint32_t announced, size_t sent);

// Of `fds`, how many the server has closed within `timeoutMs` in all.
size_t countClosedByServer(const std::vector<int> &fds, int timeoutMs);

void closeAll(std::vector<int> &fds);

// Resident set size of process `pid`, in KiB; -1 when unreadable.
long residentKiB(int pid);

}  // namespace trktest

#endif
