#ifndef TRKCTL_WEB_WEBGUARD_H
#define TRKCTL_WEB_WEBGUARD_H

// What keeps another web site out of the dashboard. A page from elsewhere can
// make the operator's browser send requests here, and through DNS rebinding
// can even be served under a name that points here. So:
// - every request must name this server in its Host header: the address it
//   listens on, a loopback name, or (with remote access) one of the public
//   names it was given; a rebound name matches none of them;
// - a control request must carry a token that only the dashboard's own page
//   could read, come with a JSON body (which a cross-site form cannot send
//   without a preflight this server never grants), and, when the browser says
//   where it comes from (Origin), come from this server.
// Tokens are signed, not stored: however many anyone asks for, none that was
// given out stops working (a stored list would have to drop the oldest).

#include <string>
#include <vector>

namespace trkweb {

struct WebGuardSettings {
    std::string listenHost = "127.0.0.1";
    int port = 8080;
    bool allowRemote = false;
    std::vector<std::string> publicNames;   // names the server is reached by from elsewhere
    bool tls = false;                       // served over HTTPS
};

class WebGuard {
public:
    explicit WebGuard(const WebGuardSettings &settings);
    // Loopback only, plain HTTP.
    WebGuard(const std::string &listenHost, int port);

    bool hostAllowed(const std::string &hostHeader) const;
    // An empty origin (not sent) passes; otherwise it must be this server's
    // scheme and the Host the request names.
    bool originMatches(const std::string &origin, const std::string &hostHeader) const;

    // A token for one page session of `user` (empty when no one logs in),
    // valid for kTokenLifetimeS while this process runs. Empty on failure.
    std::string issueToken(const std::string &user = std::string()) const;
    // Whether `token` was issued here and is still valid; `user` gets its user.
    bool tokenValid(const std::string &token, std::string *user = nullptr) const;

    static constexpr long kTokenLifetimeS = 12 * 3600;

private:
    std::string mac(const std::string &body) const;

    std::vector<std::string> m_hosts;   // accepted Host header values, lower case
    const bool m_tls;
    unsigned char m_secret[32];         // signs tokens; read-only after construction
    bool m_haveSecret = false;
};

// Whether `name` may name a dashboard user: letters, digits, "_" and "-", at
// most 64 characters.
bool ValidUserName(const std::string &name);

}  // namespace trkweb

#endif
