// C API of the socket layer: start-up, servers, sessions, peers.
#include "Connection.h"
#include "Listener.h"
#include "Log.h"
#include "RecordCodec.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

using namespace trkrvx;

namespace {

// A registered object, or the error code the caller returns.
std::shared_ptr<SockObject> lookUp(uint32_t sock, int *error) {
    SockLayer::Use use(true);
    if (!use) {
        *error = use.code();
        return nullptr;
    }
    auto object = SockLayer::instance().find(sock);
    *error = object ? RVX_OK : RVX_ERR_BADHANDLE;
    return object;
}

std::shared_ptr<Connection> lookUpSession(uint32_t sock, int *error) {
    auto object = lookUp(sock, error);
    if (!object)
        return nullptr;
    auto session = std::dynamic_pointer_cast<Connection>(object);
    if (!session)
        *error = RVX_ERR_BADHANDLE;
    return session;
}

std::shared_ptr<Listener> lookUpListener(uint32_t sock, int *error) {
    auto object = lookUp(sock, error);
    if (!object)
        return nullptr;
    auto listener = std::dynamic_pointer_cast<Listener>(object);
    if (!listener)
        *error = RVX_ERR_BADHANDLE;
    return listener;
}

int copyText(const std::string &text, char *buffer, int size) {
    if (!buffer || size < 1)
        return RVX_ERR_PARAM;
    const size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return RVX_OK;
}

// Runs an API body; anything thrown becomes `failed` (no exception leaves the C API).
template <typename R, typename F> R guarded(R failed, F &&body) {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

}  // namespace

extern "C" {

int RVSockInit(int threads) {
    return guarded(RVX_ERR_NOMEM, [&] { return SockLayer::instance().init(threads); });
}
int RVSockIsActive(void) {
    return guarded(RVX_ERR_INACTIVE, [] { return SockLayer::instance().isActive(); });
}
int RVSockFree(void) {
    return guarded(RVX_ERR_STOPPING, [] { return SockLayer::instance().shutdown(); });
}

int RVSockSrvOpen(int port, RVSockEventProc proc, uint32_t *handle, const char *address) {
    if (!proc || !handle || port < 0 || port > 65535)
        return RVX_ERR_PARAM;
    try {
        SockLayer::Use use;
        if (!use)
            return use.code();
        std::error_code ec;
        asio::ip::address bindAddress = asio::ip::address_v4::any();
        if (address && *address) {
            bindAddress = asio::ip::make_address(address, ec);
            if (ec)
                return RVX_ERR_PARAM;
        }
        const asio::ip::tcp::endpoint endpoint(bindAddress, uint16_t(port));
        asio::ip::tcp::acceptor acceptor(use.io());
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            logLine(kLogError, "Не удалось открыть порт %d: %s", port, ec.message().c_str());
            return RVX_ERR_NOCONN;
        }
        auto listener = std::make_shared<Listener>(use.io(), std::move(acceptor), proc);
        *handle = SockLayer::instance().add(listener);
        listener->start();
        return RVX_OK;
    } catch (const std::bad_alloc &) {
        return RVX_ERR_NOMEM;
    } catch (...) {
        return RVX_ERR_NOCONN;
    }
}

int RVSockSrvSetLimits(uint32_t listener, int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs) {
    return guarded(RVX_ERR_NOMEM, [&] {
        if (maxSessions < 1 || maxUntrustedPerPeer < 1 || frameTimeoutMs < 1)
            return RVX_ERR_PARAM;
        int error;
        auto server = lookUpListener(listener, &error);
        if (!server)
            return error;
        server->admission().setLimits(maxSessions, maxUntrustedPerPeer, frameTimeoutMs);
        return RVX_OK;
    });
}

int RVSockSrvSetBounds(uint32_t listener, int idleTimeoutMs, int trustedFrameTimeoutMs, size_t maxQueuedTotal,
                       size_t maxQueuedPerPeer) {
    return guarded(RVX_ERR_NOMEM, [&] {
        if (idleTimeoutMs < 0 || trustedFrameTimeoutMs < 0)
            return RVX_ERR_PARAM;
        int error;
        auto server = lookUpListener(listener, &error);
        if (!server)
            return error;
        server->admission().setBounds(idleTimeoutMs, trustedFrameTimeoutMs, maxQueuedTotal, maxQueuedPerPeer);
        return RVX_OK;
    });
}

int RVSockSetTrusted(uint32_t sock) {
    return guarded(RVX_ERR_NOMEM, [&] {
        int error;
        auto session = lookUpSession(sock, &error);
        if (!session)
            return error;
        session->setTrusted();
        return RVX_OK;
    });
}

int RVSockGetPort(uint32_t sock) {
    return guarded(RVX_ERR_NOMEM, [&] {
        int error;
        auto object = lookUp(sock, &error);
        return object ? object->port() : error;
    });
}

uint32_t RVSockGetServer(uint32_t sock) {
    return guarded(uint32_t(0), [&] {
        int error;
        auto object = lookUp(sock, &error);
        return object ? object->server() : 0;
    });
}

int RVSockGetState(uint32_t sock) {
    return guarded(RVX_ERR_NOMEM, [&] {
        int error;
        auto object = lookUp(sock, &error);
        return object ? object->state() : error;
    });
}

void *RVSockGetDat(uint32_t sock) {
    return guarded(static_cast<void *>(nullptr), [&] {
        int error;
        auto object = lookUp(sock, &error);
        return object ? object->userData.load() : nullptr;
    });
}

int RVSockSetDat(uint32_t sock, void *data) {
    return guarded(RVX_ERR_NOMEM, [&] {
        int error;
        auto object = lookUp(sock, &error);
        if (!object)
            return error;
        object->userData.store(data);
        return RVX_OK;
    });
}

int RVSockSendEx(uint32_t sock, RVRRec *rec, RVSockSendDoneProc done, void *user) {
    return guarded(RVX_ERR_NOMEM, [&] {
        uint32_t length = 0;
        const void *body = RVRRecPacked(rec, &length);
        if (!body)
            return RVX_ERR_PARAM;
        int error;
        auto session = lookUpSession(sock, &error);
        if (!session)
            return error;
        try {
            return session->send(rec->Hdr, body, length, [sock, rec, done, user](int result) {
                if (done)
                    done(sock, rec, result, user);
            });
        } catch (...) {
            return RVX_ERR_NOMEM;
        }
    });
}

int RVSockSendNode(uint32_t sock, const RVRHeader *hdr, const void *body, uint32_t length) {
    return guarded(RVX_ERR_NOMEM, [&] {
        if (!hdr || (length > 0 && !body))
            return RVX_ERR_PARAM;
        int error;
        auto session = lookUpSession(sock, &error);
        if (!session)
            return error;
        try {
            const auto *bytes = static_cast<const uint8_t *>(body);
            return session->sendOwned(*hdr, std::vector<uint8_t>(bytes, bytes + length));
        } catch (...) {
            return RVX_ERR_NOMEM;
        }
    });
}

int RVSockClose(uint32_t sock) {
    return guarded(RVX_ERR_NOMEM, [&] {
        int error;
        auto object = lookUp(sock, &error);
        if (!object)
            return error;
        if (RVSockIsActive() == RVX_ERR_STOPPING)
            return RVX_ERR_STOPPING;   // RVSockFree closes everything itself
        object->close();
        return RVX_OK;
    });
}

int GetPeerHostAddr(uint32_t sock, char *buffer, int size) {
    return guarded(RVX_ERR_NOMEM, [&] {
        if (!buffer || size < 1)
            return RVX_ERR_PARAM;
        int error;
        auto session = lookUpSession(sock, &error);
        if (!session) {
            buffer[0] = '\0';
            return error;
        }
        return copyText(session->peerAddress(), buffer, size);
    });
}

// The peer's name by a reverse look-up; its address when it has no name or
// when called on a library thread.
int GetPeerHostName(uint32_t sock, char *buffer, int size) {
    return guarded(RVX_ERR_NOMEM, [&] {
        if (!buffer || size < 1)
            return RVX_ERR_PARAM;
        int error;
        auto session = lookUpSession(sock, &error);
        if (!session) {
            buffer[0] = '\0';
            return error;
        }
        // A look-up may wait seconds for a name server: never on the threads
        // that carry every connection.
        if (SockLayer::onLibraryThread())
            return copyText(session->peerAddress(), buffer, size);
        std::error_code ec;
        const auto address = asio::ip::make_address(session->peerAddress(), ec);
        if (ec)
            return copyText(session->peerAddress(), buffer, size);
        const asio::ip::tcp::endpoint endpoint(address, 0);
        char host[NI_MAXHOST];
        if (getnameinfo(endpoint.data(), socklen_t(endpoint.size()), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
            return copyText(session->peerAddress(), buffer, size);
        return copyText(host, buffer, size);
    });
}

}  // extern "C"
