#include "Connection.h"

#include "Limits.h"
#include "Log.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trkrvx {

Connection::Connection(asio::io_context &io, asio::ip::tcp::socket socket, std::shared_ptr<ConnSink> sink,
                       uint32_t server, std::shared_ptr<Admission> admission)
    : SockObject(RVSOCK_STATE_SESSION), sink_(std::move(sink)), server_(server), admission_(std::move(admission)),
      trust_(admission_ ? kUncounted : kTrusted) {
    strand_.emplace(io.get_executor());
    std::error_code ec;
    if (&socket.get_executor().context() == &io) {
        socket_.emplace(std::move(socket));
    } else {
        // Accepted on the listener's thread: moved to the one it lives on.
        const auto protocol = socket.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : socket.release(ec);
        socket_.emplace(io);
        if (fd >= 0 && !ec)
            socket_->assign(protocol, fd, ec);
        if (fd >= 0 && ec)
            ::close(fd);   // the connection then fails its first read and closes
    }
    fd_ = socket_->native_handle();
    learnPeer();
}

Connection::Connection(asio::io_context &io, int fd, int family, std::shared_ptr<ConnSink> sink)
    : SockObject(RVSOCK_STATE_SESSION), sink_(std::move(sink)), server_(0), trust_(kTrusted) {
    strand_.emplace(io.get_executor());
    std::error_code ec;
    watched_ = WatchedSocket::create(io, *strand_, fd, ec);
    if (watched_) {
        fd_ = fd;
        callerReads_ = true;
        readFd_ = fd_;
    } else {
        // No watch to be had: the strand reads every frame, callers wait.
        socket_.emplace(io);
        socket_->assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec)
            ::close(fd);   // the connection then fails its first read and closes
        fd_ = socket_->native_handle();
    }
    learnPeer();
}

