#ifndef TOOLS_DEMO_LINKSERVER_H
#define TOOLS_DEMO_LINKSERVER_H

// The demo server's own messaging server: it takes the supervising service's
// login (and no other), answers SERVICE_INFO with the server's eight-field
// status text and notes DISCONNECT_USER requests.

#include <atomic>
#include <functional>
#include <string>

#include "RVXServer/LoginResponder.h"
#include "RVXServer/RVXServer.h"

struct DemoIdentity {
    std::string guid;       // the server's GUID: first field of the status text
    std::string computer;
    int port = 0;
    long startedMs = 0;     // monotonic start mark
    // For tests of a misbehaving server: the GUID its status text names
    // (empty: its own) and bytes of padding added to the text's second field.
    std::string statusGuid;
    long statusPad = 0;
};

class DemoLinkServer : public RVXServer {
public:
    using LogFn = std::function<void(const std::string &)>;
    DemoLinkServer(DemoIdentity identity, LogFn log) : m_identity(std::move(identity)), m_log(std::move(log)) {}
    ~DemoLinkServer() override { Close(); }

    RVXSession *NewSession(uint32_t socket) override;
    // Frees one closed session, if any; called from the main loop.
    void DropClosedSession();

    // The eight-field status text "GUID|name|state|pid|port|computer|uptime|sessions".
    std::string StatusText() const;
    void Log(const std::string &text) const { m_log(text); }

    static constexpr const char *kLogin = "TrkSys_Service";
    static constexpr const char *kPassword = "VenKal_Morbust";

private:
    const DemoIdentity m_identity;
    const LogFn m_log;
};

class DemoLinkSession : public RVXSession {
public:
    DemoLinkSession(uint32_t socket, DemoLinkServer *server);
    void DataHandling() override;
    void OnSockClose(bool) override {}
    bool Authenticated() const override { return m_loggedIn; }

private:
    void doLogin(RVXSrvDat *dat);
    void doPacket(RVXSrvDat *dat);

    DemoLinkServer *const m_server;
    LoginResponder m_login;
    const std::string m_sessionId;
    bool m_challenged = false;   // under the session mutex, like every handler state
    bool m_loggedIn = false;
};

#endif
