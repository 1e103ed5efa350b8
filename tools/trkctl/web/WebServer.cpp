/*
 * Runs the dashboard's HTTP or HTTPS server. bind() creates the listening socket, builds the
 * WebGuard for the port actually bound and registers the routes; serve() then blocks answering
 * requests until stop(). A pre-routing handler checks every request's Host header and, when
 * operators are named, requires a logged-in token for the API. The routes read fleet cards from
 * the FleetWatcher and send log reads and control commands through the FleetSource. Control
 * requests pass token, content-type and origin checks before any of their path or body is used,
 * and each one is written to stderr.
 */
#include "web/WebServer.h"

#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/Metrics.h"
#include "web/WebJson.h"
#include "web/WebPage.h"

namespace trkweb {
namespace {

using nlohmann::json;

// Bodies longer than 16 KiB are refused by the library before any handler runs (set in routes()).
constexpr size_t kMaxBody = 16 * 1024;
constexpr int kMaxPassword = 256;
// The page sends its session token in this header; the API and control checks below read it from
// here.
constexpr char kTokenHeader[] = "X-Trk-Token";
// The page loads nothing from anywhere else, and no other site may frame it.
constexpr char kPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

// Every API answer is a JSON body with the status set here; fail() wraps a message as an object
// with an "error" key.
void reply(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void fail(httplib::Response &res, int status, const std::string &why)
{
    reply(res, status, json{{"error", why}});
}

bool isGuid(const std::string &text)
{
    // Matches the 8-4-4-4-12 hex form, e.g. "0a1b2c3d-0000-1111-2222-333344445555", in either
    // case; the compiled expression is kept in a static.
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$"));
    return re.match(QString::fromStdString(text)).hasMatch();
}

const char *actionName(ControlAction a)
{
    switch (a) {
    case ControlAction::Start: return "start";
    case ControlAction::Stop: return "stop";
    case ControlAction::Restart: return "restart";
    }
    // Reached only for a value outside the three actions.
    return "";
}

bool parseAction(const std::string &text, ControlAction *a)
{
    // The text is compared with each action's name, so "restart" maps to Restart, and anything
    // else, including "Start", fails.
    for (ControlAction c : {ControlAction::Start, ControlAction::Stop, ControlAction::Restart}) {
        if (text == actionName(c)) {
            *a = c;
            return true;
        }
    }
    return false;
}

// Options of the listening socket: the library's default adds SO_REUSEPORT,
// with which a second dashboard on the same port starts and the kernel
// shares the requests between the two. SO_REUSEADDR alone lets a restarted
// dashboard take its port at once and still refuses a second listener.
void listenSocketOptions(socket_t sock)
{
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Why `host`:`port` cannot be listened on, by trying it the same way.
std::string bindFailure(const std::string &host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes a name such as "localhost" fail here, which is reported as not an
    // address of this computer.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return "not an address of this computer";
    std::string why = "cannot listen";
    // The probe socket gets the same options as the real listener, so its bind fails for the same
    // reason; it is closed at once.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        listenSocketOptions(fd);
        // errno is read right after bind, before close can change it.
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
            why = errno == EADDRINUSE ? "address already in use" : std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return why;
}

}  // namespace

WebServer::WebServer(FleetSource &source, FleetWatcher &watcher, const WebServerSettings &settings)
    : m_source(source), m_watcher(watcher), m_settings(settings)
{
}

WebServer::~WebServer() = default;

bool WebServer::bind(std::string *error)
{
    if (tls()) {
        // SSLServer loads the PEM certificate and key itself; is_valid() is false when they cannot
        // be used.
        auto https = std::make_unique<httplib::SSLServer>(m_settings.tlsCert.c_str(), m_settings.tlsKey.c_str());
        if (!https->is_valid()) {
            *error = "the certificate " + m_settings.tlsCert + " and key " + m_settings.tlsKey +
                     " cannot be used (PEM files that belong together)";
            return false;
        }
        m_http = std::move(https);
    } else {
        m_http = std::make_unique<httplib::Server>();
    }
    // Replaces the library's socket options (see listenSocketOptions) before any bind.
    m_http->set_socket_options(listenSocketOptions);
    if (m_settings.port == 0) {
        // With port 0 the library picks a free port and returns it, or a negative value on
        // failure; the m_port <= 0 test below catches both failure paths.
        m_port = m_http->bind_to_any_port(m_settings.host.c_str());
    } else if (m_http->bind_to_port(m_settings.host.c_str(), m_settings.port)) {
        m_port = m_settings.port;
    } else {
        m_port = -1;
    }
    if (m_port <= 0) {
        *error = "cannot listen on " + m_settings.host + ":" + std::to_string(m_settings.port) + ": " +
                 bindFailure(m_settings.host, m_settings.port);
        return false;
    }
    // The guard gets the port actually bound, not 0, so Host checks use the real one. routes()
    // must come after, because its handlers dereference m_guard.
    m_guard = std::make_unique<WebGuard>(
        WebGuardSettings{m_settings.host, m_port, m_settings.allowRemote, m_settings.publicNames, tls()});
    routes();
    return true;
}

void WebServer::serve()
{
    // Blocks serving requests until stop(); bind() has to have succeeded first.
    if (m_http)
        m_http->listen_after_bind();
}

void WebServer::stop()
{
    if (m_http)
        m_http->stop();
}

// /metrics: a token that carries a logged-in operator always; the scrape
// token when one is set; otherwise the API's own rule (open while no
// operators are named). A page token without an operator (handed to anyone
// who loads the page) does not stand in for a scrape token.
bool WebServer::metricsAllowed(const std::string &authorization, const std::string &pageToken) const
{
    static const std::string kBearer = "Bearer ";
    // Only an exact "Bearer " prefix counts: "Bearer abc" gives "abc", while "bearer abc" or
    // "Basic abc" give an empty bearer.
    const std::string bearer =
        authorization.rfind(kBearer, 0) == 0 ? authorization.substr(kBearer.size()) : std::string();
    // The bearer is tried first, then the page header; each is checked only when non-empty.
    for (const std::string *token : {&bearer, &pageToken}) {
        std::string user;
        if (!token->empty() && m_guard->tokenValid(*token, &user) && !user.empty())
            return true;
    }
    const std::string &scrape = m_settings.scrapeToken;
    if (!scrape.empty())
        return bearer.size() == scrape.size() && CRYPTO_memcmp(bearer.data(), scrape.data(), scrape.size()) == 0;
    return !loginRequired();
}

void WebServer::routes()
{
    httplib::Server &http = *m_http;
    http.set_payload_max_length(kMaxBody);
    // These headers go out with every response, errors included; no-store keeps tokens and fleet
    // data out of caches.
    http.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", kPolicy},
    });

