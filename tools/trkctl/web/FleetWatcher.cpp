#include "web/FleetWatcher.h"

#include <QDateTime>
#include <QHostAddress>
#include <algorithm>
#include <chrono>

namespace trkweb {

FleetWatcher::FleetWatcher(FleetSource &source, const QStringList &hosts, int statusPeriodMs, int discoveryPeriodMs)
    : m_source(source), m_statusPeriodMs(statusPeriodMs), m_discoveryPeriodMs(discoveryPeriodMs)
{
    for (const QString &h : hosts) {
        ComputerCard c;
        c.service.address = h;
        m_cards.push_back(c);
    }
}

FleetWatcher::~FleetWatcher()
{
    stop();
}

void FleetWatcher::start()
{
    m_thread = std::thread(&FleetWatcher::run, this);
}

void FleetWatcher::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void FleetWatcher::poke()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_poked = true;
    }
    m_wake.notify_all();
}

// Cards in the order of their addresses, so they keep their places on the page.
std::vector<ComputerCard> FleetWatcher::snapshot() const
{
    std::vector<ComputerCard> cards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cards = m_cards;
    }
    std::stable_sort(cards.begin(), cards.end(), [](const ComputerCard &a, const ComputerCard &b) {
        return QHostAddress(a.service.address).toIPv4Address() < QHostAddress(b.service.address).toIPv4Address();
    });
    return cards;
}

bool FleetWatcher::find(const QString &address, ComputerCard *card) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ComputerCard &c : m_cards) {
        if (c.service.address == address) {
            *card = c;
            return true;
        }
    }
    return false;
}

uint64_t FleetWatcher::rounds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rounds;
}

void FleetWatcher::run()
{
    using Clock = std::chrono::steady_clock;
    auto nextDiscovery = Clock::now();
    for (;;) {
        const bool discover = Clock::now() >= nextDiscovery;
        if (discover)
            nextDiscovery = Clock::now() + std::chrono::milliseconds(m_discoveryPeriodMs);
        round(discover);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(m_statusPeriodMs), [this] { return m_stop || m_poked; });
        if (m_stop)
            return;
        m_poked = false;
    }
}

// One pass: who answers (when due), then the status of every known computer.
// The network is asked without the lock held; results are merged under it.
void FleetWatcher::round(bool discover)
{
    if (discover) {
        std::vector<FoundService> found;
        QString error;
        m_source.discover(&found, &error);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ComputerCard &c : m_cards)
            c.answering = false;
        for (const FoundService &f : found) {
            bool known = false;
            for (ComputerCard &c : m_cards) {
                if (c.service.address == f.address) {
                    c.service = f;
                    c.answering = true;
                    known = true;
                }
            }
            if (!known) {
                ComputerCard c;
                c.service = f;
                c.answering = true;
                m_cards.push_back(c);
            }
        }
    }
    std::vector<QString> addresses;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const ComputerCard &c : m_cards)
            addresses.push_back(c.service.address);
    }
    for (const QString &address : addresses) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        ComputerStatus s;
        QString error;
        const bool ok = m_source.status(address, &s, &error);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ComputerCard &c : m_cards) {
            if (c.service.address != address)
                continue;
            c.error = ok ? QString() : error;
            // A computer counts as answering while its status requests succeed.
            if (ok) {
                c.answering = true;
                c.hasStatus = true;
                c.status = s;
                c.updatedMs = QDateTime::currentMSecsSinceEpoch();
            } else {
                c.answering = false;
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (discover)
        ++m_rounds;
}

}  // namespace trkweb
