#include "web/FleetWatcher.h"

#include <QDateTime>
#include <QHostAddress>
#include <atomic>
#include <chrono>

#include "FleetPool.h"

namespace trkweb {
namespace {

using Clock = std::chrono::steady_clock;

// Cards leave the lock as copies that share no string data with the watcher's
// own: Qt's shared strings count their users with atomics partly inside the Qt
// library, where ThreadSanitizer cannot see them, so a shared copy would look
// like a race to it (and a deep copy costs next to nothing at this size).
QString own(const QString &s) { return QString(s.constData(), s.size()); }

QStringList own(const QStringList &list)
{
    QStringList out;
    for (const QString &s : list)
        out << own(s);
    return out;
}

SupervisedRow own(const SupervisedRow &r)
{
    SupervisedRow o = r;
    o.guid = own(r.guid);
    o.name = own(r.name);
    o.group = own(r.group);
    o.statusFields = own(r.statusFields);
    o.state = own(r.state);
    o.started = own(r.started);
    o.lastEnd = own(r.lastEnd);
    o.lastEndAt = own(r.lastEndAt);
    o.lastEndSignal = own(r.lastEndSignal);
    o.lastStartFailure = own(r.lastStartFailure);
    return o;
}

FoundService own(const FoundService &f)
{
    return {own(f.address), own(f.computer), own(f.run), own(f.version)};
}

ComputerStatus own(const ComputerStatus &s)
{
    ComputerStatus t;
    t.service = own(s.service);
    t.cpu = s.cpu;
    t.memUsedPercent = s.memUsedPercent;
    t.memTotalKiB = s.memTotalKiB;
    t.memFreeKiB = s.memFreeKiB;
    for (const Volume &v : s.volumes)
        t.volumes.push_back({own(v.root), own(v.name), own(v.type), v.totalGiB, v.freeGiB});
    t.time = own(s.time);
    t.directory = own(s.directory);
    t.sessions = s.sessions;
    for (const SupervisedRow &r : s.servers)
        t.servers.push_back(own(r));
    for (const SupervisedRow &r : s.programs)
        t.programs.push_back(own(r));
    t.rich = s.rich;
    t.serviceInfo = {s.serviceInfo.pid, own(s.serviceInfo.version), own(s.serviceInfo.started),
                     own(s.serviceInfo.computer), own(s.serviceInfo.configurations), s.serviceInfo.stopping};
    for (const ControlOutcome &c : s.control)
        t.control.push_back({c.id, own(c.at), own(c.peer), own(c.command), own(c.target), own(c.verdict)});
    return t;
}

ComputerCard own(const ComputerCard &c)
{
    ComputerCard o;
    o.service = own(c.service);
    o.answering = c.answering;
    o.late = c.late;
    o.hasStatus = c.hasStatus;
    o.error = own(c.error);
    o.updatedMs = c.updatedMs;
    o.heardMs = c.heardMs;
    o.status = own(c.status);
    return o;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// The requests of one status round still under way; the last to return
// counts the round.
struct FleetWatcher::Round {
    std::atomic<int> left{1};   // one for the round's own start, released when all are sent
};

FleetWatcher::Key FleetWatcher::keyOf(const QString &address)
{
    bool v4 = false;
    const quint32 a = QHostAddress(address).toIPv4Address(&v4);
    return {v4 ? a : 0xffffffffu, address};
}

FleetWatcher::FleetWatcher(FleetSource &source, const QStringList &hosts, int statusPeriodMs, int discoveryPeriodMs,
                           const WatchLimits &limits)
    : m_source(source), m_statusPeriodMs(statusPeriodMs), m_discoveryPeriodMs(discoveryPeriodMs), m_limits(limits)
{
    const qint64 now = nowMs();
    for (const QString &h : hosts) {
        Entry &e = m_cards[keyOf(h)];
        e.card.service.address = own(h);
        e.card.heardMs = now;
        e.named = true;
    }
}

FleetWatcher::~FleetWatcher()
{
    stop();
}

void FleetWatcher::start()
{
    m_pool = std::make_unique<trkctl::FleetPool>(m_limits.sessions);
    m_discoverer = std::thread(&FleetWatcher::runDiscovery, this);
    m_rounder = std::thread(&FleetWatcher::runRounds, this);
}

void FleetWatcher::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_rounder.joinable())
        m_rounder.join();
    if (m_discoverer.joinable())
        m_discoverer.join();
    m_pool.reset();   // queued requests see the stop and return at once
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
    std::lock_guard<std::mutex> lock(m_mutex);
    cards.reserve(m_cards.size());
    for (const auto &entry : m_cards)
        cards.push_back(own(entry.second.card));
    return cards;
}

bool FleetWatcher::find(const QString &address, ComputerCard *card) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_cards.find(keyOf(address));
    if (it == m_cards.end())
        return false;
    *card = own(it->second.card);
    return true;
}

