// A connected TCP socket served without asio's reactor: the same few
// operations a connection needs (read a whole buffer, write a gather list,
// wait until readable), driven by a ReadyWatch registration that is armed
// only while an operation waits. Completions are posted to the executor given
// at construction, never run inside the call that starts them.
#ifndef TRKRVX_WATCHEDSOCKET_H
#define TRKRVX_WATCHEDSOCKET_H

#include "ReadyWatch.h"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace trkrvx {

class WatchedSocket final : public std::enable_shared_from_this<WatchedSocket> {
public:
    using Executor = asio::io_context::executor_type;
    using Done = std::function<void(const std::error_code &, size_t)>;
    using Waited = std::function<void(const std::error_code &)>;

    // Takes `fd` over; null (and `fd` left to the caller) when it cannot be
    // watched.
    static std::shared_ptr<WatchedSocket> create(asio::io_context &io, const Executor &executor, int fd,
                                                 std::error_code &ec);
    ~WatchedSocket();

    int fd() const { return fd_; }

    // On the executor only, one read and one write at a time (as with asio's socket).
    // Reads until `buffer` is full, the peer's end (eof) or an error.
    void asyncRead(asio::mutable_buffer buffer, Done done);
    // Writes every byte of `buffers`, which stay valid until `done`.
    void asyncWrite(std::vector<asio::const_buffer> buffers, Done done);
    // Any thread: `done` once the socket is readable (or closed).
    void asyncWaitRead(Waited done);
    // Any thread: another thread reads the socket itself; an armed wait is
    // kept but does not wake the library thread meanwhile.
    void pauseRead(bool paused) { entry_->pauseRead(paused); }

    void shutdown();
    // Waiting operations complete with operation_aborted; the descriptor is
    // closed.
    void close();

private:
    WatchedSocket(const Executor &executor, int fd, std::shared_ptr<ReadyWatch::Entry> entry);
    void readSome();
    void writeSome();
    void completeRead(const std::error_code &ec);
    void completeWrite(const std::error_code &ec);
    // Arms one side of the registration: `next` goes on once the socket is
    // ready, `complete` ends the operation with the error of a failure.
    void goOnWhenReady(bool (ReadyWatch::Entry::*arm)(ReadyWatch::Entry::Ready), void (WatchedSocket::*next)(),
                       void (WatchedSocket::*complete)(const std::error_code &));
    template <typename F> void onExecutor(F &&f);

    Executor executor_;   // the connection's: one library thread runs it
    int fd_;   // -1 once closed
    const std::shared_ptr<ReadyWatch::Entry> entry_;

    // On the executor only:
    asio::mutable_buffer readBuffer_;
    size_t readDone_ = 0;
    Done readHandler_;
    std::vector<asio::const_buffer> writeBuffers_;
    size_t writeDone_ = 0;
    size_t writeTotal_ = 0;
    Done writeHandler_;
};

}  // namespace trkrvx

#endif