    // A request that names another host reached us through a name we do not
    // own (DNS rebinding): refused before any route sees it.
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!m_guard->hostAllowed(req.get_header_value("Host"))) {
            fail(res, 403, "this server answers only under the address it listens on and its public names");
            return httplib::Server::HandlerResponse::Handled;
        }
        // With operators named, nothing of the complex is shown before a login.
        if (loginRequired() && req.path.rfind("/api/", 0) == 0 && req.path != "/api/session" &&
            req.path != "/api/login") {
            // /api/session and /api/login stay open so the page can learn that a login is needed
            // and perform it. Pages and /metrics are outside /api/ and follow their own rules.
            std::string user;
            // A token issued without a user, as /api/session hands out when no one logs in, is
            // refused here.
            if (!m_guard->tokenValid(req.get_header_value(kTokenHeader), &user) || user.empty()) {
                fail(res, 401, "log in first");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Each static path gets its own handler; PageResource looks the path up again.
    for (const char *path : {"/", "/app.js", "/style.css", "/favicon.svg"}) {
        http.Get(path, [](const httplib::Request &req, httplib::Response &res) {
            QByteArray body;
            std::string type;
            if (!PageResource(req.path, &body, &type))
                return fail(res, 404, "no such page");
            res.set_content(body.constData(), size_t(body.size()), type.c_str());
        });
    }

    // Reports whether login is needed, whether control is possible and whether remote access is
    // on. When no one logs in, each call issues a fresh token.
    http.Get("/api/session", [this](const httplib::Request &, httplib::Response &res) {
        // With operators named, a token comes only with a login.
        reply(res, 200,
              json{{"token", loginRequired() ? std::string() : m_guard->issueToken()},
                   {"login", loginRequired()},
                   {"control", m_source.canControl()},
                   {"remote", m_settings.allowRemote}});
    });

    http.Post("/api/login", [this](const httplib::Request &req, httplib::Response &res) {
        if (!loginRequired())
            return fail(res, 404, "no operators are named: no login");
        // rfind with position 0 tests a prefix, so "application/json; charset=utf-8" passes, while
        // a form's urlencoded or multipart type gets 415.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
            return fail(res, 415, "a login is JSON");
        if (!m_guard->originMatches(req.get_header_value("Origin"), req.get_header_value("Host")))
            return fail(res, 403, "request from another site");
        // Parsing with exceptions off gives a discarded value on malformed JSON instead of
        // throwing.
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("user") || !body["user"].is_string() ||
            !body.contains("password") || !body["password"].is_string())
            return fail(res, 400, "the body is {\"user\": NAME, \"password\": TEXT}");
        const std::string user = body["user"].get<std::string>();
        const std::string password = body["password"].get<std::string>();
        // Bad names, empty or over-long passwords and wrong passwords all get the same 401, and
        // each refusal is logged with the peer address.
        if (!ValidUserName(user) || password.empty() || password.size() > size_t(kMaxPassword) ||
            !m_settings.users->check(user, password)) {
            std::fprintf(stderr, "trkctl web: refused login from %s\n", req.remote_addr.c_str());
            return fail(res, 401, "wrong user or password");
        }
        std::fprintf(stderr, "trkctl web: %s logged in from %s\n", user.c_str(), req.remote_addr.c_str());
        // The token carries the user, which the API, control and metrics checks later require to
        // be non-empty.
        reply(res, 200, json{{"token", m_guard->issueToken(user)}, {"user", user}});
    });

    http.Get("/api/fleet", [this](const httplib::Request &, httplib::Response &res) {
        json cards = json::array();
        for (const ComputerCard &c : m_watcher.snapshot())
            cards.push_back(CardJson(c, false));
        // Cards here are summaries without rows, sent with the watcher's rounds count.
        reply(res, 200, json{{"computers", cards}, {"rounds", m_watcher.rounds()}});
    });

    http.Get("/metrics", [this](const httplib::Request &req, httplib::Response &res) {
        if (!metricsAllowed(req.get_header_value("Authorization"), req.get_header_value(kTokenHeader))) {
            res.set_header("WWW-Authenticate", "Bearer");
            return fail(res, 401, "a scrape token or a logged-in session token is needed");
        }
        // The metrics use the same snapshot as /api/fleet, plus the watcher's last period.
        res.set_content(RenderMetrics(m_watcher.snapshot(), m_watcher.lastPeriodMs()), kMetricsContentType);
    });

    // The group takes one path segment, so .../logs and .../log, whose paths go on past it, are
    // answered by their own routes.
    http.Get(R"(/api/computers/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        ComputerCard card;
        if (!m_watcher.find(QString::fromStdString(req.matches[1]), &card))
            return fail(res, 404, "no such computer");
        reply(res, 200, CardJson(card, true));
    });

