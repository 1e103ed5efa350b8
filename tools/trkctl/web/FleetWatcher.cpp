#include "web/FleetWatcher.h"

#include <QDateTime>
#include <QHostAddress>
#include <algorithm>
#include <chrono>

namespace trkweb {
namespace {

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
    o.lastStartFailure = own(r.lastStartFailure);
    return o;
}

ComputerCard own(const ComputerCard &c)
{
    ComputerCard o;
    o.service = {own(c.service.address), own(c.service.computer), own(c.service.run), own(c.service.version)};
    o.answering = c.answering;
    o.hasStatus = c.hasStatus;
    o.error = own(c.error);
    o.updatedMs = c.updatedMs;
    const ComputerStatus &s = c.status;
    ComputerStatus &t = o.status;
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
    return o;
}

}  // namespace

FleetWatcher::FleetWatcher(FleetSource &source, const QStringList &hosts, int statusPeriodMs, int discoveryPeriodMs)
    : m_source(source), m_statusPeriodMs(statusPeriodMs), m_discoveryPeriodMs(discoveryPeriodMs)
{
    for (const QString &h : hosts) {
        ComputerCard c;
        c.service.address = own(h);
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
        for (const ComputerCard &c : m_cards)
            cards.push_back(own(c));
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
            *card = own(c);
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
            addresses.push_back(own(c.service.address));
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
