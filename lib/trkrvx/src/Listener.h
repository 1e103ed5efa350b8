// A listening socket: accepts sessions and reports them to one event callback.
#ifndef TRKRVX_LISTENER_H
#define TRKRVX_LISTENER_H

#include "Connection.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <optional>

namespace trkrvx {

// Passes a session's events to the C callback of its server.
class ServerSink final : public ConnSink {
public:
    explicit ServerSink(RVSockEventProc proc) : proc_(proc) {}
    void onOpen(Connection &c) override;
    void onRecord(Connection &c, RVSockEvData &event) override;
    void onClosed(Connection &c, bool abnormal) override;

private:
    const RVSockEventProc proc_;
};

class Listener final : public SockObject {
public:
    Listener(asio::io_context &io, asio::ip::tcp::acceptor acceptor, RVSockEventProc proc);

    void start();   // caller holds a SockLayer::Use
    void close() override;
    void detachRuntime() override;
    int port() const override { return port_; }
    Admission &admission() { return *admission_; }

private:
    std::shared_ptr<Listener> self();
    // Strand only:
    void acceptNext();
    void onAccept(const std::error_code &ec, asio::ip::tcp::socket socket);
    void beginClose();
    void maybeFinish();

    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> retry_;
    const RVSockEventProc proc_;
    const std::shared_ptr<ServerSink> sink_;
    const std::shared_ptr<Admission> admission_;
    int port_ = 0;

    // Strand only:
    bool accepting_ = false;
    bool waiting_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

}  // namespace trkrvx

#endif
