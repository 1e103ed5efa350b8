#ifndef SUPERVISION_LINKSCHEDULER_H
#define SUPERVISION_LINKSCHEDULER_H

// One thread serves the links of all servers. It keeps each link's next
// 2-second deadline and sleeps until the earliest one or a wake, so it costs
// nothing between passes; every link due at a wake gets its pass in that
// wake. A connect blocks (up to the open time limit per address), so it runs
// on a short-lived registry thread tagged with its server, at most one per
// link, and the link comes back to the scheduler when it is done.
//
// The scheduler thread is a registry thread that runs while there are links
// and ends when the last one is gone (the service's stop ends them all);
// whoever takes the last link out joins it.
//
// Locks: m_mutex is taken last. The scheduler never holds it while it takes
// g_ModelMutex or a server's lock; add() takes it inside g_ModelMutex.
// Under it only a session being opened is closed (RVXCliClose), which calls
// no handler.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "TrkRvx.h"

struct SSrvDescr;

class LinkScheduler {
public:
    using Clock = std::chrono::steady_clock;

    static LinkScheduler &instance();

    // Opens the link of `s` for its current start time. A link that ends at
    // once (service stopping, server not listed) is announced and closed
    // right here. False when the scheduler thread could not be made.
    bool add(SSrvDescr *s);
    // Every link looks at its end conditions now.
    void wake();
    // Takes the links of `s` out, waiting up to `timeoutMs` for a pass or a
    // connect that works on them (a connect is given up). Logs the close of
    // each link taken out. False when one was still busy at the bound.
    bool forget(const SSrvDescr *s, int timeoutMs);
    // Links held (all when null).
    int count(const SSrvDescr *s);

    // The scheduler thread's loop; returns when no link is left.
    void run();

    // The deadline of the pass after one at `from`: a full cycle later,
    // rounded up to a tick so that links close in time share one wake.
    static Clock::time_point nextDue(Clock::time_point from);

private:
    LinkScheduler() = default;
    struct Link {
        SSrvDescr *server;
        double mark;                       // start time the link belongs to
        Clock::time_point due;             // next pass; max = only on a wake
        bool ready = false;                // announced; until then untouched
        bool busy = false;                 // a pass of the scheduler works on it
        bool connecting = false;           // a connect thread works on it
        bool check = true;                 // look at the end conditions now
        bool forgotten = false;            // its server goes away
        bool giveUp = false;               // the connect in progress is given up
        RVXCli *session = nullptr;         // the session a connect is opening
    };
    class Watch;
    struct Work;

    bool settledLocked(const SSrvDescr *s) const;
    void giveUpLocked(Link &link);
    // Closes again the sessions of given-up connects (of `s`, all when null);
    // true when there was one.
    bool recloseGivenUpLocked(const SSrvDescr *s);
    void joinEnded();
    void runPass(std::vector<Work> &batch);
    void runConnect(Link *link);

    std::mutex m_mutex;                    // guards every field below
    std::condition_variable m_wake;        // the scheduler thread waits here
    std::condition_variable m_settled;     // a link is no longer busy or connecting,
                                           // or the scheduler thread ended
    std::list<Link> m_links;
    uint64_t m_generation = 0;             // counts wake() calls
    uint64_t m_seen = 0;                   // the generation the scheduler has seen
    bool m_running = false;                // a scheduler thread serves m_links
};

#endif
