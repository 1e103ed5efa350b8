#include "RVXServer/RVXServerRegistry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "RVXServer/RVXLimits.h"

namespace {

struct Registry {
    std::mutex mutex;   // guards everything below
    std::condition_variable changed;
    std::unordered_map<uint32_t, RVXServer *> byListener;
    std::unordered_map<RVXServer *, int> active;   // callbacks running, per server
    int opening = 0;
};

Registry &registry()
{
    static Registry *r = new Registry;   // never destroyed: library threads may outlive static destruction
    return *r;
}

// Callbacks of each server running on this thread (a callback may close its
// own server; it must not wait for itself).
thread_local std::unordered_map<RVXServer *, int> t_own;

int &ownCount(RVXServer *server)
{
    return t_own[server];
}

}  // namespace

RVXServerRegistry::Ref::~Ref()
{
    if (!m_server)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    --ownCount(m_server);
    auto it = r.active.find(m_server);
    if (it != r.active.end() && --it->second == 0)
        r.active.erase(it);
    r.changed.notify_all();
}

void RVXServerRegistry::BeginOpen()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.opening;
}

void RVXServerRegistry::EndOpen()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.opening;
    r.changed.notify_all();
}

void RVXServerRegistry::Add(uint32_t listener, RVXServer *server)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byListener[listener] = server;
    r.changed.notify_all();
}

RVXServerRegistry::Ref RVXServerRegistry::Acquire(uint32_t listener, bool waitForOpen)
{
    Registry &r = registry();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rvx::kOpenRaceWaitMs);
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        auto it = r.byListener.find(listener);
        if (listener != 0 && it != r.byListener.end()) {
            ++r.active[it->second];
            ++ownCount(it->second);
            return Ref(it->second);
        }
        if (!waitForOpen || r.opening == 0 ||
            r.changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return Ref();
    }
}

bool RVXServerRegistry::Remove(RVXServer *server, int timeoutMs)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (auto it = r.byListener.begin(); it != r.byListener.end();) {
        if (it->second == server)
            it = r.byListener.erase(it);
        else
            ++it;
    }
    const int own = ownCount(server);
    return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = r.active.find(server);
        return it == r.active.end() || it->second <= own;
    });
}
