#include "RVXServer/CommandThreadLimit.h"

CommandThreadLimit::Slot &CommandThreadLimit::Slot::operator=(Slot &&other) noexcept
{
    if (this != &other) {
        Release();
        m_owner = std::move(other.m_owner);
    }
    return *this;
}

void CommandThreadLimit::Slot::Release()
{
    if (m_owner) {
        m_owner->m_running.fetch_sub(1);
        m_owner.reset();
    }
}

CommandThreadLimit::Slot CommandThreadLimit::TryAcquire(const std::shared_ptr<CommandThreadLimit> &limit)
{
    if (!limit)
        return Slot();
    int running = limit->m_running.load();
    do {
        if (running >= limit->m_maximum)
            return Slot();
    } while (!limit->m_running.compare_exchange_weak(running, running + 1));
    return Slot(limit);
}

std::shared_ptr<CommandThreadLimit> PeerCommandLimits::ForPeer(const std::string &peer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Limits nobody holds any more go first; the map never outgrows the
    // slots held.
    for (auto it = m_limits.begin(); it != m_limits.end();)
        it = it->second.expired() ? m_limits.erase(it) : std::next(it);
    std::shared_ptr<CommandThreadLimit> limit = m_limits[peer].lock();
    if (!limit) {
        limit = std::make_shared<CommandThreadLimit>(m_maximum);
        m_limits[peer] = limit;
    }
    return limit;
}

size_t PeerCommandLimits::Peers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t alive = 0;
    for (const auto &entry : m_limits)
        alive += entry.second.expired() ? 0 : 1;
    return alive;
}
