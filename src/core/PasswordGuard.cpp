/*
 * Limits password checks per peer address and per target with two tables of counters. Wrong
 * passwords beyond a policy's allowance set a block deadline that doubles up to a cap.
 * CheckPasswordGuarded calls admit before deciphering and result afterwards; admitPeer is the
 * peer-only check for callers without a target. Every table access happens under m_mutex. Log
 * lines are built inside the lock and written through m_log only after it is released, so the
 * logger never runs under the lock. Time comes from the injected clock, and instance() uses steady
 * milliseconds.
 */
#include "core/PasswordGuard.h"

#include <chrono>
#include <vector>

#include "core/LogDebug.h"
#include "core/PasswordCheck.h"

namespace {

// Milliseconds of the steady clock; only differences between two readings are used.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Rounds up, so a block with 1 ms left shows as 1 s and 1001 ms shows as 2 s; a remaining block is
// never shown as 0 s.
int64_t secondsUp(int64_t ms) { return (ms + 999) / 1000; }

}  // namespace

PasswordGuard::PasswordGuard(const PasswordGuardPolicy &peer, const PasswordGuardPolicy &target, Clock clock,
                             Logger log)
    : m_peerPolicy(peer), m_targetPolicy(target), m_clock(std::move(clock)), m_log(std::move(log))
{
}

// The local static is initialised once, even when first calls come from several threads.
PasswordGuard &PasswordGuard::instance()
{
    // Never destroyed: a command thread may check a password after the
    // service's statics are gone.
    static PasswordGuard *guard = new PasswordGuard(kPeerGuardPolicy, kTargetGuardPolicy, &steadyMs,
                                                    [](const std::string &line) {
                                                        CLogDebug() << QString::fromStdString(line);
                                                    });
    return *guard;
}

PasswordGuard::Entry &PasswordGuard::entryLocked(Table &table, const std::string &key,
                                                 const PasswordGuardPolicy &policy, int64_t now)
{
    auto it = table.find(key);
    if (it != table.end()) {
        Entry &e = it->second;
        // The count starts over only when no wrong password came for forgetMs and no block is
        // running; with the peer policy, a last wrong at 0 resets at 900000 once the block has
        // ended.
        if (e.wrong > 0 && now - e.lastWrongMs >= policy.forgetMs && now >= e.blockedUntilMs)
            e.wrong = 0;
        return e;
    }
    // Entries are evicted only when a new key must be added to a full table. If every entry is
    // blocked, the first in key order goes.
    if (table.size() >= kGuardMaxEntries) {
        // The quietest entry that blocks nothing makes room.
        auto victim = table.end();
        for (auto i = table.begin(); i != table.end(); ++i)
            if (i->second.blockedUntilMs <= now && (victim == table.end() || i->second.lastWrongMs < victim->second.lastWrongMs))
                victim = i;
        if (victim == table.end())
            victim = table.begin();
        table.erase(victim);
    }
    // operator[] inserts a zeroed Entry; std::map references stay valid across insertions, so
    // references from the other table survive.
    return table[key];
}

void PasswordGuard::wrongLocked(Entry &e, const PasswordGuardPolicy &policy, int64_t now)
{
    ++e.wrong;
    e.lastWrongMs = now;
    // Within the allowance the wrong password is recorded but no block is set.
    if (e.wrong <= policy.freeWrong)
        return;
    // Peer policy example: the 6th wrong gives 1000 ms, the 7th 2000 and the 14th 256000. The 15th
    // doubles once more to 512000, which is capped to 300000. Doubling stops at the cap, so large
    // counts cannot overflow.
    int64_t block = policy.firstBlockMs;
    for (int i = policy.freeWrong + 1; i < e.wrong && block < policy.maxBlockMs; ++i)
        block *= 2;
    if (block > policy.maxBlockMs)
        block = policy.maxBlockMs;
    e.blockedUntilMs = now + block;
    e.blockedSinceReport = true;
}

std::string PasswordGuard::summaryLocked(const std::string &peer, Entry &e, int64_t now)
{
    // No summary is produced unless a block or refusal happened since the last one, and then at
    // most one every kGuardSummaryMs. reportedAtMs 0 means never reported, so the first summary
    // goes out at once.
    if (!e.blockedSinceReport || (e.reportedAtMs != 0 && now - e.reportedAtMs < kGuardSummaryMs))
        return std::string();
    const int64_t left = e.blockedUntilMs > now ? e.blockedUntilMs - now : 0;
    std::string line = "Подбор пароля с адреса " + (peer.empty() ? std::string("(нет)") : peer) +
                       ": неверных паролей " + std::to_string(e.wrongSinceReport) + ", отклонено проверок " +
                       std::to_string(e.refusedSinceReport);
    // The interval is shown only from the second summary on, as the time since the previous one.
    line += e.reportedAtMs != 0 ? " за " + std::to_string(secondsUp(now - e.reportedAtMs)) + " с" : std::string();
    line += left > 0 ? "; проверки с адреса отклоняются ещё " + std::to_string(secondsUp(left)) + " с"
                     : std::string("; блокировка снята");
    e.wrongSinceReport = 0;
    e.refusedSinceReport = 0;
    // Stored as 1 when the clock reads 0, because 0 marks "never reported".
    e.reportedAtMs = now != 0 ? now : 1;
    // While still blocked, a further summary stays owed, so the lifting of the block is reported
    // later.
    e.blockedSinceReport = left > 0;
    return line;
}

