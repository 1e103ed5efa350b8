#ifndef TRKCTL_FLEETPOOL_H
#define TRKCTL_FLEETPOOL_H

// A bounded set of threads that ask computers at the same time: each task
// (one computer's Monitor session) runs with its own time-out, so a computer
// that hangs or has gone away holds one thread, never the others' answers.

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trkctl {

class FleetPool {
public:
    explicit FleetPool(int threads);
    ~FleetPool();   // ends the threads once the queued tasks are done
    FleetPool(const FleetPool &) = delete;
    FleetPool &operator=(const FleetPool &) = delete;

    int threads() const { return int(m_threads.size()); }
    void submit(std::function<void()> task);
    // Waits until no task is queued or running.
    void waitIdle();
    int busy() const;   // queued plus running

private:
    void run();

    mutable std::mutex m_mutex;   // guards m_queue, m_running, m_stop
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    int m_running = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Descriptors a pool of `sessions` concurrent Monitor sessions may need, with
// room for the process's own.
constexpr int kDescriptorsPerSession = 2;
constexpr int kDescriptorReserve = 64;

// Raises the soft descriptor limit towards `wanted` (up to the hard limit).
// Returns how many sessions the limit then allows; `why` tells what held it
// back when that is fewer than asked.
int RaiseDescriptorLimit(int sessions, QString *why);

}  // namespace trkctl

#endif
