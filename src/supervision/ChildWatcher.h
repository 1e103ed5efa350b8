#ifndef SUPERVISION_CHILDWATCHER_H
#define SUPERVISION_CHILDWATCHER_H

// One thread watches the end of every supervised child, so a running child
// costs no thread of its own. Each child is a pidfd (readable once the
// process has ended, also for a process that is not our own child, as the
// program behind a su chain) in one epoll set; an eventfd wakes the thread
// to stop. Between ends the thread sleeps in epoll_wait and costs nothing.
//
// When a child ends, its registration is dropped and the end handling given
// with it runs on a short registry thread tagged with the same owner (the
// server or program descriptor), so a slow end handling of one child (grace
// periods, a restart) never delays another. The registry thread is made
// before the registration goes, so "no registration and no thread of the
// owner" holds only once nothing works on the owner any more: joinOwner().
//
// Where no pidfd can be had, watch() says so and the caller waits for the
// end itself, on its own thread, as before.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class ChildWatcher {
public:
    // Never destroyed: a registry thread still running at exit must not meet
    // a destroyed watcher.
    static ChildWatcher &instance();

    // Watches process `pid` for `owner`: `onEnd` runs once after the process
    // ended, on a registry thread tagged with `owner` (on the watcher thread
    // itself when no thread can be made). False when nothing was registered:
    // the process is gone already, or no pidfd or watcher thread could be had
    // (logged once); the caller then handles the end itself.
    bool watch(const void *owner, int pid, std::function<void()> onEnd);
    // Registrations held for `owner` (all when null).
    int count(const void *owner);
    // Waits until no registration of `owner` is left; false after `timeoutMs`.
    bool waitUnwatched(const void *owner, int timeoutMs);
    // Ends the watcher thread (at the service's stop). Registrations left
    // stay registered and are watched again by the thread a later watch()
    // starts.
    void stop();
    // Whether the watcher thread runs.
    bool running();

    // Waits, bounded by `timeoutMs` in all, until no registration of `owner`
    // is left and every registry thread tagged with it has ended: nothing
    // works on `owner` any more. False when something still does.
    static bool joinOwner(const void *owner, int timeoutMs);

private:
    ChildWatcher() = default;
    ~ChildWatcher() = default;
    struct Registration {
        const void *owner;
        int pidfd;
        std::function<void()> onEnd;
    };
    // Opens the epoll set and the eventfd and starts the thread; caller
    // holds m_mutex. False when any of them cannot be had.
    bool ensureThreadLocked_();
    void run_(int epollFd, int wakeFd);
    void ended_(uint64_t id);

    // Idle: no thread; Running: the thread watches; Stopping: stop() joins
    // it, and watch() registers nothing meanwhile.
    enum class State { Idle, Running, Stopping };

    std::mutex m_mutex;                 // guards everything below but m_thread
    std::condition_variable m_changed;  // a registration went
    std::map<uint64_t, Registration> m_registrations;
    uint64_t m_nextId = 1;              // 0 is the eventfd's mark in the epoll set
    // Made by the first watch() and kept for the life of the process.
    int m_epollFd = -1;
    int m_wakeFd = -1;
    State m_state = State::Idle;
    // Assigned under m_mutex while Idle; joined by stop() while Stopping.
    std::thread m_thread;
};

#endif
