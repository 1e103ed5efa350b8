#ifndef SUPERVISION_CHILDRECORD_H
#define SUPERVISION_CHILDRECORD_H

// What the service has started, kept in a file of the service directory.
//
// A service that dies without its shutdown (SIGKILL, a crash, the manager
// not killing its group) leaves its servers and programs running: they keep
// their ports and their stop events, and a new service on the same
// directory would start a second set beside them and take the old ones for
// its own. So every child is written down (pid, the kernel's start time of
// that pid, its grace period and stop event) while it lives, and a service
// starting up stops what the record names before it starts anything: the
// stop event first, the process group killed after the grace period.
//
// The start time makes a recorded pid a process, not a number: a pid that
// was reused since is never touched.
//
// File: one line per child, fields separated by a tab:
//   <pid> <start time, clock ticks since boot> <grace ms> <stop event name or empty>
// Rewritten whole (temporary file, then rename) on every change.

#include <cstdint>
#include <string>
#include <vector>

namespace childrecord {

// Hidden: the service's own file, never a configuration name.
constexpr const char *kFileName = ".trk-children";

struct Entry {
    int pid = 0;
    uint64_t startTicks = 0;
    int graceMs = 0;
    std::string event;
};

std::string Format(const std::vector<Entry> &entries);
// Lines that do not parse are skipped: a damaged record never stops a start.
std::vector<Entry> Parse(const std::string &text);

// Start time (field 22 of /proc/<pid>/stat) and process group of a live
// process; false when there is none or it is a zombie.
bool ReadProcess(int pid, uint64_t *startTicks, int *group);

// Where the record is kept; empty (the default) keeps none.
void SetFile(const std::string &path);
// A child was started (it leads its own process group), to be stopped
// through `event` (empty: none) within `graceMs` / was reaped and its group
// ended (unknown pids are ignored).
void Started(int pid, int graceMs, const std::string &event);
void Ended(int pid);
// The entries recorded now.
std::vector<Entry> Current();

}  // namespace childrecord

// Stops the children a previous service recorded in `path` and empties the
// record: each live one gets its stop event; whatever still runs after its
// grace period is killed with its process group; what its group left is
// ended as well; the stop events are removed, so that the next child of the
// same name starts with an empty queue. Blocks until done (at most the
// longest grace period and a few seconds). Returns how many were found alive.
int StopLeftoverChildren(const std::string &path);

#endif
