/*
 * Per-origin token buckets, plus an optional shared bucket for all origins, decide whether a log
 * line may be written. Admit finds or creates the origin's bucket, refills it by elapsed time, and
 * spends one line only when the shared bucket can pay too. Otherwise it counts the loss, and that
 * count is handed back through Admit's verdict or Flush at most once a second. Flush also forgets
 * buckets that are full and owe no report. All state is guarded by m_mutex, and callers supply the
 * time.
 */
#include "core/LogRateGate.h"

#include <algorithm>

const char *const LogRateGate::kOverflowOrigin = "*";

LogRateGate::LogRateGate(Share perOrigin, Share total, size_t maxOrigins)
    : m_perOrigin(perOrigin), m_total(total), m_maxOrigins(maxOrigins)
{
    // The shared bucket starts full, so a burst right after construction is admitted.
    m_all.refilled = Clock::now();
    m_all.lines = total.burst;
}

void LogRateGate::refill(Bucket &b, const Share &share, Clock::time_point now)
{
    // A time at or before the last refill adds nothing, so an older `now` can neither shrink the
    // bucket nor move `refilled` back.
    if (now <= b.refilled)
        return;
    const double seconds = std::chrono::duration<double>(now - b.refilled).count();
    b.lines = std::min(share.burst, b.lines + seconds * share.perSecond);
    b.refilled = now;
}

bool LogRateGate::reportDue(const Bucket &b, Clock::time_point now)
{
    return b.leftOut > 0 && now - b.reported >= std::chrono::seconds(1);
}

LogRateGate::Verdict LogRateGate::Admit(const std::string &origin, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_origins.find(origin);
    if (it == m_origins.end()) {
        // Known origins keep their own bucket; once maxOrigins entries exist, every unknown origin
        // uses the single kOverflowOrigin entry.
        const std::string &key = m_origins.size() < m_maxOrigins ? origin : std::string(kOverflowOrigin);
        it = m_origins.find(key);
        if (it == m_origins.end())
            it = m_origins.emplace(key, Bucket{now, m_perOrigin.burst, now, 0}).first;
    }
    Bucket &b = it->second;
    refill(b, m_perOrigin, now);
    const bool common = m_total.perSecond > 0;
    if (common)
        refill(m_all, m_total, now);
    Verdict v;
    // A refused line spends from neither bucket, so an origin loses nothing from its own share
    // while only the shared bucket is empty.
    if (b.lines >= 1 && (!common || m_all.lines >= 1)) {
        b.lines -= 1;
        if (common)
            m_all.lines -= 1;
        v.admit = true;
    } else {
        if (b.leftOut == 0)
            b.reported = now;   // a second of losses before the first report
        ++b.leftOut;
    }
    // Example: a loss at 0 s and two more at 0.4 s give leftOut 3; any Admit at or after 1 s, even
    // an admitted one, returns 3 and starts over.
    if (reportDue(b, now)) {
        v.leftOut = b.leftOut;
        b.leftOut = 0;
        b.reported = now;
    }
    return v;
}

std::vector<std::pair<std::string, long>> LogRateGate::Flush(Clock::time_point now)
{
    std::vector<std::pair<std::string, long>> report;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_origins.begin(); it != m_origins.end();) {
        Bucket &b = it->second;
        // Only per-origin buckets are refilled here; the shared bucket changes only in Admit.
        refill(b, m_perOrigin, now);
        if (reportDue(b, now)) {
            report.emplace_back(it->first, b.leftOut);
            b.leftOut = 0;
            b.reported = now;
        }
        // A full bucket with nothing to report is what a new origin gets.
        if (b.leftOut == 0 && b.lines >= m_perOrigin.burst)
            it = m_origins.erase(it);
        else
            ++it;
    }
    return report;
}