PasswordGuard::Verdict PasswordGuard::admit(const std::string &peer, const std::string &target)
{
    std::string line;
    Verdict verdict = Verdict::Check;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t now = m_clock();
        Entry &p = entryLocked(m_peers, peer, m_peerPolicy, now);
        Entry &t = entryLocked(m_targets, target, m_targetPolicy, now);
        // The peer's block is tested first; RefusedTarget is returned only for an unblocked peer.
        if (now < p.blockedUntilMs)
            verdict = Verdict::RefusedPeer;
        else if (now < t.blockedUntilMs)
            verdict = Verdict::RefusedTarget;
        if (verdict != Verdict::Check) {
            ++m_counts.refused;
            ++p.refusedSinceReport;
            // A refusal for a blocked target is charged to the peer and marks a summary as owed,
            // even when the peer itself is not blocked.
            p.blockedSinceReport = true;
            line = summaryLocked(peer, p, now);
        }
    }
    if (!line.empty())
        m_log(line);
    return verdict;
}

bool PasswordGuard::admitPeer(const std::string &peer)
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t now = m_clock();
        Entry &p = entryLocked(m_peers, peer, m_peerPolicy, now);
        // Unlike admit, the target table is not consulted or touched here.
        if (now >= p.blockedUntilMs)
            return true;
        ++m_counts.refused;
        ++p.refusedSinceReport;
        line = summaryLocked(peer, p, now);
    }
    if (!line.empty())
        m_log(line);
    return false;
}

void PasswordGuard::result(const std::string &peer, const std::string &target, bool right)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t now = m_clock();
        // Counted for right and wrong passwords alike.
        ++m_counts.checked;
        Entry &p = entryLocked(m_peers, peer, m_peerPolicy, now);
        if (right) {
            // A right password clears only the peer's count; the target's count and any running
            // block stay.
            p.wrong = 0;
            return;
        }
        ++m_counts.wrong;
        Entry &t = entryLocked(m_targets, target, m_targetPolicy, now);
        wrongLocked(p, m_peerPolicy, now);
        ++p.wrongSinceReport;
        // The target line is logged only when this wrong password turns an unblocked target into a
        // blocked one.
        const bool targetWasBlocked = now < t.blockedUntilMs;
        wrongLocked(t, m_targetPolicy, now);
        if (!targetWasBlocked && now < t.blockedUntilMs)
            lines.push_back("Подбор пароля к " + target + ": неверных паролей подряд " + std::to_string(t.wrong) +
                            ", проверки отклоняются " + std::to_string(secondsUp(t.blockedUntilMs - now)) + " с");
        std::string summary = summaryLocked(peer, p, now);
        if (!summary.empty())
            lines.push_back(summary);
    }
    for (const std::string &line : lines)
        m_log(line);
}

PasswordGuardCounts PasswordGuard::counts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock();
    // The totals are copied, and the blocked figures are recounted from the deadlines at this
    // moment.
    PasswordGuardCounts c = m_counts;
    c.blockedPeers = 0;
    c.blockedTargets = 0;
    for (const auto &p : m_peers)
        c.blockedPeers += now < p.second.blockedUntilMs ? 1 : 0;
    for (const auto &t : m_targets)
        c.blockedTargets += now < t.second.blockedUntilMs ? 1 : 0;
    return c;
}

int64_t PasswordGuard::leftLocked(const Table &table, const std::string &key, int64_t now)
{
    const auto it = table.find(key);
    // Returns 0 for an unknown key or an expired block.
    return it != table.end() && it->second.blockedUntilMs > now ? it->second.blockedUntilMs - now : 0;
}

int64_t PasswordGuard::peerBlockLeftMs(const std::string &peer) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return leftLocked(m_peers, peer, m_clock());
}

int64_t PasswordGuard::targetBlockLeftMs(const std::string &target) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return leftLocked(m_targets, target, m_clock());
}

bool PeerMayTryPassword(const QString &peer) { return PasswordGuard::instance().admitPeer(peer.toStdString()); }

GuardedPassword CheckPasswordGuarded(const QString &password, const QString &key, const SGroupDescr *group,
                                     const QString &peer, const QString &target)
{
    PasswordGuard &guard = PasswordGuard::instance();
    const std::string from = peer.toStdString();
    // The target is lowercased, so GUIDs differing only in letter case share one entry; the peer
    // is used exactly as given.
    const std::string to = target.toLower().toStdString();
    // On a refusal nothing is deciphered and result() is not called.
    if (guard.admit(from, to) != PasswordGuard::Verdict::Check)
        return GuardedPassword::Refused;
    const bool right = CheckPassword(password, key, group);
    // admit and result take the lock separately, so other threads' outcomes may be recorded
    // between them.
    guard.result(from, to, right);
    return right ? GuardedPassword::Accepted : GuardedPassword::Wrong;
}
