#ifndef RVXSERVER_RVXSERVERREGISTRY_H
#define RVXSERVER_RVXSERVERREGISTRY_H

// Open servers by listening socket. A library callback finds its server here
// and holds a reference while it runs; removing a server waits (bounded) for
// those references, so a server is never freed under a running callback.

#include <cstdint>

class RVXServer;

class RVXServerRegistry {
public:
    // A server held for the length of one callback.
    class Ref {
    public:
        Ref() = default;
        explicit Ref(RVXServer *server) : m_server(server) {}
        Ref(Ref &&other) noexcept : m_server(other.m_server) { other.m_server = nullptr; }
        Ref &operator=(Ref &&) = delete;
        Ref(const Ref &) = delete;
        ~Ref();
        RVXServer *get() const { return m_server; }
        explicit operator bool() const { return m_server != nullptr; }

    private:
        RVXServer *m_server = nullptr;
    };

    // Brackets RVSockSrvOpen and Add: a connection may be reported before
    // Open knows its listening socket, and then waits for it.
    static void BeginOpen();
    static void EndOpen();

    static void Add(uint32_t listener, RVXServer *server);
    // The server of `listener`; `waitForOpen`: when unknown while an Open is
    // in progress, wait (bounded) for it to be added.
    static Ref Acquire(uint32_t listener, bool waitForOpen);
    // Takes `server` out and waits up to `timeoutMs` for its callbacks on
    // other threads to end. False on time-out.
    static bool Remove(RVXServer *server, int timeoutMs);
};

#endif
