#ifndef SUPERVISION_THREADREGISTRY_H
#define SUPERVISION_THREADREGISTRY_H

// Supervision threads are joinable threads kept here instead of detached
// ones, tagged with the object they work on, so that whoever frees that
// object first joins them (with a bound) and no thread outlives its data.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class ThreadRegistry {
public:
    static ThreadRegistry &instance();

    // Starts `fn` on a new thread tagged with `owner`. Also joins threads that
    // have finished since. False when the thread could not be created.
    bool start(const void *owner, std::function<void()> fn);
    // Joins the threads tagged with `owner` (all threads when null) that end
    // within `timeoutMs`. The calling thread itself is skipped. True when none
    // of them is left running.
    bool join(const void *owner, int timeoutMs);
    // Number of threads tagged with `owner` (all when null) not yet joined.
    int count(const void *owner);
    // Number of threads tagged with `owner` (all when null) still running,
    // the calling thread aside.
    int pending(const void *owner);

private:
    ThreadRegistry() = default;
    struct Entry {
        const void *owner;
        std::thread thread;
        bool done = false;
    };
    void joinFinished_(std::unique_lock<std::mutex> &lock, const void *owner, bool all);
    // Caller holds m_mutex.
    int pendingLocked_(const void *owner) const;

    std::mutex m_mutex;               // guards m_entries
    std::condition_variable m_ended;  // a thread has finished
    std::list<Entry> m_entries;
};

#endif
