#include "SockLayer.h"

#include "Limits.h"
#include "Log.h"
#include "ReadyWatch.h"

#include <asio/post.hpp>

#include <chrono>
#include <exception>

namespace trkrvx {
namespace {
thread_local bool t_libraryThread = false;
}

SockLayer &SockLayer::instance() {
    // Never destroyed: library threads and late RVXCliFree calls may reach it
    // while the process exits.
    static SockLayer *layer = new SockLayer();
    return *layer;
}

bool SockLayer::onLibraryThread() { return t_libraryThread; }

SockLayer::Use::Use(bool allowStopping) : lock_(SockLayer::instance().stateMutex_) {
    const State s = SockLayer::instance().state_;
    if (s == State::Active)
        code_ = RVX_OK;
    else if (s == State::Stopping)
        code_ = allowStopping ? RVX_OK : RVX_ERR_STOPPING;
    else
        code_ = RVX_ERR_INACTIVE;
}

int SockLayer::init(int threads) {
    std::unique_lock<std::shared_mutex> lock(stateMutex_);
    if (state_ == State::Active)
        return RVX_OK;
    if (state_ == State::Stopping)
        return RVX_ERR_STOPPING;
    const int count = threads < kMinThreads ? kMinThreads : threads > kMaxThreads ? kMaxThreads : threads;
    try {
        for (int i = 0; i < count; ++i) {
            ios_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*ios_.back()));
            // Made here, before the thread runs: its first wait is armed
            // from the constructor, which must not race a second one.
            asio::use_service<ReadyWatch>(*ios_.back());
        }
        for (int i = 0; i < count; ++i) {
            {
                std::lock_guard<std::mutex> r(runningMutex_);
                ++running_;
            }
            asio::io_context &io = *ios_[size_t(i)];
            threads_.emplace_back([this, &io] { threadBody(io); });
        }
    } catch (...) {
        // Threads already started end once the guard is gone.
        work_.clear();
        stopAll();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        {
            std::lock_guard<std::mutex> r(runningMutex_);
            running_ = 0;
        }
        ios_.clear();
        logLine(kLogCritical, "Не удалось запустить потоки библиотеки");
        return RVX_ERR_NOMEM;
    }
    state_ = State::Active;
    logLine(kLogInfo, "Сетевой уровень запущен, потоков: %d", count);
    return RVX_OK;
}

asio::io_context &SockLayer::pickIo() { return *ios_[nextIo_.fetch_add(1) % ios_.size()]; }

void SockLayer::stopAll() {
    for (auto &io : ios_)
        io->stop();
}

void SockLayer::threadBody(asio::io_context &io) {
    t_libraryThread = true;
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &e) {
            logLine(kLogError, "Исключение в потоке библиотеки: %s", e.what());
        } catch (...) {
            logLine(kLogError, "Исключение в потоке библиотеки");
        }
    }
    std::lock_guard<std::mutex> lock(runningMutex_);
    --running_;
    runningCv_.notify_all();
}

int SockLayer::isActive() {
    std::shared_lock<std::shared_mutex> lock(stateMutex_);
    switch (state_) {
    case State::Inactive: return RVX_ERR_INACTIVE;
    case State::Stopping: return RVX_ERR_STOPPING;
    case State::Active: return int(threads_.size());
    }
    return RVX_ERR_INACTIVE;
}

int SockLayer::shutdown() {
    {
        std::unique_lock<std::shared_mutex> lock(stateMutex_);
        if (state_ != State::Active)
            return RVX_OK;
        if (onLibraryThread()) {
            // Joining the pool from inside it cannot end.
            logLine(kLogError, "RVSockFree вызвана из потока библиотеки и отвергнута");
            return RVX_ERR_STOPPING;
        }
        state_ = State::Stopping;
        stopping_ = true;
    }
    const auto bound = std::chrono::milliseconds(kShutdownWaitMs);

    std::vector<std::shared_ptr<SockObject>> open;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        for (auto &entry : registry_)
            open.push_back(entry.second);
    }
    for (auto &object : open)
        object->close();
    open.clear();
    {
        std::unique_lock<std::mutex> lock(registryMutex_);
        if (!registryCv_.wait_for(lock, bound, [this] { return registry_.empty(); }))
            logLine(kLogWarning, "Не все соединения закрылись за отведённое время: %zu", registry_.size());
    }

    // Without the guard, run() returns once no operation is left; the
    // readiness watch's own wait is one, ended on its thread.
    for (auto &io : ios_)
        asio::post(*io, [ctx = io.get()] { asio::use_service<ReadyWatch>(*ctx).stop(); });
    work_.clear();
    {
        std::unique_lock<std::mutex> lock(runningMutex_);
        if (!runningCv_.wait_for(lock, bound, [this] { return running_ == 0; })) {
            logLine(kLogWarning, "Потоки библиотеки не завершились за отведённое время; останов");
            stopAll();
        }
    }
    for (std::thread &t : threads_)
        t.join();

    std::unique_lock<std::shared_mutex> lock(stateMutex_);
    threads_.clear();
    std::vector<std::shared_ptr<SockObject>> alive;
    {
        std::lock_guard<std::mutex> r(registryMutex_);
        for (auto &weak : all_)
            if (auto object = weak.lock())
                alive.push_back(std::move(object));
        registry_.clear();
        all_.clear();
    }
    for (auto &object : alive)
        object->detachRuntime();
    alive.clear();
    ios_.clear();   // destroys handlers that never ran
    state_ = State::Inactive;
    stopping_ = false;
    logLine(kLogInfo, "Сетевой уровень остановлен");
    return RVX_OK;
}

uint32_t SockLayer::add(const std::shared_ptr<SockObject> &object) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    do {
        ++nextHandle_;
    } while (nextHandle_ == 0 || registry_.count(nextHandle_));
    object->handle_ = nextHandle_;
    registry_.emplace(nextHandle_, object);
    // Forget objects already gone before remembering a new one.
    if (all_.size() > 2 * registry_.size() + 64) {
        std::vector<std::weak_ptr<SockObject>> kept;
        for (auto &weak : all_)
            if (!weak.expired())
                kept.push_back(weak);
        all_.swap(kept);
    }
    all_.push_back(object);
    return nextHandle_;
}

std::shared_ptr<SockObject> SockLayer::find(uint32_t handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(handle);
    return it == registry_.end() ? nullptr : it->second;
}

void SockLayer::remove(uint32_t handle) {
    std::shared_ptr<SockObject> last;   // released outside the lock
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return;
    last = std::move(it->second);
    registry_.erase(it);
    registryCv_.notify_all();
}

}  // namespace trkrvx
