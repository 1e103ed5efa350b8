#ifndef CORE_CONTROLOUTCOMES_H
#define CORE_CONTROLOUTCOMES_H

// The last control commands (start, stop, restart of servers and programs)
// and their verdicts, for the supervisor's status: a client learns the
// outcome of its own command from data instead of from log lines. The
// session that takes a command records it; the handler that carries it out
// gives it its verdict by the entry's id.

#include <cstdint>
#include <string>
#include <vector>

enum class ControlVerdict {
    Accepted,          // the work began
    Done,
    Failed,
    WrongPassword,
    UnknownTarget,
    RefusedStopping,   // the service is stopping
    Busy,              // no command slot free
    BadRequest,
    Throttled,         // not checked: too many wrong passwords from the peer or against the target
};

const char *ControlVerdictName(ControlVerdict verdict);

struct ControlEntry {
    uint64_t id = 0;        // grows with every entry; 0 is never used
    int64_t atMs = 0;       // UTC ms of the command's arrival
    std::string peer;       // the sender's address
    std::string command;    // the protocol's name of the command
    std::string target;     // the GUID as sent, at most kControlTargetChars
    ControlVerdict verdict = ControlVerdict::Accepted;
};

constexpr int kControlOutcomes = 64;         // entries kept, oldest dropped first
constexpr size_t kControlTargetChars = 64;   // a longer target is cut
constexpr size_t kControlPeerChars = 64;

namespace control_outcomes {

// Records a command; its id, by which its verdict is set later.
uint64_t Record(const std::string &peer, const std::string &command, const std::string &target,
                ControlVerdict verdict);
// Sets the verdict of entry `id` when it is still kept; 0 is ignored.
void Settle(uint64_t id, ControlVerdict verdict);
// The kept entries, oldest first.
std::vector<ControlEntry> Snapshot();
// Empties the ring (tests, and a service that starts anew in one process).
void Clear();

}  // namespace control_outcomes

#endif