void Connection::learnPeer() {
    if (fd_ < 0)
        return;
    asio::ip::tcp::endpoint peer;
    socklen_t length = socklen_t(peer.capacity());
    if (::getpeername(fd_, peer.data(), &length) == 0) {
        peer.resize(length);
        peerAddress_ = peer.address().to_string();
        peerPort_ = peer.port();
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

template <typename Handler> void Connection::ioRead(asio::mutable_buffer buffer, Handler &&handler) {
    if (watched_)
        watched_->asyncRead(buffer, std::forward<Handler>(handler));
    else
        asio::async_read(*socket_, buffer, asio::bind_executor(*strand_, std::forward<Handler>(handler)));
}

template <typename Handler>
void Connection::ioWrite(std::vector<asio::const_buffer> buffers, Handler &&handler) {
    if (watched_)
        watched_->asyncWrite(std::move(buffers), std::forward<Handler>(handler));
    else
        asio::async_write(*socket_, buffers, asio::bind_executor(*strand_, std::forward<Handler>(handler)));
}

template <typename Handler> void Connection::ioWaitRead(Handler &&handler) {
    if (watched_)
        watched_->asyncWaitRead(std::forward<Handler>(handler));
    else
        socket_->async_wait(asio::ip::tcp::socket::wait_read,
                            asio::bind_executor(*strand_, std::forward<Handler>(handler)));
}

void Connection::ioShutdown() {
    if (watched_) {
        watched_->shutdown();
    } else if (socket_) {
        std::error_code ignored;
        socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void Connection::ioClose() {
    if (watched_) {
        watched_->close();
    } else if (socket_) {
        std::error_code ignored;
        socket_->close(ignored);
    }
}

Connection::~Connection() {
    releaseBody();
    releaseAdmission();
    if (admission_)
        admission_->releaseQueued(peerAddress_, queuedBytes_.load());   // what no completion took back
}

bool Connection::mayLog() const { return trusted() || untrustedLogAdmit(); }

void Connection::setTrusted() {
    int expected = kUncounted;
    if (trust_.compare_exchange_strong(expected, kTrusted))
        return;   // never counted for its address
    expected = kUntrusted;
    if (trust_.compare_exchange_strong(expected, kTrusted) && admission_)
        admission_->trusted(peerAddress_);
}

void Connection::releaseAdmission() {
    const int previous = trust_.exchange(kReleased);
    if (previous != kReleased && admission_)
        admission_->closed(peerAddress_, previous == kUntrusted);
}

// Growth of the frame being received. Past the address's share the bytes are
// the peer's own doing and it is closed; past the total it is someone else's
// (perhaps), so an accepted session waits for the budget instead.
Connection::Grant Connection::reserveGrowth(uint32_t bytes) {
    if (admission_ && !admission_->reserveIncomplete(peerAddress_, bytes)) {
        if (queueLogAdmit())
            logLine(kLogError,
                    "Соединение (0x%x, %s): превышена доля адреса в объёме незавершённых кадров; соединение закрывается",
                    handle_, peerAddress_.c_str());
        return Grant::Refused;
    }
    if (!incompleteReserve(bytes)) {
        if (admission_) {
            admission_->releaseIncomplete(peerAddress_, bytes);
            return Grant::Wait;
        }
        logLine(kLogError, "Соединение (0x%x, %s): превышен общий объём незавершённых кадров; соединение закрывается",
                handle_, peerAddress_.c_str());
        return Grant::Refused;
    }
    bodyCounted_ += bytes;
    bodyPeerCounted_ += admission_ ? bytes : 0;
    return Grant::Granted;
}

void Connection::releaseBody() {
    std::free(body_);
    body_ = nullptr;
    incompleteRelease(bodyCounted_);
    bodyCounted_ = 0;
    if (admission_)
        admission_->releaseIncomplete(peerAddress_, bodyPeerCounted_);
    bodyPeerCounted_ = 0;
}

void Connection::armTimer(int ms, Wait what) {
    if (closing_)
        return;
    if (!frameTimer_)
        frameTimer_.emplace(*strand_);
    const uint64_t generation = ++frameGeneration_;
    const bool forTrusted = trusted();
    frameTimer_->expires_after(std::chrono::milliseconds(ms));   // cancels a wait
    ++frameWaits_;
    frameTimer_->async_wait(asio::bind_executor(
        *strand_, [self = self(), generation, what, forTrusted](const std::error_code &ec) {
            self->onFrameTimer(ec, generation, what, forTrusted);
        }));
}

void Connection::disarmTimer() {
    ++frameGeneration_;
    if (frameTimer_ && frameWaits_ > 0)
        frameTimer_->cancel();
}

void Connection::onFrameTimer(const std::error_code &ec, uint64_t generation, Wait what, bool forTrusted) {
    --frameWaits_;
    if (closing_) {
        maybeFinish();
        return;
    }
    // An untrusted session's wait ends when it is trusted; a trusted one's
    // frame must still complete.
    if (ec || generation != frameGeneration_ || (what != Wait::Drain && !forTrusted && trusted()))
        return;
    if (what == Wait::Drain) {
        if (queueLogAdmit())
            logLine(kLogWarning, "Соединение (0x%x, %s): ответы не читаются %d мс; соединение закрывается", handle_,
                    peerAddress_.c_str(), kQueueDrainTimeoutMs);
    } else if (mayLog()) {
        if (what == Wait::FirstByte)
            logLine(kLogError, "Соединение (0x%x, %s): нет данных за %d мс; соединение закрывается", handle_,
                    peerAddress_.c_str(), std::min(admission_->idleTimeoutMs(), admission_->frameTimeoutMs()));
        else
            logLine(kLogError, "Соединение (0x%x, %s): нет полного кадра за %d мс; соединение закрывается", handle_,
                    peerAddress_.c_str(),
                    forTrusted ? admission_->trustedFrameTimeoutMs() : admission_->frameTimeoutMs());
    }
    beginClose(CloseCause::BadData);
}

void Connection::awaitFirstByte() {
    armTimer(std::min(admission_->idleTimeoutMs(), admission_->frameTimeoutMs()), Wait::FirstByte);
    reading_ = true;
    ioWaitRead([self = self()](const std::error_code &ec) { self->onFirstByte(ec); });
}

bool Connection::readWaitEnded(const std::error_code &ec) {
    reading_ = false;
    if (closing_) {
        maybeFinish();
        return false;
    }
    if (ec) {
        readFailed(ec, false);
        return false;
    }
    return true;
}

void Connection::onFirstByte(const std::error_code &ec) {
    if (!readWaitEnded(ec))
        return;
    if (!countAtAddress()) {
        beginClose(CloseCause::BadData);
        return;
    }
    if (!trusted())
        armTimer(admission_->frameTimeoutMs(), Wait::Frame);
    else
        disarmTimer();
    readHeader();
}

bool Connection::countAtAddress() {
    if (trust_.load() != kUncounted)
        return true;   // trusted meanwhile: it does not count
    const char *why = nullptr;
    if (!admission_->admitPeer(peerAddress_, &why)) {
        if (untrustedLogAdmit())
            logLine(kLogWarning, "Сервер (0x%x): соединение с %s отклонено: %s", server_, peerAddress_.c_str(), why);
        return false;
    }
    int expected = kUncounted;
    if (!trust_.compare_exchange_strong(expected, kUntrusted))
        admission_->trusted(peerAddress_);   // trusted or closed meanwhile: not counted after all
    return true;
}

void Connection::continueReading() {
    frameTimed_ = false;
    if (admission_ && queuedBytes_.load() > kReadPauseQueuedBytes) {
        // onWritten resumes once the peer has read enough; a peer that
        // does not read for long is closed.
        readPaused_ = true;
        armTimer(kQueueDrainTimeoutMs, Wait::Drain);
        return;
    }
    if (trusted())
        disarmTimer();   // between frames a trusted session may idle
    else
        armTimer(admission_->frameTimeoutMs(), Wait::Frame);   // the next frame gets its own time
    if (callerReads_)
        awaitFrame();
    else
        readHeader();
}

std::shared_ptr<Connection> Connection::self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
}

void Connection::start() {
    asio::post(*strand_, [self = self()] {
        self->delivering_ = true;
        self->sink_->onOpen(*self);
        self->delivering_ = false;
        self->reportSentInEvent();
        if (self->closing_) {
            self->maybeFinish();
        } else if (self->trust_.load() == kUncounted) {
            self->awaitFirstByte();
        } else {
            if (!self->trusted())
                self->armTimer(self->admission_->frameTimeoutMs(), Wait::Frame);
            if (self->callerReads_)
                self->awaitFrame();
            else
                self->readHeader();
        }
    });
}

// ---- sending (any thread) -------------------------------------------------

int Connection::send(const RVRHeader &hdr, const void *body, uint32_t length, Done done) {
    if (length > kMaxBodySize || (length > 0 && !body))
        return RVX_ERR_PARAM;
    try {
        auto item = std::make_unique<OutItem>();
        encodeFrameHeader(hdr, length, item->header);
        item->body = body;
        item->length = length;
        item->done = std::move(done);
        return enqueue(std::move(item));
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int Connection::sendOwned(const RVRHeader &hdr, std::vector<uint8_t> body) {
    if (body.size() > kMaxBodySize)
        return RVX_ERR_PARAM;
    try {
        auto item = std::make_unique<OutItem>();
        encodeFrameHeader(hdr, uint32_t(body.size()), item->header);
        item->owned = std::move(body);
        item->body = item->owned.data();
        item->length = uint32_t(item->owned.size());
        return enqueue(std::move(item));
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int Connection::enqueue(std::unique_ptr<OutItem> item) {
    SockLayer::Use use;
    if (!use)
        return use.code();
    if (!strand_ || (flags_.load() & RVSOCK_STATE_CLOSING))
        return RVX_ERR_NOTSENT;
    const size_t size = kFrameHeaderSize + item->length;
    const size_t before = queuedBytes_.fetch_add(size);
    if (before + size > kMaxQueuedSendBytes) {
        queuedBytes_.fetch_sub(size);
        closeForQueue("предел соединения");
        return RVX_ERR_NOTSENT;
    }
    const char *why = nullptr;
    if (admission_ && !admission_->reserveQueued(peerAddress_, size, before + size <= kQueueAlwaysBytes, &why)) {
        queuedBytes_.fetch_sub(size);
        closeForQueue(why);
        return RVX_ERR_NOTSENT;
    }
    if (strand_->running_in_this_thread()) {
        // Sent from this connection's own event (a reply): no hand-off, and
        // written at once when nothing waits before it, which spares the
        // library thread a write operation of its reactor. The sender learns
        // of it once its own call has returned, as with any other send.
        if (!writing_ && out_.empty() && !closing_) {
            if (tryWriteNow(item)) {
                unqueue(size);
                if (item->done) {
                    if (delivering_)
                        sentInEvent_.push_back(std::move(item->done));
                    else
                        asio::post(*strand_, [done = std::move(item->done)] { done(RVX_OK); });
                }
                return RVX_OK;
            }
        } else {
            std::lock_guard<std::mutex> lock(directMutex_);
            ++inFlight_;
        }
        if (!item) {
            writePartialRest();   // the socket took part of it: the rest goes first
            return RVX_OK;
        }
        push(std::move(item));
        return RVX_OK;
    }
    // A frame with a completion callback goes through the strand, which runs
    // the callback on a library thread as promised.
    if (!item->done && tryWriteNow(item)) {
        unqueue(size);
        return RVX_OK;
    }
    if (!item) {
        // Partly written: its rest waits in partial_ and goes out first.
        asio::post(*strand_, [self = self()] { self->writePartialRest(); });
        return RVX_OK;
    }
    asio::post(*strand_, [self = self(), item = std::move(item)]() mutable { self->push(std::move(item)); });
    return RVX_OK;
}

bool Connection::tryWriteNow(std::unique_ptr<OutItem> &item) {
    std::lock_guard<std::mutex> lock(directMutex_);
    if (inFlight_ == 0 && fd_ >= 0) {
        iovec iov[2];
        iov[0].iov_base = item->header;
        iov[0].iov_len = kFrameHeaderSize;
        iov[1].iov_base = const_cast<void *>(item->body);
        iov[1].iov_len = item->length;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = item->length ? 2 : 1;
        ssize_t n;
        do
            n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == ssize_t(kFrameHeaderSize + item->length))
            return true;
        // A full socket buffer or an error: the strand writes the rest and
        // sees the error itself. Bytes already on the wire bind the order:
        // the rest must precede any frame another thread or the strand
        // queues from now on, so it is kept here, not posted.
        if (n > 0) {
            item->sent = uint32_t(n);
            partial_ = std::move(item);
        }
    }
    ++inFlight_;
    return false;
}

void Connection::adoptPartial() {
    std::unique_ptr<OutItem> rest;
    {
        std::lock_guard<std::mutex> lock(directMutex_);
        rest = std::move(partial_);
    }
    if (!rest)
        return;
    if (closing_) {
        unqueue(kFrameHeaderSize + rest->length);
        leftQueue(1);
        return;
    }
    // Nothing was queued or being written when the caller wrote directly,
    // and every push adopts first: the head of the queue is free.
    out_.push_front(std::move(rest));
}

void Connection::reportSentInEvent() {
    std::vector<Done> sent;
    sent.swap(sentInEvent_);
    for (Done &done : sent)
        done(RVX_OK);
}

void Connection::writePartialRest() {
    adoptPartial();
    if (!out_.empty() && !writing_ && !socketClosed_)
        writeNext();
}

void Connection::leftQueue(size_t items) {
    std::lock_guard<std::mutex> lock(directMutex_);
    inFlight_ -= items;
}

void Connection::unqueue(size_t bytes) {
    queuedBytes_.fetch_sub(bytes);
    if (admission_)
        admission_->releaseQueued(peerAddress_, bytes);
}

void Connection::closeForQueue(const char *why) {
    if (queueLogAdmit())
        logLine(kLogWarning, "Соединение (0x%x, %s): очередь передачи переполнена (%s); соединение закрывается",
                handle_, peerAddress_.c_str(), why);
    // The caller (enqueue) holds a SockLayer::Use.
    if (!strand_)
        return;
    if (strand_->running_in_this_thread()) {
        beginClose(CloseCause::WriteFailed);
        return;
    }
    asio::post(*strand_, [self = self()] { self->beginClose(CloseCause::WriteFailed); });
}

void Connection::close() {
    SockLayer::Use use(true);
    if (!use || !strand_)
        return;
    asio::post(*strand_, [self = self()] { self->beginClose(CloseCause::Local); });
}

// ---- strand ----------------------------------------------------------------

void Connection::push(std::unique_ptr<OutItem> item) {
    adoptPartial();
    if (closing_) {
        unqueue(kFrameHeaderSize + item->length);
        leftQueue(1);
        if (item->done)
            item->done(RVX_ERR_NOTSENT);
        return;
    }
    out_.push_back(std::move(item));
    if (!writing_)
        writeNext();
}

void Connection::writeNext() {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * kMaxGather);
    size_t count = 0;
    size_t bytes = 0;
    for (const auto &item : out_) {
        const size_t frame = kFrameHeaderSize + item->length - item->sent;
        if (count == kMaxGather || (count > 0 && bytes + frame > kGatherBytes))
            break;
        if (item->sent < kFrameHeaderSize) {
            buffers.push_back(asio::buffer(item->header + item->sent, kFrameHeaderSize - item->sent));
            if (item->length)
                buffers.push_back(asio::buffer(item->body, item->length));
        } else {
            const uint32_t skip = item->sent - uint32_t(kFrameHeaderSize);
            buffers.push_back(asio::buffer(static_cast<const uint8_t *>(item->body) + skip, item->length - skip));
        }
        bytes += frame;
        ++count;
    }
    writingCount_ = count;
    writing_ = true;
    ioWrite(std::move(buffers), [self = self()](const std::error_code &ec, size_t) { self->onWritten(ec); });
}

void Connection::onWritten(const std::error_code &ec) {
    writing_ = false;
    const size_t count = writingCount_;
    writingCount_ = 0;
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<OutItem> item = std::move(out_.front());
        out_.pop_front();
        unqueue(kFrameHeaderSize + item->length);
        leftQueue(1);
        if (item->done)
            item->done(ec ? RVX_ERR_NOTSENT : RVX_OK);
    }
    if (ec) {
        if (!closing_)
            logLine(kLogWarning, "Соединение (0x%x): ошибка передачи: %s", handle_, ec.message().c_str());
        beginClose(SockLayer::instance().stopping() ? CloseCause::Local : CloseCause::WriteFailed);
        closeSocket();
        maybeFinish();
        return;
    }
    if (readPaused_ && !closing_ && queuedBytes_.load() <= kReadResumeQueuedBytes) {
        readPaused_ = false;
        continueReading();
    }
    if (!out_.empty() && !socketClosed_) {
        writeNext();
        return;
    }
    if (closing_) {
        closeSocket();   // a local close waited for the queue to drain
        maybeFinish();
    }
}

void Connection::readHeader() {
    reading_ = true;
    ioRead(asio::buffer(headerIn_, kFrameHeaderSize),
           [self = self()](const std::error_code &ec, size_t n) { self->onHeader(ec, n); });
}

void Connection::onHeader(const std::error_code &ec, size_t n) {
    reading_ = false;
    if (closing_) {
        maybeFinish();
        return;
    }
    if (ec) {
        readFailed(ec, n > 0);
        return;
    }
    FrameError error = decodeFrameHeader(headerIn_, hdrIn_, bodyLength_);
    if (error == FrameError::None && !trusted() && bodyLength_ > kMaxUntrustedBodySize)
        error = FrameError::TooLarge;   // before login nothing needs more
    if (error != FrameError::None) {
        if (mayLog())
            logLine(kLogError, "Соединение (0x%x, %s): %s; соединение закрывается", handle_, peerAddress_.c_str(),
                    frameErrorText(error));
        beginClose(CloseCause::BadData);
        return;
    }
    // The first part of a frame is always granted: the cap on sessions bounds it.
    bodyCapacity_ = bodyLength_ < kInitialBodyAlloc ? bodyLength_ : kInitialBodyAlloc;
    incompleteAdd(bodyCapacity_);
    bodyCounted_ += bodyCapacity_;
    body_ = static_cast<uint8_t *>(std::malloc(bodyCapacity_ ? bodyCapacity_ : 1));
    bodyReceived_ = 0;
    if (!body_) {
        logLine(kLogCritical, "Соединение (0x%x): недостаточно памяти для кадра", handle_);
        beginClose(CloseCause::BadData);
        return;
    }
    if (bodyLength_ == 0)
        deliver();
    else
        readBody();
}

void Connection::readBody() {
    if (bodyReceived_ == 0 && !socketClosed_) {
        // A small body comes with its header: taking it at once saves a
        // pass through the reactor. The peer's end and errors are left to
        // the asynchronous read, which reports them.
        ssize_t n;
        do
            n = ::recv(fd_, body_, bodyCapacity_, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == ssize_t(bodyCapacity_)) {
            reading_ = true;
            onBody(std::error_code(), size_t(n));
            return;
        }
        if (n > 0)
            bodyReceived_ = uint32_t(n);
    }
    if (admission_ && !frameTimed_ && trusted()) {
        // The frame did not come whole with its header: from now on it has
        // its time (a frame that does spares the timer).
        frameTimed_ = true;
        armTimer(admission_->trustedFrameTimeoutMs(), Wait::Frame);
    }
    reading_ = true;
    ioRead(asio::buffer(body_ + bodyReceived_, bodyCapacity_ - bodyReceived_),
           [self = self()](const std::error_code &ec, size_t n) { self->onBody(ec, n); });
}

void Connection::onBody(const std::error_code &ec, size_t n) {
    reading_ = false;
    bodyReceived_ += uint32_t(n);
    if (closing_ || ec) {
        releaseBody();
        if (closing_)
            maybeFinish();
        else
            readFailed(ec, true);
        return;
    }
    if (bodyReceived_ == bodyLength_) {
        deliver();
        return;
    }
    growBody();
}

void Connection::growBody() {
    // The buffer grows only with bytes that really arrived.
    const uint32_t grown = bodyCapacity_ > bodyLength_ / 2 ? bodyLength_ : bodyCapacity_ * 2;
    switch (reserveGrowth(grown - bodyCapacity_)) {
    case Grant::Granted:
        break;
    case Grant::Refused:
        beginClose(CloseCause::BadData);
        return;
    case Grant::Wait:
        waitingBudget_ = true;
        if (!budgetTimer_)
            budgetTimer_.emplace(*strand_);
        budgetTimer_->expires_after(std::chrono::milliseconds(kBudgetRetryMs));
        budgetTimer_->async_wait(asio::bind_executor(*strand_, [self = self()](const std::error_code &) {
            self->waitingBudget_ = false;
            if (self->closing_)
                self->maybeFinish();
            else
                self->growBody();
        }));
        return;
    }
    auto *bigger = static_cast<uint8_t *>(std::realloc(body_, grown));
    if (!bigger) {
        logLine(kLogCritical, "Соединение (0x%x): недостаточно памяти для кадра", handle_);
        beginClose(CloseCause::BadData);
        return;
    }
    body_ = bigger;
    bodyCapacity_ = grown;
    readBody();
}

void Connection::deliver() {
    uint8_t *const body = body_;
    body_ = nullptr;
    incompleteRelease(bodyCounted_);   // complete now: the receiver holds it
    bodyCounted_ = 0;
    if (admission_)
        admission_->releaseIncomplete(peerAddress_, bodyPeerCounted_);
    bodyPeerCounted_ = 0;
    RVSockEvData event{hdrIn_, body, bodyLength_};
    delivering_ = true;
    sink_->onRecord(*this, event);
    delivering_ = false;
    reportSentInEvent();
    if (event.Data)
        std::free(body);
    if (closing_)
        maybeFinish();
    else
        continueReading();
}

// ---- the read side of a client connection ----------------------------------

bool Connection::socketReadable() const {
    if (readFd_ < 0)
        return true;   // the read that follows fails and closes
    uint8_t byte;
    ssize_t n;
    do
        n = ::recv(readFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Data, the peer's end or an error: the strand's read sees which.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Strand: between two frames. Reads at once what is already there; otherwise
// waits for the socket and lets a caller take the read side meanwhile.
void Connection::awaitFrame() {
    bool ready;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        ready = socketReadable();
        readSide_ = ready ? ReadSide::Strand : ReadSide::StrandIdle;
    }
    if (ready)
        readHeader();
    else
        armReadWait();
}

void Connection::armReadWait() {
    reading_ = true;
    ioWaitRead([self = self()](const std::error_code &ec) { self->onReadable(ec); });
}

void Connection::onReadable(const std::error_code &ec) {
    if (!readWaitEnded(ec))
        return;
    bool ready;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        if (readSide_ == ReadSide::Caller) {
            // The caller reads what arrived and arms the wait again when it
            // leaves; until then the read side stays busy for the strand.
            parked_ = true;
            reading_ = true;
            return;
        }
        ready = socketReadable();   // a caller may have taken what woke us
        readSide_ = ready ? ReadSide::Strand : ReadSide::StrandIdle;
    }
    if (ready)
        readHeader();
    else
        armReadWait();
}

// Strand: the caller left the read side while the connection closes or
// after a frame it could not use.
void Connection::resumeReading() {
    bool abort, wasParked;
    CloseCause cause;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        abort = callerAbort_;
        cause = callerCause_;
        callerAbort_ = false;
        wasParked = parked_;
        parked_ = false;
    }
    if (wasParked)
        reading_ = false;   // no wait is armed; otherwise its completion clears it
    if (abort)
        beginClose(cause);
    if (closing_) {
        closeSocket();   // deferred while the caller polled the descriptor
        maybeFinish();
        return;
    }
    if (wasParked)
        awaitFrame();
}

bool Connection::callerReading() {
    std::lock_guard<std::mutex> lock(readMutex_);
    return readSide_ == ReadSide::Caller;
}

bool Connection::takeReadSide(int *fd) {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!callerReads_ || readSide_ != ReadSide::StrandIdle || readFd_ < 0 || (flags_.load() & RVSOCK_STATE_CLOSING))
        return false;
    readSide_ = ReadSide::Caller;
    *fd = readFd_;
    // What arrives now is this thread's to read: it must not wake the
    // library thread as well.
    if (watched_)
        watched_->pauseRead(true);
    return true;
}

bool Connection::claimReadSide() {
    int fd;
    return takeReadSide(&fd);
}

Connection::DirectRead Connection::readReply(std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool(const RVRHeader &)> &accept,
                                             const std::function<bool()> &waiting, bool claimed) {
    int fd = -1;
    if (claimed) {
        std::lock_guard<std::mutex> lock(readMutex_);
        fd = readFd_;
    } else if (!takeReadSide(&fd)) {
        return DirectRead::Unavailable;
    }
    DirectRead result = DirectRead::Unavailable;
    try {
        // While the caller holds the side only it (or a close, which wakes
        // its poll) can complete the wait; before, the strand may have.
        result = waiting() ? readOwn(fd, deadline, accept) : DirectRead::Delivered;
    } catch (...) {
        // Nothing was consumed past a whole frame: the strand goes on.
    }
    releaseReadSide();
    return result;
}

void Connection::releaseReadSide() {
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        const bool closing = readFd_ < 0 || (flags_.load() & RVSOCK_STATE_CLOSING);
        if (callerAbort_ || closing) {
            readSide_ = ReadSide::Strand;
            resume = true;
        } else {
            if (parked_) {
                // Armed from here rather than through the strand, which would
                // cost the library thread one more wake per request. The
                // socket is not closed meanwhile: the close waits for the
                // read side, and the strand reads nothing while parked.
                parked_ = false;
                ioWaitRead([self = self()](const std::error_code &ec) { self->onReadable(ec); });
            }
            readSide_ = ReadSide::StrandIdle;
        }
        // A wait still armed must be seen again, also while the connection
        // closes: its completion is what lets the close finish.
        if (watched_)
            watched_->pauseRead(false);
    }
    readFreed_.notify_all();
    if (!resume)
        return;
    SockLayer::Use use(true);
    if (use && strand_)
        asio::post(*strand_, [self = self()] { self->resumeReading(); });
}

// The caller owns the read side and the descriptor stays open meanwhile
// (closeSocket defers the close). Only whole frames are taken, so the strand
// always resumes at a frame boundary.
Connection::DirectRead Connection::readOwn(int fd, std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool(const RVRHeader &)> &accept) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        if (deadline == Clock::time_point::max()) {
            ready = ::ppoll(&p, 1, nullptr, nullptr);
        } else {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return DirectRead::Timeout;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
            ready = ::ppoll(&p, 1, &ts, nullptr);
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return DirectRead::Unavailable;
        }
        if (ready == 0)
            return DirectRead::Timeout;

        // A look at the header and, for a small frame, at all of it.
        uint8_t peek[kFrameHeaderSize + 480];
        uint8_t *const head = peek;
        const ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // The peer's end, an error, or a header still on its way: the strand's.
        if (n < ssize_t(kFrameHeaderSize))
            return DirectRead::Unavailable;
        RVRHeader hdr{};
        uint32_t length = 0;
        if (decodeFrameHeader(head, hdr, length) != FrameError::None || !accept(hdr))
            return DirectRead::Unavailable;
        int available = int(n);
        if (size_t(n) < kFrameHeaderSize + length &&
            (::ioctl(fd, FIONREAD, &available) < 0 || size_t(available) < kFrameHeaderSize + length))
            return DirectRead::Unavailable;   // a large frame still arriving: the strand collects it

        auto *body = static_cast<uint8_t *>(std::malloc(length ? length : 1));
        if (!body)
            return DirectRead::Unavailable;
        iovec iov[2];
        iov[0].iov_base = head;
        iov[0].iov_len = kFrameHeaderSize;
        iov[1].iov_base = body;
        iov[1].iov_len = length;
        size_t got = 0;
        const size_t total = kFrameHeaderSize + length;
        while (got < total) {
            // The whole frame is queued in the socket: these reads do not wait.
            size_t skip = got;
            iovec rest[2];
            int count = 0;
            for (const iovec &v : iov) {
                if (skip >= v.iov_len) {
                    skip -= v.iov_len;
                    continue;
                }
                rest[count].iov_base = static_cast<uint8_t *>(v.iov_base) + skip;
                rest[count].iov_len = v.iov_len - skip;
                skip = 0;
                ++count;
            }
            msghdr msg{};
            msg.msg_iov = rest;
            msg.msg_iovlen = size_t(count);
            const ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                // Part of a frame is gone: the stream cannot be resumed.
                std::free(body);
                std::lock_guard<std::mutex> lock(readMutex_);
                callerAbort_ = true;
                callerCause_ = CloseCause::PeerBroken;
                return DirectRead::Unavailable;
            }
            got += size_t(r);
        }
        RVSockEvData event{hdr, body, length};
        sink_->onRecord(*this, event);
        if (event.Data)
            std::free(body);
        return DirectRead::Delivered;
    }
}