uint64_t FleetWatcher::rounds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rounds;
}

qint64 FleetWatcher::lastPeriodMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPeriodMs;
}

void FleetWatcher::runDiscovery()
{
    for (;;) {
        discoverOnce();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_discovered = true;
        m_wake.notify_all();
        m_wake.wait_for(lock, std::chrono::milliseconds(m_discoveryPeriodMs), [this] { return m_stop; });
        if (m_stop)
            return;
    }
}

// Who answers: the addresses already known are asked directly as well, so
// that a broadcast answer lost on the way drops no card.
void FleetWatcher::discoverOnce()
{
    QStringList known;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_cards)
            if (!entry.second.named)
                known << own(entry.second.card.service.address);
    }
    std::vector<FoundService> found;
    QString error;
    if (!m_source.discoverKnown(known, &found, &error))
        return;
    const qint64 now = nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const FoundService &f : found) {
        Entry &e = m_cards[keyOf(f.address)];
        e.card.service = own(f);
        e.card.answering = true;
        e.card.heardMs = now;
    }
}

// Rounds start on the period's beat, whatever the previous round's slowest
// computer does; a poke starts one at once.
void FleetWatcher::runRounds()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stop || m_discovered; });
        if (m_stop)
            return;
    }
    auto next = Clock::now();
    for (;;) {
        startRound();
        next += std::chrono::milliseconds(m_statusPeriodMs);
        if (next < Clock::now())
            next = Clock::now() + std::chrono::milliseconds(m_statusPeriodMs);   // a missed beat is skipped
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_until(lock, next, [this] { return m_stop || m_poked; });
        if (m_stop)
            return;
        if (m_poked)
            next = Clock::now();
        m_poked = false;
    }
}

void FleetWatcher::startRound()
{
    auto round = std::make_shared<Round>();
    std::vector<QString> ask;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 now = nowMs();
        if (m_lastRoundStartMs > 0)
            m_lastPeriodMs = now - m_lastRoundStartMs;
        m_lastRoundStartMs = now;
        for (auto it = m_cards.begin(); it != m_cards.end();) {
            Entry &e = it->second;
            if (!e.named && m_limits.forgetAfterMs > 0 && now - e.card.heardMs > m_limits.forgetAfterMs &&
                !e.inFlight) {
                m_source.forget(e.card.service.address);
                it = m_cards.erase(it);
                continue;
            }
            if (e.inFlight) {
                e.card.late = true;   // still waiting for the last period's answer
            } else {
                e.inFlight = true;
                ask.push_back(own(e.card.service.address));
            }
            ++it;
        }
    }
    round->left += int(ask.size());
    for (const QString &address : ask)
        m_pool->submit([this, address, round] { statusOf(address, round); });
    // The round's own share: a round with nothing to ask is done at once.
    if (--round->left == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_rounds;
    }
}

// One computer's status, asked on a thread of the pool; merged under the lock.
void FleetWatcher::statusOf(const QString &address, const std::shared_ptr<Round> &round)
{
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stopping = m_stop;
    }
    ComputerStatus s;
    QString error;
    const bool ok = !stopping && m_source.status(address, &s, &error);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_cards.find(keyOf(address));
    if (it != m_cards.end()) {
        ComputerCard &c = it->second.card;
        it->second.inFlight = false;
        c.late = false;
        c.error = ok ? QString() : own(error);
        // A computer counts as answering while its status requests succeed.
        c.answering = ok;
        if (ok) {
            c.hasStatus = true;
            c.status = own(s);
            c.updatedMs = c.heardMs = nowMs();
        }
    }
    if (--round->left == 0)
        ++m_rounds;
}

}  // namespace trkweb
