// The socket layer: a small pool of library threads, each running an
// io_context of its own, and the table of socket handles. A connection lives
// on one thread for its whole life, so its events never hop between threads
// (a shared pool handed every completion to another thread on this machine).
//
// Life: Inactive -> (RVSockInit) Active -> (RVSockFree) Stopping -> Inactive.
// New work is posted only while Active, under the shared side of the state
// lock; RVSockFree takes the exclusive side only to change the state and,
// after the threads ended, to tear the io_context down. So no thread ever
// posts into an io_context that is being destroyed.
#ifndef TRKRVX_SOCKLAYER_H
#define TRKRVX_SOCKLAYER_H

#include "TrkRvx.h"

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trkrvx {

class SockObject;

class SockLayer {
public:
    static SockLayer &instance();

    int init(int threads);
    int isActive();
    int shutdown();

    // Keeps the layer's state (and its io_context) fixed while held.
    // `allowStopping`: also valid while RVSockFree closes the sockets
    // (handle look-ups made from close events).
    class Use {
    public:
        explicit Use(bool allowStopping = false);
        explicit operator bool() const { return code_ == RVX_OK; }
        int code() const { return code_; }
        // The context of a new socket, taken in turn from the pool.
        asio::io_context &io() const { return SockLayer::instance().pickIo(); }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        int code_;
    };

    // Registers an object; returns its handle (never 0).
    uint32_t add(const std::shared_ptr<SockObject> &object);
    std::shared_ptr<SockObject> find(uint32_t handle);
    void remove(uint32_t handle);

    static bool onLibraryThread();
    // True while RVSockFree closes everything: a connection ending then was
    // ended by the layer, whichever end's close arrived first.
    bool stopping() const { return stopping_.load(); }

private:
    enum class State { Inactive, Active, Stopping };

    SockLayer() = default;
    void threadBody(asio::io_context &io);
    asio::io_context &pickIo();
    void stopAll();

    std::shared_mutex stateMutex_;            // guards state_, ios_, work_, threads_
    State state_ = State::Inactive;
    std::atomic<bool> stopping_{false};       // state_ == Stopping, readable without the lock
    std::vector<std::unique_ptr<asio::io_context>> ios_;   // one per library thread
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<size_t> nextIo_{0};
    std::vector<std::thread> threads_;

    std::mutex runningMutex_;                 // guards running_
    std::condition_variable runningCv_;
    int running_ = 0;                         // threads inside io_context::run

    std::mutex registryMutex_;                // guards registry_, all_, nextHandle_
    std::condition_variable registryCv_;
    std::unordered_map<uint32_t, std::shared_ptr<SockObject>> registry_;
    std::vector<std::weak_ptr<SockObject>> all_;   // every object still alive, for the teardown
    uint32_t nextHandle_ = 0x100;
};

// A listening socket or a connection, known by its handle.
class SockObject : public std::enable_shared_from_this<SockObject> {
public:
    explicit SockObject(int kindFlag) : flags_(kindFlag) {}
    virtual ~SockObject() = default;
    SockObject(const SockObject &) = delete;
    SockObject &operator=(const SockObject &) = delete;

    uint32_t handle() const { return handle_; }
    int state() const { return flags_.load(); }

    virtual int port() const = 0;
    virtual uint32_t server() const { return 0; }
    // Starts closing; the close event follows on a library thread. The caller
    // holds a SockLayer::Use (or is RVSockFree itself).
    virtual void close() = 0;
    // Called by RVSockFree after the library threads ended: releases every
    // resource bound to the io_context, finishing the object if it was not.
    virtual void detachRuntime() = 0;

    std::atomic<void *> userData{nullptr};

protected:
    std::atomic<int> flags_;
    uint32_t handle_ = 0;   // set by SockLayer::add before the object is shared

    friend class SockLayer;
};

}  // namespace trkrvx

#endif
