#include "Listener.h"

#include "Limits.h"
#include "Log.h"

#include <asio/bind_executor.hpp>
#include <fcntl.h>
#include <asio/post.hpp>

namespace trkrvx {

namespace {
// Asio opens and accepts without close-on-exec: a process that the host
// application starts would otherwise keep the listening port and the
// sessions open after the application has gone.
void keepFromChildren(int fd) {
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
}  // namespace

void ServerSink::onOpen(Connection &c) { proc_(1, c.handle(), nullptr); }
void ServerSink::onRecord(Connection &c, RVSockEvData &event) { proc_(0, c.handle(), &event); }
void ServerSink::onClosed(Connection &c, bool abnormal) { proc_(abnormal ? 3 : 2, c.handle(), nullptr); }

Listener::Listener(asio::io_context &io, asio::ip::tcp::acceptor acceptor, RVSockEventProc proc)
    : SockObject(RVSOCK_STATE_LISTEN), proc_(proc), sink_(std::make_shared<ServerSink>(proc)),
      admission_(std::make_shared<Admission>()) {
    strand_.emplace(asio::make_strand(io));
    acceptor_.emplace(std::move(acceptor));
    keepFromChildren(acceptor_->native_handle());
    std::error_code ec;
    port_ = acceptor_->local_endpoint(ec).port();
}

std::shared_ptr<Listener> Listener::self() { return std::static_pointer_cast<Listener>(shared_from_this()); }

void Listener::start() {
    asio::post(*strand_, [self = self()] { self->acceptNext(); });
}

void Listener::close() {
    SockLayer::Use use(true);
    if (!use || !strand_)
        return;
    asio::post(*strand_, [self = self()] { self->beginClose(); });
}

void Listener::acceptNext() {
    if (closing_)
        return;
    accepting_ = true;
    acceptor_->async_accept(asio::bind_executor(
        *strand_, [self = self()](const std::error_code &ec, asio::ip::tcp::socket socket) {
            self->onAccept(ec, std::move(socket));
        }));
}

void Listener::onAccept(const std::error_code &ec, asio::ip::tcp::socket socket) {
    accepting_ = false;
    if (closing_) {
        std::error_code ignored;
        socket.close(ignored);
        maybeFinish();
        return;
    }
    if (ec) {
        // Typically descriptors exhausted: try again shortly instead of spinning.
        logLine(kLogWarning, "Сервер (0x%x): ошибка приёма соединения: %s", handle_, ec.message().c_str());
        waiting_ = true;
        retry_.emplace(*strand_);
        retry_->expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        retry_->async_wait(asio::bind_executor(*strand_, [self = self()](const std::error_code &) {
            self->waiting_ = false;
            if (self->closing_)
                self->maybeFinish();
            else
                self->acceptNext();
        }));
        return;
    }
    keepFromChildren(socket.native_handle());
    std::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    const std::string peerAddress = peerError ? std::string() : peer.address().to_string();
    const char *why = nullptr;
    // Only the cap on sessions: the address's cap counts a session once it
    // sends something, so connections that never do cannot lock it out.
    if (!admission_->admit(&why)) {
        // Refused before anything is allocated for it.
        if (untrustedLogAdmit())
            logLine(kLogWarning, "Сервер (0x%x): соединение с %s отклонено: %s", handle_, peerAddress.c_str(), why);
        std::error_code ignored;
        socket.close(ignored);
        acceptNext();
        return;
    }
    bool counted = true;   // by the admission, until a session takes it over
    try {
        SockLayer::Use use;
        if (use) {
            auto session = std::make_shared<Connection>(use.io(), std::move(socket), sink_, handle_, admission_);
            counted = false;
            SockLayer::instance().add(session);
            session->start();
        }
    } catch (...) {
        logLine(kLogCritical, "Сервер (0x%x): недостаточно памяти для нового соединения", handle_);
    }
    if (counted)
        admission_->closed(peerAddress, false);
    acceptNext();
}

void Listener::beginClose() {
    if (closing_)
        return;
    closing_ = true;
    flags_.fetch_or(RVSOCK_STATE_CLOSING);
    std::error_code ignored;
    acceptor_->close(ignored);
    if (retry_)
        retry_->cancel();
    maybeFinish();
}

void Listener::maybeFinish() {
    if (finished_ || accepting_ || waiting_)
        return;
    finished_ = true;
    proc_(2, handle_, nullptr);
    SockLayer::instance().remove(handle_);
}

void Listener::detachRuntime() {
    if (!finished_) {
        closing_ = true;
        finished_ = true;
        flags_.fetch_or(RVSOCK_STATE_CLOSING);
        proc_(2, handle_, nullptr);
    }
    retry_.reset();
    acceptor_.reset();
    strand_.reset();
}

}  // namespace trkrvx
