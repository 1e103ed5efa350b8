/*
 * A fixed set of worker threads share one task deque and one mutex. submit queues a task and wakes
 * one worker, and waitIdle blocks until the deque is empty and no task is running. The destructor
 * sets the stop flag, wakes every worker and joins them, and workers keep taking tasks until the
 * deque is empty. RaiseDescriptorLimit lifts the soft descriptor limit as far as the hard limit
 * allows and returns how many sessions fit.
 */
#include "FleetPool.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace trkctl {

FleetPool::FleetPool(int threads)
{
    // At least one worker is started, even for zero or a negative count.
    for (int i = 0; i < std::max(1, threads); ++i)
        m_threads.emplace_back(&FleetPool::run, this);
}

FleetPool::~FleetPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void FleetPool::submit(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_work.notify_one();
}

void FleetPool::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // It returns only when both the deque is empty and no worker is inside a task, checked under
    // the same mutex the workers use.
    m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

int FleetPool::busy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A snapshot of the queued tasks plus those running, which may change once the lock is
    // released.
    return int(m_queue.size()) + m_running;
}

// Tasks queued before the stop still run: the destructor of a pool whose
// caller gave up waiting ends when their own time-outs have passed.
void FleetPool::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // Reached empty only when stopping, since the wait returns early only on stop; a stop with
        // tasks still queued keeps this worker running them.
        if (m_queue.empty())
            return;
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        // The lock is released while the task runs, so other workers and submit are not held up by
        // it.
        lock.unlock();
        task();
        task = nullptr;   // its captures go before the pool counts it done
        lock.lock();
        --m_running;
        // Idle is signalled only when the last running task ends with nothing queued.
        if (m_queue.empty() && m_running == 0)
            m_idle.notify_all();
    }
}

// On a failed getrlimit, `why` is set and the full `sessions` is returned. Otherwise the soft
// limit is raised toward sessions × kDescriptorsPerSession + kDescriptorReserve, capped at the
// hard limit, and a refused setrlimit keeps the old limit.
int RaiseDescriptorLimit(int sessions, QString *why)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        *why = QStringLiteral("the descriptor limit cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return sessions;
    }
    const rlim_t wanted = rlim_t(sessions) * kDescriptorsPerSession + kDescriptorReserve;
    if (r.rlim_cur < wanted) {
        rlimit raised = r;
        raised.rlim_cur = std::min(wanted, r.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            r = raised;
    }
    // An unlimited soft limit counts as exactly the wanted figure, so every session fits.
    const long allowed = long(r.rlim_cur == RLIM_INFINITY ? wanted : r.rlim_cur);
    // At least one session is always allowed, even when the limit is below the reserve.
    const int fits = int(std::max<long>(1, (allowed - kDescriptorReserve) / kDescriptorsPerSession));
    if (fits >= sessions)
        return sessions;
    *why = QStringLiteral("the descriptor limit (%1, hard limit %2) allows %3 Monitor sessions at once, not %4; "
                          "raise it with ulimit -n or LimitNOFILE=")
               .arg(qulonglong(r.rlim_cur))
               .arg(r.rlim_max == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(qulonglong(r.rlim_max)))
               .arg(fits)
               .arg(sessions);
    return fits;
}

}  // namespace trkctl
