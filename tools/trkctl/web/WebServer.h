#ifndef TRKCTL_WEB_WEBSERVER_H
#define TRKCTL_WEB_WEBSERVER_H

// The HTTP side of the dashboard: the page, the JSON API under /api/, and
// /metrics in the Prometheus text format.

#include <memory>
#include <string>
#include <vector>

#include "web/FleetSource.h"
#include "web/FleetWatcher.h"
#include "web/WebGuard.h"
#include "web/WebUsers.h"

namespace httplib {
class Server;
}

namespace trkweb {

struct WebServerSettings {
    std::string host = "127.0.0.1";
    int port = 8080;            // 0: any free port (tests)
    bool allowRemote = false;
    std::vector<std::string> publicNames;   // Host names accepted with allowRemote
    std::string tlsCert, tlsKey;            // PEM files: serve HTTPS
    const WebUsers *users = nullptr;        // when set and not empty, the page asks who you are
    std::string scrapeToken;                // when set, /metrics wants it (or a logged-in page token)
};

class WebServer {
public:
    WebServer(FleetSource &source, FleetWatcher &watcher, const WebServerSettings &settings);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds the listening socket. False with `error` set.
    bool bind(std::string *error);
    int port() const { return m_port; }
    bool tls() const { return !m_settings.tlsCert.empty(); }
    // Serves until stop() (from any thread).
    void serve();
    void stop();

private:
    void routes();
    bool loginRequired() const { return m_settings.users && !m_settings.users->empty(); }
    bool metricsAllowed(const std::string &authorization, const std::string &pageToken) const;

    FleetSource &m_source;
    FleetWatcher &m_watcher;
    const WebServerSettings m_settings;
    int m_port = 0;
    std::unique_ptr<WebGuard> m_guard;   // made once the port is known
    std::unique_ptr<httplib::Server> m_http;
};

}  // namespace trkweb

#endif