void Connection::readFailed(const std::error_code &ec, bool midFrame) {
    if (SockLayer::instance().stopping()) {
        // The peer is gone: no queued frame can be written any more.
        beginClose(CloseCause::Local);
        closeSocket();
        maybeFinish();
        return;
    }
    if (ec == asio::error::eof && !midFrame) {
        beginClose(CloseCause::PeerOrderly);
        return;
    }
    if (mayLog()) {
        if (midFrame)
            logLine(kLogError, "Соединение (0x%x, %s): кадр усечён; соединение закрывается", handle_,
                    peerAddress_.c_str());
        else
            logLine(kLogWarning, "Соединение (0x%x, %s) разорвано: %s", handle_, peerAddress_.c_str(),
                    ec.message().c_str());
    }
    beginClose(CloseCause::PeerBroken);
}

void Connection::abortFromSink() {
    if (strand_ && strand_->running_in_this_thread()) {
        beginClose(CloseCause::BadData);
        return;
    }
    // Inside readReply on the caller's thread: the strand closes once the
    // caller hands the read side back.
    std::lock_guard<std::mutex> lock(readMutex_);
    callerAbort_ = true;
    callerCause_ = CloseCause::BadData;
}

void Connection::beginClose(CloseCause cause) {
    if (closing_) {
        // A failure while a local close drains the queue ends the wait.
        if (cause != CloseCause::Local) {
            closeSocket();
            maybeFinish();
        }
        return;
    }
    closing_ = true;
    cause_ = cause;
    int add = RVSOCK_STATE_CLOSING;
    if (cause == CloseCause::PeerOrderly || cause == CloseCause::PeerBroken)
        add |= RVSOCK_STATE_PEERCLOSE;
    flags_.fetch_or(add);

    if (cause == CloseCause::Local && writing_) {
        // Let frames already queued reach the peer, within a bound.
        timing_ = true;
        flushTimer_.emplace(*strand_);
        flushTimer_->expires_after(std::chrono::milliseconds(kCloseFlushMs));
        flushTimer_->async_wait(asio::bind_executor(*strand_, [self = self()](const std::error_code &) {
            self->timing_ = false;
            self->closeSocket();
            self->maybeFinish();
        }));
        return;
    }
    closeSocket();
    maybeFinish();
}

