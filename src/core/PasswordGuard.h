#ifndef CORE_PASSWORDGUARD_H
#define CORE_PASSWORDGUARD_H

// Password guessing through control commands. Anyone who reaches the Monitor
// port can log in, so the password of a control command is the only secret
// between a stranger and the servers; unchecked, thousands of guesses a
// second are deciphered.
//
// After a few wrong passwords from one peer (address), further checks from
// it are refused without deciphering anything for a time that doubles with
// every further wrong password, up to a cap; the same, with a larger
// allowance, for wrong passwords against one target (server or program) from
// any peers. A right password clears its peer's count; a count with no wrong
// password for a long time is forgotten.
//
// The per-attempt lines of the password check stay, bounded by the blocks;
// each peer that is refused gets one summary line per interval instead of a
// line per refused attempt.

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct SGroupDescr;

struct PasswordGuardPolicy {
    int freeWrong;          // wrong passwords before the first block
    int64_t firstBlockMs;   // the first block; each further wrong password doubles it
    int64_t maxBlockMs;
    int64_t forgetMs;       // no wrong password for this long: the count starts over
};
//                                                    freeWrong firstBlockMs maxBlockMs forgetMs
inline constexpr PasswordGuardPolicy kPeerGuardPolicy = {5, 1000, 300000, 900000};
inline constexpr PasswordGuardPolicy kTargetGuardPolicy = {20, 1000, 60000, 900000};
// At most one summary line per peer in this time.
constexpr int64_t kGuardSummaryMs = 10000;
// Peers and targets remembered at most; the quietest unblocked ones go first.
constexpr size_t kGuardMaxEntries = 4096;

struct PasswordGuardCounts {
    uint64_t checked = 0;   // passwords deciphered and compared
    uint64_t wrong = 0;     // of them, wrong
    uint64_t refused = 0;   // checks refused during a block
    int blockedPeers = 0;   // blocked at this moment
    int blockedTargets = 0;
};

class PasswordGuard {
public:
    using Clock = std::function<int64_t()>;   // monotonic milliseconds
    using Logger = std::function<void(const std::string &)>;

    PasswordGuard(const PasswordGuardPolicy &peer, const PasswordGuardPolicy &target, Clock clock, Logger log);
    PasswordGuard(const PasswordGuard &) = delete;
    PasswordGuard &operator=(const PasswordGuard &) = delete;

    // The service's guard: real clock, lines to the service log.
    static PasswordGuard &instance();

    enum class Verdict { Check, RefusedPeer, RefusedTarget };
    // Whether a password from `peer` against `target` may be checked now.
    Verdict admit(const std::string &peer, const std::string &target);
    // The peer's part of admit(), for a caller that has no target yet: false
    // (counted as refused) while `peer` is blocked.
    bool admitPeer(const std::string &peer);
    // The outcome of an admitted check.
    void result(const std::string &peer, const std::string &target, bool right);

    PasswordGuardCounts counts() const;
    // Milliseconds left of the block of `peer` / `target`; 0 when none.
    int64_t peerBlockLeftMs(const std::string &peer) const;
    int64_t targetBlockLeftMs(const std::string &target) const;

private:
    struct Entry {
        int wrong = 0;              // wrong passwords in the current count
        int64_t lastWrongMs = 0;
        int64_t blockedUntilMs = 0;
        // For the peer's summary line.
        uint64_t wrongSinceReport = 0;
        uint64_t refusedSinceReport = 0;
        int64_t reportedAtMs = 0;
        bool blockedSinceReport = false;
    };
    using Table = std::map<std::string, Entry>;

    // Caller holds m_mutex.
    Entry &entryLocked(Table &table, const std::string &key, const PasswordGuardPolicy &policy, int64_t now);
    void wrongLocked(Entry &e, const PasswordGuardPolicy &policy, int64_t now);
    std::string summaryLocked(const std::string &peer, Entry &e, int64_t now);
    static int64_t leftLocked(const Table &table, const std::string &key, int64_t now);

    const PasswordGuardPolicy m_peerPolicy;
    const PasswordGuardPolicy m_targetPolicy;
    const Clock m_clock;
    const Logger m_log;
    mutable std::mutex m_mutex;   // guards everything below
    Table m_peers;
    Table m_targets;
    PasswordGuardCounts m_counts;
};

// Whether the service's guard lets `peer` try a password at all now. A
// command refused here is not even logged as arrived: the guard's summary
// line stands for all of them.
bool PeerMayTryPassword(const QString &peer);

enum class GuardedPassword { Accepted, Wrong, Refused };
// CheckPassword behind the service's guard: `peer` is the sender's address,
// `target` the GUID of the server or program the command is for.
GuardedPassword CheckPasswordGuarded(const QString &password, const QString &key, const SGroupDescr *group,
                                     const QString &peer, const QString &target);

#endif
