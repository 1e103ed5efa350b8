#ifndef TRKCTL_WEB_FLEETWATCHER_H
#define TRKCTL_WEB_FLEETWATCHER_H

// Keeps the picture of the fleet fresh on a thread of its own, so that pages
// read it at once and no number of open pages multiplies the requests sent
// to the services (one of which, the status byte, is reported only once).

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "web/FleetSource.h"

namespace trkweb {

struct ComputerCard {
    FoundService service;        // address is the key; computer empty until it answered
    bool answering = false;      // answered the last discovery or status request
    bool hasStatus = false;
    QString error;               // why the last status request failed
    ComputerStatus status;
    qint64 updatedMs = 0;        // epoch ms of the last status
};

class FleetWatcher {
public:
    // `hosts`: computers shown even before (or without) an answer.
    FleetWatcher(FleetSource &source, const QStringList &hosts, int statusPeriodMs, int discoveryPeriodMs);
    ~FleetWatcher();
    FleetWatcher(const FleetWatcher &) = delete;
    FleetWatcher &operator=(const FleetWatcher &) = delete;

    void start();
    void stop();   // returns when the thread has ended
    // Asks for a status round now (after a control command).
    void poke();

    std::vector<ComputerCard> snapshot() const;
    bool find(const QString &address, ComputerCard *card) const;
    // Discovery rounds done (a page test waits for the first).
    uint64_t rounds() const;

private:
    void run();
    void round(bool discover);

    FleetSource &m_source;
    const int m_statusPeriodMs;
    const int m_discoveryPeriodMs;

    mutable std::mutex m_mutex;        // guards everything below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_poked = false;
    uint64_t m_rounds = 0;
    std::vector<ComputerCard> m_cards;
    std::thread m_thread;
};

}  // namespace trkweb

#endif