    http.Get(R"(/api/computers/([^/]+)/logs)", [this](const httplib::Request &req, httplib::Response &res) {
        ComputerCard card;
        const QString host = QString::fromStdString(req.matches[1]);
        if (!m_watcher.find(host, &card))
            return fail(res, 404, "no such computer");
        QStringList logs;
        QString error;
        // A failure of the source becomes 502 with its message, since the error lies beyond this
        // server.
        if (!m_source.logList(host, &logs, &error))
            return fail(res, 502, error.toStdString());
        json list = json::array();
        for (const QString &pair : logs) {
            // Each entry is "GUID#FILE"; entries without "#" are skipped.
            const int hash = pair.indexOf(QLatin1Char('#'));
            if (hash < 0)
                continue;
            const QString guid = pair.left(hash);
            QString server = guid;
            // The server's name replaces the GUID when a row matches case-insensitively; if none
            // does, the GUID itself is shown.
            for (const SupervisedRow &r : card.status.servers) {
                if (r.guid.compare(guid, Qt::CaseInsensitive) == 0 && !r.name.isEmpty())
                    server = r.name;
            }
            // E.g. "GUID#out.log", where the GUID is that of a row named "alpha", gives server
            // "alpha" and file "out.log".
            list.push_back(
                {{"pair", pair.toStdString()}, {"server", server.toStdString()}, {"file", pair.mid(hash + 1).toStdString()}});
        }
        reply(res, 200, json{{"logs", list}});
    });

