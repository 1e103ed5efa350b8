#include "supervision/ThreadRegistry.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "core/LogDebug.h"

ThreadRegistry &ThreadRegistry::instance()
{
    // Never destroyed: a thread still running at exit must not meet a
    // destroyed registry.
    static ThreadRegistry *registry = new ThreadRegistry;
    return *registry;
}

bool ThreadRegistry::start(const void *owner, std::function<void()> fn)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    joinFinished_(lock, nullptr, true);
    m_entries.push_back(Entry{owner, std::thread(), false});
    Entry *entry = &m_entries.back();
    try {
        entry->thread = std::thread([this, entry, fn = std::move(fn)]() {
            try {
                fn();
            } catch (...) {
            }
            // Threads that ended before this one are joined here, so their
            // stacks go back now and not only at the next start or join (a
            // burst of short threads would otherwise keep a stack each).
            // Only earlier ends are taken, so two threads never join each other.
            std::vector<std::thread> earlier;
            {
                std::lock_guard<std::mutex> done(m_mutex);
                for (auto it = m_entries.begin(); it != m_entries.end();) {
                    if (it->done) {
                        earlier.push_back(std::move(it->thread));
                        it = m_entries.erase(it);
                    } else {
                        ++it;
                    }
                }
                entry->done = true;
                m_ended.notify_all();
            }
            for (std::thread &t : earlier)
                t.join();
        });
    } catch (const std::system_error &) {
        m_entries.pop_back();
        return false;
    }
    return true;
}

// Joins the finished entries that match. Joining waits only for the tail of
// a thread that has already marked itself done, so the lock is released for it.
void ThreadRegistry::joinFinished_(std::unique_lock<std::mutex> &lock, const void *owner, bool all)
{
    std::vector<std::thread> finished;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->done && (all || it->owner == owner)) {
            finished.push_back(std::move(it->thread));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    if (finished.empty())
        return;
    lock.unlock();
    for (std::thread &t : finished)
        t.join();
    lock.lock();
}

bool ThreadRegistry::join(const void *owner, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait_until(lock, until, [&]() { return pendingLocked_(owner) == 0; });
    const bool allEnded = pendingLocked_(owner) == 0;
    joinFinished_(lock, owner, owner == nullptr);
    return allEnded;
}

int ThreadRegistry::count(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Entry &e : m_entries)
        if (!owner || e.owner == owner)
            ++n;
    return n;
}

int ThreadRegistry::pending(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return pendingLocked_(owner);
}

int ThreadRegistry::pendingLocked_(const void *owner) const
{
    const auto self = std::this_thread::get_id();
    int n = 0;
    for (const Entry &e : m_entries)
        if ((!owner || e.owner == owner) && !e.done && e.thread.get_id() != self)
            ++n;
    return n;
}
