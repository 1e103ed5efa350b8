#ifndef TRKCTL_WEB_WEBGUARD_H
#define TRKCTL_WEB_WEBGUARD_H

// What keeps another web site out of the dashboard. A page from elsewhere can
// make the operator's browser send requests here, and through DNS rebinding
// can even be served under a name that points here. So:
// - every request must name this server in its Host header (a rebound name
//   does not match), unless remote access was asked for;
// - a control request must carry a token that only the dashboard's own page
//   could read, come with a JSON body (which a cross-site form cannot send
//   without a preflight this server never grants), and, when the browser says
//   where it comes from (Origin), come from this server.

#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace trkweb {

class WebGuard {
public:
    // `listenHost`/`port` as the server listens; `allowRemote` accepts any Host.
    WebGuard(const std::string &listenHost, int port, bool allowRemote);

    bool hostAllowed(const std::string &hostHeader) const;
    // An empty origin (not sent) passes; otherwise it must be http://<Host>.
    static bool originMatches(const std::string &origin, const std::string &hostHeader);

    // A new token for one page session.
    std::string issueToken();
    bool tokenValid(const std::string &token) const;

private:
    std::set<std::string> m_hosts;   // accepted Host header values
    const bool m_allowRemote;
    mutable std::mutex m_mutex;      // guards the tokens
    std::deque<std::string> m_order; // oldest first, to bound how many are kept
    std::set<std::string> m_tokens;
};

}  // namespace trkweb

#endif
