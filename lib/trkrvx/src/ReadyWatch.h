// Readiness of descriptors kept out of asio's reactor.
//
// asio registers every socket it owns for input for the socket's whole life,
// so each arriving byte wakes the library thread, even while a caller's own
// thread is reading that socket. A descriptor watched here is watched only
// while someone asked: a one-shot registration in an epoll set of our own,
// which the reactor of the io_context sees as one more descriptor.
//
// One watch per io_context, which one library thread runs: the events of the
// set are taken on that thread only, so a registration armed from another
// thread is never lost between two waits of the reactor.
#ifndef TRKRVX_READYWATCH_H
#define TRKRVX_READYWATCH_H

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace trkrvx {

class ReadyWatch final : public asio::io_context::service {
public:
    static asio::io_context::id id;

    explicit ReadyWatch(asio::io_context &io);
    ~ReadyWatch() override;

    // One watched descriptor. Callbacks run once each: on the watch's thread
    // when the descriptor is ready (or failed), or on the thread that closes
    // the entry, with operation_aborted. They must not block.
    class Entry {
    public:
        using Ready = std::function<void(const std::error_code &)>;

        ~Entry();
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

        // Any thread. One callback per direction; a second replaces none and
        // is refused (false), as is one after close().
        bool armRead(Ready ready);
        bool armWrite(Ready ready);
        // A paused read stays armed but unwatched: another thread reads the
        // descriptor itself meanwhile.
        void pauseRead(bool paused);
        // Stops watching; armed callbacks run here with operation_aborted.
        // The descriptor itself stays open: its owner closes it afterwards.
        void close();

    private:
        friend class ReadyWatch;
        struct Set;
        Entry(std::shared_ptr<Set> set, int fd, uint64_t key);
        // Callbacks whose registration failed, run with the error once the
        // lock is let go.
        struct Failed {
            Ready read, write;
            std::error_code error;
            void run();
        };
        void fire(uint32_t events);
        bool arm(Ready Entry::*slot, Ready ready);
        // Brings the kernel's registration in line with what is armed.
        void updateLocked(Failed &failed);

        enum class Kernel { Absent, Disabled, Armed };

        const std::shared_ptr<Set> set_;
        const int fd_;
        const uint64_t key_;
        std::mutex mutex_;   // guards every field below
        Ready read_;
        Ready write_;
        bool paused_ = false;
        bool closed_ = false;
        Kernel kernel_ = Kernel::Absent;
    };

    // Registers `fd`; nothing is watched until a callback is armed.
    std::shared_ptr<Entry> watch(int fd, std::error_code &ec);
    // The library thread, when the layer stops: the set's own wait is an
    // operation of the io_context, which would otherwise never run out of
    // work. Entries armed later are not seen any more.
    void stop();

private:
    void shutdown() override;
    void awaitEvents();
    void takeEvents(const std::error_code &ec);

    std::shared_ptr<Entry::Set> set_;
    std::optional<asio::posix::stream_descriptor> outer_;   // the library thread only
    std::atomic<bool> watching_{false};                     // outer_ is waiting
};

}  // namespace trkrvx

#endif