void Connection::closeSocket() {
    if (socketClosed_)
        return;
    socketClosed_ = true;
    if (flushTimer_)
        flushTimer_->cancel();
    if (frameTimer_)
        frameTimer_->cancel();
    if (budgetTimer_)
        budgetTimer_->cancel();
    // Under the lock: no direct write may meet a closed, perhaps reused, descriptor.
    std::lock_guard<std::mutex> lock(directMutex_);
    fd_ = -1;
    ioShutdown();
    {
        std::lock_guard<std::mutex> read(readMutex_);
        readFd_ = -1;
        // A caller still polls the descriptor: the shutdown wakes it, it
        // hands the read side back, and the close completes then.
        if (readSide_ == ReadSide::Caller)
            return;
    }
    socketClosed_ = true;
    ioClose();
}

void Connection::maybeFinish() {
    if (finished_ || !socketClosed_ || reading_ || writing_ || timing_ || delivering_ || frameWaits_ > 0 ||
        waitingBudget_ || callerReading())
        return;
    finish();
}

void Connection::failQueued() {
    while (!out_.empty()) {
        std::unique_ptr<OutItem> item = std::move(out_.front());
        out_.pop_front();
        unqueue(kFrameHeaderSize + item->length);
        leftQueue(1);
        if (item->done)
            item->done(RVX_ERR_NOTSENT);
    }
}

