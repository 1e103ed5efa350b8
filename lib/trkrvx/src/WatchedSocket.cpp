#include "WatchedSocket.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace trkrvx {
namespace {

std::error_code lastError() { return std::error_code(errno, asio::error::get_system_category()); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::shared_ptr<WatchedSocket> WatchedSocket::create(asio::io_context &io, const Executor &executor, int fd,
                                                     std::error_code &ec) {
    std::shared_ptr<ReadyWatch::Entry> entry = asio::use_service<ReadyWatch>(io).watch(fd, ec);
    if (!entry)
        return nullptr;
    return std::shared_ptr<WatchedSocket>(new WatchedSocket(executor, fd, std::move(entry)));
}

WatchedSocket::WatchedSocket(const Executor &executor, int fd, std::shared_ptr<ReadyWatch::Entry> entry)
    : executor_(executor), fd_(fd), entry_(std::move(entry)) {}

WatchedSocket::~WatchedSocket() {
    entry_->close();
    if (fd_ >= 0)
        ::close(fd_);
}

template <typename F> void WatchedSocket::onExecutor(F &&f) { asio::post(executor_, std::forward<F>(f)); }

void WatchedSocket::shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void WatchedSocket::close() {
    // The registration goes before the descriptor, whose number may be
    // reused at once.
    entry_->close();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void WatchedSocket::asyncWaitRead(Waited done) {
    auto self = shared_from_this();
    auto ready = [self, done](const std::error_code &ec) { self->onExecutor([done, ec] { done(ec); }); };
    if (!entry_->armRead(ready))
        ready(asio::error::operation_aborted);   // closed: nothing will come
}

void WatchedSocket::goOnWhenReady(bool (ReadyWatch::Entry::*arm)(ReadyWatch::Entry::Ready), void (WatchedSocket::*next)(),
                                  void (WatchedSocket::*complete)(const std::error_code &)) {
    auto self = shared_from_this();
    auto ready = [self, next, complete](const std::error_code &ec) {
        self->onExecutor([self, ec, next, complete] {
            if (ec)
                ((*self).*complete)(ec);
            else
                ((*self).*next)();
        });
    };
    if (!((*entry_).*arm)(ready))
        (this->*complete)(asio::error::operation_aborted);
}

// ---- reading -------------------------------------------------------------------

void WatchedSocket::asyncRead(asio::mutable_buffer buffer, Done done) {
    readBuffer_ = buffer;
    readDone_ = 0;
    readHandler_ = std::move(done);
    readSome();
}

void WatchedSocket::readSome() {
    while (readDone_ < readBuffer_.size()) {
        if (fd_ < 0) {
            completeRead(asio::error::operation_aborted);
            return;
        }
        const ssize_t n = ::recv(fd_, static_cast<uint8_t *>(readBuffer_.data()) + readDone_,
                                 readBuffer_.size() - readDone_, MSG_DONTWAIT);
        if (n > 0) {
            readDone_ += size_t(n);
            continue;
        }
        if (n == 0) {
            completeRead(asio::error::eof);
            return;
        }
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno)) {
            completeRead(lastError());
            return;
        }
        goOnWhenReady(&ReadyWatch::Entry::armRead, &WatchedSocket::readSome, &WatchedSocket::completeRead);
        return;
    }
    completeRead(std::error_code());
}

void WatchedSocket::completeRead(const std::error_code &ec) {
    Done done = std::move(readHandler_);
    readHandler_ = nullptr;
    const size_t n = readDone_;
    if (done)
        onExecutor([done = std::move(done), ec, n] { done(ec, n); });
}

// ---- writing -------------------------------------------------------------------

void WatchedSocket::asyncWrite(std::vector<asio::const_buffer> buffers, Done done) {
    writeBuffers_ = std::move(buffers);
    writeDone_ = 0;
    writeTotal_ = 0;
    for (const auto &b : writeBuffers_)
        writeTotal_ += b.size();
    writeHandler_ = std::move(done);
    writeSome();
}

void WatchedSocket::writeSome() {
    while (writeDone_ < writeTotal_) {
        if (fd_ < 0) {
            completeWrite(asio::error::operation_aborted);
            return;
        }
        iovec iov[IOV_MAX < 64 ? IOV_MAX : 64];
        size_t count = 0;
        size_t skip = writeDone_;
        for (const auto &b : writeBuffers_) {
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            if (count == sizeof iov / sizeof iov[0])
                break;
            iov[count].iov_base = const_cast<uint8_t *>(static_cast<const uint8_t *>(b.data())) + skip;
            iov[count].iov_len = b.size() - skip;
            skip = 0;
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            writeDone_ += size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno)) {
            completeWrite(lastError());
            return;
        }
        goOnWhenReady(&ReadyWatch::Entry::armWrite, &WatchedSocket::writeSome, &WatchedSocket::completeWrite);
        return;
    }
    completeWrite(std::error_code());
}

void WatchedSocket::completeWrite(const std::error_code &ec) {
    Done done = std::move(writeHandler_);
    writeHandler_ = nullptr;
    writeBuffers_.clear();
    const size_t n = writeDone_;
    if (done)
        onExecutor([done = std::move(done), ec, n] { done(ec, n); });
}

}  // namespace trkrvx
