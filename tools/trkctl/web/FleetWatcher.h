#ifndef TRKCTL_WEB_FLEETWATCHER_H
#define TRKCTL_WEB_FLEETWATCHER_H

// Keeps the picture of the fleet fresh on threads of its own, so that pages
// read it at once and no number of open pages multiplies the requests sent
// to the services (one of which, the status byte, is reported only once).
//
// Every period each computer is asked once, through a bounded pool of
// sessions, each request with its own time-out: a computer that hangs or has
// gone away holds one session, and the others keep the period. A computer
// whose previous answer has not come when its next is due is marked late (its
// last status stays shown); one that stays silent longer than the time set
// is dropped from the view (computers named by the operator always stay).
// Discovery runs on a thread of its own, so its window delays no status.

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "web/FleetSource.h"

namespace trkctl {
class FleetPool;
}

namespace trkweb {

struct ComputerCard {
    FoundService service;        // address is the key; computer empty until it answered
    bool answering = false;      // answered the last discovery or status request
    bool late = false;           // its status request of the last period has not returned yet
    bool hasStatus = false;
    QString error;               // why the last status request failed
    ComputerStatus status;
    qint64 updatedMs = 0;        // epoch ms of the last status
    qint64 heardMs = 0;          // epoch ms of the last answer of any kind (or when it was added)
};

struct WatchLimits {
    int sessions = 64;           // status requests at once
    int forgetAfterMs = 0;       // drop a computer silent this long; 0: never
};

class FleetWatcher {
public:
    // `hosts`: computers shown even before (or without) an answer.
    FleetWatcher(FleetSource &source, const QStringList &hosts, int statusPeriodMs, int discoveryPeriodMs,
                 const WatchLimits &limits = WatchLimits());
    ~FleetWatcher();
    FleetWatcher(const FleetWatcher &) = delete;
    FleetWatcher &operator=(const FleetWatcher &) = delete;

    void start();
    void stop();   // returns when its threads have ended (requests under way end at their time-outs)
    // Asks for a status round now (after a control command).
    void poke();

    std::vector<ComputerCard> snapshot() const;
    bool find(const QString &address, ComputerCard *card) const;
    // Status rounds whose every request has returned (a page test waits for the first).
    uint64_t rounds() const;
    // Milliseconds between the starts of the last two status rounds (0 before two).
    qint64 lastPeriodMs() const;

private:
    using Key = std::pair<quint32, QString>;   // IPv4 address as a number first: the page's order
    static Key keyOf(const QString &address);

    void runRounds();
    void runDiscovery();
    void discoverOnce();
    void startRound();
    struct Round;
    void statusOf(const QString &address, const std::shared_ptr<Round> &round);

    FleetSource &m_source;
    const int m_statusPeriodMs;
    const int m_discoveryPeriodMs;
    const WatchLimits m_limits;

    mutable std::mutex m_mutex;        // guards everything below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_poked = false;
    bool m_discovered = false;         // the first discovery has ended
    uint64_t m_rounds = 0;
    qint64 m_lastRoundStartMs = 0;
    qint64 m_lastPeriodMs = 0;
    struct Entry {
        ComputerCard card;
        bool inFlight = false;         // its status request is under way
        bool named = false;            // given by the operator: never dropped
    };
    std::map<Key, Entry> m_cards;

    std::unique_ptr<trkctl::FleetPool> m_pool;   // made by start(), ended by stop()
    std::thread m_rounder;
    std::thread m_discoverer;
};

}  // namespace trkweb

#endif