void Connection::finish() {
    finished_ = true;
    failQueued();
    const bool abnormal = cause_ != CloseCause::Local && cause_ != CloseCause::PeerOrderly;
    releaseBody();
    releaseAdmission();
    sink_->onClosed(*this, abnormal);
    SockLayer::instance().remove(handle_);
}

void Connection::detachRuntime() {
    // The library threads have ended; a caller may still be reading.
    {
        // A caller reading the socket wakes on the shutdown and lets go
        // before the descriptor is closed under it.
        std::unique_lock<std::mutex> lock(readMutex_);
        readFd_ = -1;
        if (readSide_ == ReadSide::Caller) {
            ioShutdown();
            if (!readFreed_.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                                     [this] { return readSide_ != ReadSide::Caller; }))
                logLine(kLogWarning, "Соединение (0x%x): вызывающий поток не освободил сокет", handle_);
        }
    }
    if (!finished_) {
        closing_ = true;
        flags_.fetch_or(RVSOCK_STATE_CLOSING);
        finished_ = true;
        failQueued();
        releaseBody();
        releaseAdmission();
        sink_->onClosed(*this, false);
    }
    frameTimer_.reset();
    flushTimer_.reset();
    budgetTimer_.reset();
    {
        std::lock_guard<std::mutex> lock(directMutex_);
        fd_ = -1;
    }
    if (watched_)
        watched_->close();
    watched_.reset();
    socket_.reset();
    strand_.reset();
}

}  // namespace trkrvx