    http.Get(R"(/api/computers/([^/]+)/log)", [this](const httplib::Request &req, httplib::Response &res) {
        ComputerCard card;
        const QString host = QString::fromStdString(req.matches[1]);
        if (!m_watcher.find(host, &card))
            return fail(res, 404, "no such computer");
        const std::string pair = req.get_param_value("pair");
        const size_t hash = pair.find('#');
        // The pair goes into a "|"-separated request: no bar, a GUID before "#".
        if (hash == std::string::npos || !isGuid(pair.substr(0, hash)) || pair.find('|') != std::string::npos ||
            pair.size() > 1024)
            return fail(res, 400, "pair must be SERVER-GUID#FILE");
        // -1 stands for an absent from parameter and is passed as is to readLog. A given value
        // must be a non-negative integer: "from=4096" passes, while "from=-1" or "from=x" gets
        // 400.
        qint64 from = -1;
        if (req.has_param("from")) {
            bool ok = false;
            from = QString::fromStdString(req.get_param_value("from")).toLongLong(&ok);
            if (!ok || from < 0)
                return fail(res, 400, "from must be a byte position");
        }
        LogChunk chunk;
        QString error;
        if (!m_source.readLog(host, QString::fromStdString(pair), from, &chunk, &error))
            return fail(res, 502, error.toStdString());
        reply(res, 200, LogChunkJson(chunk));
    });

    http.Post(R"(/api/computers/([^/]+)/(servers|programs)/([^/]+)/([a-z]+))",
              [this](const httplib::Request &req, httplib::Response &res) {
        // Cross-site protection first: nothing of the request is used before.
        std::string user;
        // A token with no user passes only when no operators are named.
        if (!m_guard->tokenValid(req.get_header_value(kTokenHeader), &user) || (loginRequired() && user.empty()))
            return fail(res, 403, "missing or unknown session token");
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
            return fail(res, 415, "a control request is JSON");
        if (!m_guard->originMatches(req.get_header_value("Origin"), req.get_header_value("Host")))
            return fail(res, 403, "request from another site");
        const QString host = QString::fromStdString(req.matches[1]);
        // The second group is "servers" or "programs" and picks which of the card's row lists must
        // hold the GUID.
        const bool server = req.matches[2] == "servers";
        const std::string guid = req.matches[3];
        ControlAction action;
        // The route's last segment takes any lowercase word, so an unknown action is answered here
        // with 404.
        if (!parseAction(req.matches[4], &action))
            return fail(res, 404, "the action is start, stop or restart");
        ComputerCard card;
        if (!m_watcher.find(host, &card))
            return fail(res, 404, "no such computer");
        bool known = false;
        // The GUID must have GUID form and match a row of the chosen list, case-insensitively; a
        // malformed GUID matches nothing.
        for (const SupervisedRow &r : server ? card.status.servers : card.status.programs)
            known = known || (isGuid(guid) && r.guid.compare(QString::fromStdString(guid), Qt::CaseInsensitive) == 0);
        if (!known)
            return fail(res, 404, server ? "no such server on this computer" : "no such program on this computer");
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("password") || !body["password"].is_string())
            return fail(res, 400, "the body is {\"password\": TEXT}");
        const QString password = QString::fromStdString(body["password"].get<std::string>());
        // The limit counts the QString's UTF-16 units, not the password's UTF-8 bytes.
        if (password.isEmpty() || password.size() > kMaxPassword)
            return fail(res, 400, "the password is empty or too long");
        QString error;
        const ControlTarget target = server ? ControlTarget::Server : ControlTarget::Program;
        bool passwordTaken = false;
        // The password goes to the source with the command; passwordTaken comes back from it and
        // is passed on to the page unchanged.
        const bool ok =
            m_source.control(host, target, action, QString::fromStdString(guid), password, &passwordTaken, &error);
        // Every attempt is logged, sent or not, e.g. "alice: restart server GUID on host1: sent";
        // with no user the name prefix is left out.
        std::fprintf(stderr, "trkctl web: %s%s%s %s %s on %s: %s\n", user.c_str(), user.empty() ? "" : ": ",
                     actionName(action), server ? "server" : "program", guid.c_str(), host.toLocal8Bit().constData(),
                     ok ? "sent" : error.toLocal8Bit().constData());
        if (!ok)
            return fail(res, 502, error.toStdString());
        // The watcher is poked only after the source accepted the command.
        m_watcher.poke();
        reply(res, 200, json{{"accepted", true}, {"passwordTaken", passwordTaken}});
    });

    http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // Only a response that has no body yet gets one: a JSON error with the status already set
        // and "not found" as its message.
        if (res.body.empty())
            fail(res, res.status, "not found");
    });
}

}  // namespace trkweb
