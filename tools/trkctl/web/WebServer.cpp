#include "web/WebServer.h"

#include <QRegularExpression>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/Metrics.h"
#include "web/WebJson.h"
#include "web/WebPage.h"

namespace trkweb {
namespace {

using nlohmann::json;

constexpr size_t kMaxBody = 16 * 1024;
constexpr int kMaxPassword = 256;
constexpr char kTokenHeader[] = "X-Trk-Token";
// The page loads nothing from anywhere else, and no other site may frame it.
constexpr char kPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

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
    return "";
}

bool parseAction(const std::string &text, ControlAction *a)
{
    for (ControlAction c : {ControlAction::Start, ControlAction::Stop, ControlAction::Restart}) {
        if (text == actionName(c)) {
            *a = c;
            return true;
        }
    }
    return false;
}

}  // namespace

WebServer::WebServer(FleetSource &source, FleetWatcher &watcher, const WebServerSettings &settings)
    : m_source(source), m_watcher(watcher), m_settings(settings), m_http(std::make_unique<httplib::Server>())
{
}

WebServer::~WebServer() = default;

bool WebServer::bind(std::string *error)
{
    if (m_settings.port == 0) {
        m_port = m_http->bind_to_any_port(m_settings.host.c_str());
    } else if (m_http->bind_to_port(m_settings.host.c_str(), m_settings.port)) {
        m_port = m_settings.port;
    } else {
        m_port = -1;
    }
    if (m_port <= 0) {
        *error = "cannot listen on " + m_settings.host + ":" + std::to_string(m_settings.port);
        return false;
    }
    m_guard = std::make_unique<WebGuard>(m_settings.host, m_port, m_settings.allowRemote);
    routes();
    return true;
}

void WebServer::serve()
{
    m_http->listen_after_bind();
}

void WebServer::stop()
{
    m_http->stop();
}

void WebServer::routes()
{
    httplib::Server &http = *m_http;
    http.set_payload_max_length(kMaxBody);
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
        if (m_guard->hostAllowed(req.get_header_value("Host")))
            return httplib::Server::HandlerResponse::Unhandled;
        fail(res, 403, "this server answers only under the address it listens on");
        return httplib::Server::HandlerResponse::Handled;
    });

    for (const char *path : {"/", "/app.js", "/style.css", "/favicon.svg"}) {
        http.Get(path, [](const httplib::Request &req, httplib::Response &res) {
            QByteArray body;
            std::string type;
            if (!PageResource(req.path, &body, &type))
                return fail(res, 404, "no such page");
            res.set_content(body.constData(), size_t(body.size()), type.c_str());
        });
    }

    http.Get("/api/session", [this](const httplib::Request &, httplib::Response &res) {
        reply(res, 200,
              json{{"token", m_guard->issueToken()},
                   {"control", m_source.canControl()},
                   {"remote", m_settings.allowRemote}});
    });

    http.Get("/api/fleet", [this](const httplib::Request &, httplib::Response &res) {
        json cards = json::array();
        for (const ComputerCard &c : m_watcher.snapshot())
            cards.push_back(CardJson(c, false));
        reply(res, 200, json{{"computers", cards}, {"rounds", m_watcher.rounds()}});
    });

    http.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(RenderMetrics(m_watcher.snapshot(), m_watcher.lastPeriodMs()), kMetricsContentType);
    });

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
        if (!m_source.logList(host, &logs, &error))
            return fail(res, 502, error.toStdString());
        json list = json::array();
        for (const QString &pair : logs) {
            const int hash = pair.indexOf(QLatin1Char('#'));
            if (hash < 0)
                continue;
            const QString guid = pair.left(hash);
            QString server = guid;
            for (const SupervisedRow &r : card.status.servers) {
                if (r.guid.compare(guid, Qt::CaseInsensitive) == 0 && !r.name.isEmpty())
                    server = r.name;
            }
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
        if (!m_guard->tokenValid(req.get_header_value(kTokenHeader)))
            return fail(res, 403, "missing or unknown session token");
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
            return fail(res, 415, "a control request is JSON");
        if (!WebGuard::originMatches(req.get_header_value("Origin"), req.get_header_value("Host")))
            return fail(res, 403, "request from another site");
        const QString host = QString::fromStdString(req.matches[1]);
        const bool server = req.matches[2] == "servers";
        const std::string guid = req.matches[3];
        ControlAction action;
        if (!parseAction(req.matches[4], &action))
            return fail(res, 404, "the action is start, stop or restart");
        ComputerCard card;
        if (!m_watcher.find(host, &card))
            return fail(res, 404, "no such computer");
        bool known = false;
        for (const SupervisedRow &r : server ? card.status.servers : card.status.programs)
            known = known || (isGuid(guid) && r.guid.compare(QString::fromStdString(guid), Qt::CaseInsensitive) == 0);
        if (!known)
            return fail(res, 404, server ? "no such server on this computer" : "no such program on this computer");
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("password") || !body["password"].is_string())
            return fail(res, 400, "the body is {\"password\": TEXT}");
        const QString password = QString::fromStdString(body["password"].get<std::string>());
        if (password.isEmpty() || password.size() > kMaxPassword)
            return fail(res, 400, "the password is empty or too long");
        QString error;
        const ControlTarget target = server ? ControlTarget::Server : ControlTarget::Program;
        bool passwordTaken = false;
        const bool ok =
            m_source.control(host, target, action, QString::fromStdString(guid), password, &passwordTaken, &error);
        std::fprintf(stderr, "trkctl web: %s %s %s on %s: %s\n", actionName(action), server ? "server" : "program",
                     guid.c_str(), host.toLocal8Bit().constData(),
                     ok ? "sent" : error.toLocal8Bit().constData());
        if (!ok)
            return fail(res, 502, error.toStdString());
        m_watcher.poke();
        reply(res, 200, json{{"accepted", true}, {"passwordTaken", passwordTaken}});
    });

    http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            fail(res, res.status, "not found");
    });
}

}  // namespace trkweb
