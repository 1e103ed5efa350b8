#ifndef CORE_LOGRATEGATE_H
#define CORE_LOGRATEGATE_H

// How many log lines each origin (a Monitor peer, a datagram sender, a linked
// server, the sessions without a login) may cause. Each origin has a bucket
// of lines: it may spend a burst at once, and the bucket refills at a steady
// rate, so an operator's batch of commands is logged whole while a flood
// gets only the rate. Lines past the share are counted, not written; about
// once a second the count is handed back once, for a summary line. All
// origins together have a bucket as well, so many addresses cannot flood
// the log either. The number of origins remembered is bounded: past it, new
// origins share one entry.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class LogRateGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Share {
        double perSecond;   // lines a second, steadily
        double burst;       // lines at once
    };
    // `total` is the share of all origins together (perSecond 0: none).
    LogRateGate(Share perOrigin, Share total, size_t maxOrigins = 1024);

    struct Verdict {
        bool admit = false;
        long leftOut = 0;   // lines the origin lost since its last report: report them now
    };
    Verdict Admit(const std::string &origin, Clock::time_point now);

    // Origins with lines left out and no report for a second, with their
    // counts; origins with a full bucket and nothing to report are forgotten.
    std::vector<std::pair<std::string, long>> Flush(Clock::time_point now);

    static const char *const kOverflowOrigin;

private:
    struct Bucket {
        Clock::time_point refilled;
        double lines = 0;
        Clock::time_point reported;
        long leftOut = 0;
    };
    static void refill(Bucket &b, const Share &share, Clock::time_point now);
    static bool reportDue(const Bucket &b, Clock::time_point now);

    const Share m_perOrigin;
    const Share m_total;
    const size_t m_maxOrigins;
    std::mutex m_mutex;   // guards the two below
    std::unordered_map<std::string, Bucket> m_origins;
    Bucket m_all;
};

#endif
