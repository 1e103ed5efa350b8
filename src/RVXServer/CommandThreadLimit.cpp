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
