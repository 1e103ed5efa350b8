#include "supervision/ChildWatcher.h"

#include <QString>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "core/LogDebug.h"
#include "supervision/SysCalls.h"
#include "supervision/ThreadRegistry.h"

namespace {

constexpr uint64_t kWakeMark = 0;   // the eventfd's data in the epoll set
constexpr int kEventsPerWait = 32;
// Pause after an epoll_wait failure that should not happen, so that it can
// never turn into a busy loop.
constexpr int kWaitFailurePauseMs = 1000;

std::atomic<bool> g_fallbackLogged{false};

// Said once per run, not at every child: a system without pidfds would
// otherwise say it at every start.
void logFallbackOnce(const char *what, int err)
{
    if (g_fallbackLogged.exchange(true))
        return;
    CLogDebug() << QString("Общее наблюдение за окончанием процессов недоступно (%1: %2): окончание процесса "
                           "ожидает отдельный поток.")
                       .arg(what)
                       .arg(QString::fromLocal8Bit(strerror(err)));
}

void runCaught(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

ChildWatcher &ChildWatcher::instance()
{
    static ChildWatcher *watcher = new ChildWatcher;
    return *watcher;
}

bool ChildWatcher::watch(const void *owner, int pid, std::function<void()> onEnd)
{
    if (pid <= 0)
        return false;
    const int pidfd = Sys().pidfdOpen(pid);
    if (pidfd < 0) {
        // A process already gone needs no watching; anything else means no
        // pidfd on this system.
        if (errno != ESRCH)
            logFallbackOnce("pidfd_open", errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Stopping || !ensureThreadLocked_()) {
        close(pidfd);
        return false;
    }
    const uint64_t id = m_nextId++;
    m_registrations.emplace(id, Registration{owner, pidfd, std::move(onEnd)});
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
        const int err = errno;
        m_registrations.erase(id);
        close(pidfd);
        logFallbackOnce("epoll_ctl", err);
        return false;
    }
    return true;
}

bool ChildWatcher::ensureThreadLocked_()
{
    if (m_epollFd < 0) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            logFallbackOnce("epoll_create1", errno);
            return false;
        }
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            logFallbackOnce("eventfd", errno);
            close(ep);
            return false;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeMark;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
            logFallbackOnce("epoll_ctl", errno);
            close(wake);
            close(ep);
            return false;
        }
        // Kept for the life of the process, as the watcher itself.
        m_epollFd = ep;
        m_wakeFd = wake;
    }
    if (m_state == State::Running)
        return true;
    try {
        m_thread = std::thread([this, ep = m_epollFd, wake = m_wakeFd]() { run_(ep, wake); });
    } catch (const std::system_error &e) {
        logFallbackOnce("std::thread", e.code().value());
        return false;
    }
    m_state = State::Running;
    return true;
}

void ChildWatcher::run_(int epollFd, int wakeFd)
{
    struct epoll_event events[kEventsPerWait];
    for (;;) {
        const int n = epoll_wait(epollFd, events, kEventsPerWait, -1);
        if (n < 0) {
            if (errno != EINTR) {
                static std::atomic<bool> logged{false};
                if (!logged.exchange(true))
                    CLogDebug() << "ChildWatcher: epoll_wait: " + QString::fromLocal8Bit(strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(kWaitFailurePauseMs));
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 != kWakeMark) {
                ended_(events[i].data.u64);
                continue;
            }
            uint64_t value;
            while (read(wakeFd, &value, sizeof(value)) < 0 && errno == EINTR) {
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_state == State::Stopping)
                return;
        }
    }
}

// The process of registration `id` has ended: its end handling goes to a
// registry thread of its owner, made before the registration is dropped.
void ChildWatcher::ended_(uint64_t id)
{
    const void *owner;
    int pidfd;
    std::function<void()> onEnd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_registrations.find(id);
        if (it == m_registrations.end())
            return;
        owner = it->second.owner;
        pidfd = it->second.pidfd;
        onEnd = it->second.onEnd;
    }
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, pidfd, nullptr);
    close(pidfd);
    // No thread to be had: handled here, later ends wait for it, none is lost.
    if (!ThreadRegistry::instance().start(owner, onEnd))
        runCaught(onEnd);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registrations.erase(id);
    }
    m_changed.notify_all();
}

int ChildWatcher::count(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!owner)
        return static_cast<int>(m_registrations.size());
    int n = 0;
    for (const auto &entry : m_registrations)
        if (entry.second.owner == owner)
            ++n;
    return n;
}

bool ChildWatcher::waitUnwatched(const void *owner, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto none = [&]() {
        for (const auto &entry : m_registrations)
            if (!owner || entry.second.owner == owner)
                return false;
        return true;
    };
    return m_changed.wait_until(lock, until, none);
}

void ChildWatcher::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != State::Running)
            return;
        m_state = State::Stopping;
    }
    const uint64_t one = 1;
    while (write(m_wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // While Stopping only this call touches m_thread.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::Idle;
}

bool ChildWatcher::running()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state == State::Running;
}

bool ChildWatcher::joinOwner(const void *owner, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&]() {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    ChildWatcher &watcher = instance();
    ThreadRegistry &registry = ThreadRegistry::instance();
    for (;;) {
        if (!watcher.waitUnwatched(owner, left()) || !registry.join(owner, left()))
            return false;
        // A thread of the owner may have registered a child meanwhile (a
        // start announcing itself) or a hand-off may have made a thread:
        // look again until both are quiet at once.
        if (watcher.count(owner) == 0 && registry.pending(owner) == 0)
            return true;
    }
}
