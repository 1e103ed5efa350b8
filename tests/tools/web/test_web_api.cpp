// The dashboard's HTTP API over loopback, with a fleet answered from a
// table: what it serves, and what it refuses before a command goes anywhere.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeFleet.h"
#include "web/FleetWatcher.h"
#include "web/WebServer.h"

using namespace trkweb;
using nlohmann::json;

namespace {

using webtest::kServerGuid;
// Guid of the fixture's one supervised program; the ProgramGuidAsServer case also uses it on the
// servers path and expects a 404.
const char kProgramGuid[] = "7a1f3c1e-5a0b-4f7e-9d3c-000000000021";

class WebApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The single service entry that answers on loopback; the tests read it back as computer
        // "plant-1".
        fleet.services = {{"127.0.0.1", "plant-1", "run-1", "2.2.0.0"}};
        ComputerStatus s;
        s.service = "svc";
        s.cpu = 7;
        s.memUsedPercent = 33;
        s.memTotalKiB = 1024 * 1024;
        SupervisedRow srv;
        srv.guid = kServerGuid;
        srv.name = "trk-demo-server #1";
        srv.group = "Группа";
        srv.port = 21001;
        srv.running = true;
        // The third field, "running", is what the detail test reads back at index 2.
        srv.statusFields = QStringList{kServerGuid, "demo", "running"};
        s.servers.push_back(srv);
        SupervisedRow program;
        program.guid = kProgramGuid;
        program.name = "helper";
        s.programs.push_back(program);
        fleet.statuses["127.0.0.1"] = s;
        fleet.logPairs = QStringList{QString(kServerGuid) + "#demo_1.log"};
        fleet.logText = "first line";

        // The extra address has no entry in fleet.statuses, so it is listed but never answers.
        watcher = std::make_unique<FleetWatcher>(fleet, QStringList{"198.18.9.9"}, 50, 50);
        watcher->start();
        WebServerSettings settings;
        // Port 0 lets the system choose a free port; server->port() reports it only after bind, so
        // the client is built after bind.
        settings.port = 0;
        server = std::make_unique<WebServer>(fleet, *watcher, settings);
        std::string error;
        ASSERT_TRUE(server->bind(&error)) << error;
        // serve blocks until stop, so it runs here and TearDown joins this thread.
        serving = std::thread([this] { server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(30, 0);
        // Polls every 20 ms for up to 30 s until the watcher has finished a round; without this,
        // /api/fleet could answer before any status was gathered.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (watcher->rounds() < 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(watcher->rounds(), 1u);
    }

    // The server is stopped first so serve returns and its thread can be joined, and the watcher
    // last. Each step is guarded because SetUp may have stopped part way.
    void TearDown() override
    {
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
        if (watcher)
            watcher->stop();
    }

    // Asks /api/session for a token. If the request fails or the status is not 200, it returns an
    // empty string, so the control call that uses it is refused instead of crashing the test.
    std::string token()
    {
        auto r = client->Get("/api/session");
        return r && r->status == 200 ? json::parse(r->body)["token"].get<std::string>() : std::string();
    }

    std::string controlPath(const char *kind = "servers", const char *guid = kServerGuid, const char *action = "stop")
    {
        return std::string("/api/computers/127.0.0.1/") + kind + "/" + guid + "/" + action;
    }

    webtest::FakeFleet fleet;
    std::unique_ptr<FleetWatcher> watcher;
    std::unique_ptr<WebServer> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(WebApi, FleetListsAnsweringAndSilentComputers)
{
    auto r = client->Get("/api/fleet");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json f = json::parse(r->body);
    // Two computers: the loopback one from the fleet and the silent command-line address.
    ASSERT_EQ(f["computers"].size(), 2u);
    // In the order of their addresses; the host given on the command line
    // stays, marked as not answering.
    EXPECT_EQ(f["computers"][0]["computer"], "plant-1");
    EXPECT_TRUE(f["computers"][0]["answering"].get<bool>());
    EXPECT_EQ(f["computers"][0]["status"]["cpu"], 7);
    EXPECT_EQ(f["computers"][0]["status"]["serversRunning"], 1);
    EXPECT_FALSE(f["computers"][0]["status"].contains("servers"));   // the detail is asked per computer
    EXPECT_EQ(f["computers"][1]["address"], "198.18.9.9");
    EXPECT_FALSE(f["computers"][1]["answering"].get<bool>());
    // A computer that never answered carries a null status, not an empty object.
    EXPECT_EQ(f["computers"][1]["status"], nullptr);
}

TEST_F(WebApi, ComputerDetailHasServersWithTheirOwnStatus)
{
    auto r = client->Get("/api/computers/127.0.0.1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json c = json::parse(r->body);
    const json &srv = c["status"]["servers"][0];
    EXPECT_EQ(srv["name"], "trk-demo-server #1");
    EXPECT_EQ(srv["group"], "Группа");
    EXPECT_EQ(srv["port"], 21001);
    EXPECT_EQ(srv["statusFields"][2], "running");
    EXPECT_EQ(c["status"]["programs"][0]["name"], "helper");
    // An address the watcher does not know gets a 404.
    EXPECT_EQ(client->Get("/api/computers/10.0.0.1")->status, 404);
}

TEST_F(WebApi, LogsAreListedAndReadByPair)
{
    auto list = client->Get("/api/computers/127.0.0.1/logs");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200);
    const json l = json::parse(list->body);
    EXPECT_EQ(l["logs"][0]["server"], "trk-demo-server #1");
    EXPECT_EQ(l["logs"][0]["file"], "demo_1.log");
    const std::string pair = l["logs"][0]["pair"];
    ASSERT_EQ(pair, std::string(kServerGuid) + "#demo_1.log");
    // "%23" is the URL-encoded '#', so the server receives the pair exactly as the listing gave
    // it; the first read of a log reports reset as true.
    auto first = client->Get(("/api/computers/127.0.0.1/log?pair=" + std::string(kServerGuid) + "%23demo_1.log").c_str());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(json::parse(first->body)["text"], "first line");
    EXPECT_TRUE(json::parse(first->body)["reset"].get<bool>());
    // A pair that would add fields to the service's request is refused.
    for (const char *bad : {"not-a-guid%23a.log", "6f1f3c1e-5a0b-4f7e-9d3c-000000000011%23a.log%7C1%7C2", "x"}) {
        // In turn: a non-guid before the '#', a pair with '|'-separated fields after the file name
        // (%7C is '|'), and a value with no '#' at all; each must get a 400.
        auto r = client->Get((std::string("/api/computers/127.0.0.1/log?pair=") + bad).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
}

// One control POST that must be refused. headers are added to the request, kind, guid and action
// fill controlPath, withToken asks for a real session token, and status is the expected HTTP
// status.
struct Refusal {
    const char *name;
    httplib::Headers headers;   // besides the token, unless it names its own
    std::string body;
    std::string contentType;
    const char *kind;
    const char *guid;
    const char *action;
    bool withToken;
    int status;
};

class WebApiRefusal : public WebApi, public ::testing::WithParamInterface<Refusal> {};

// For each case, the status must match, the body must be JSON with an "error" member, and the fake
// fleet must record no control call, so the refusal happens before anything reaches a service.
TEST_P(WebApiRefusal, NothingIsSent)
{
    const Refusal &c = GetParam();
    httplib::Headers h = c.headers;
    // Headers is a multimap, so the real token is added next to whatever the case set. ForgedToken
    // has withToken false, so only its 64-character token is sent.
    if (c.withToken)
        h.emplace("X-Trk-Token", token());
    auto r = client->Post(controlPath(c.kind, c.guid, c.action).c_str(), h, c.body, c.contentType.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(json::parse(r->body).contains("error"));
    EXPECT_TRUE(fleet.controlCalls().empty());
}

// The well-formed body; most cases change one thing from it or from the headers.
const std::string kGood = R"({"password":"secret"})";
const std::string kJson = "application/json";

// The name field becomes the instance name through the final lambda, so a failure shows as
// Cases/WebApiRefusal.NothingIsSent/<name>.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebApiRefusal,
    ::testing::Values(
        Refusal{"NoToken", {}, kGood, kJson, "servers", kServerGuid, "stop", false, 403},
        Refusal{"ForgedToken", {{"X-Trk-Token", std::string(64, 'a')}}, kGood, kJson, "servers", kServerGuid, "stop",
                false, 403},
        Refusal{"FormPost", {}, "password=secret", "application/x-www-form-urlencoded", "servers", kServerGuid, "stop",
                true, 415},
        Refusal{"OtherOrigin", {{"Origin", "http://evil.example"}}, kGood, kJson, "servers", kServerGuid, "stop", true,
                403},
        Refusal{"ReboundHost", {{"Host", "evil.example"}}, kGood, kJson, "servers", kServerGuid, "stop", true, 403},
        Refusal{"UnknownServer", {}, kGood, kJson, "servers", "6f1f3c1e-5a0b-4f7e-9d3c-0000000000ff", "stop", true,
                404},
        Refusal{"ProgramGuidAsServer", {}, kGood, kJson, "servers", kProgramGuid, "stop", true, 404},
        Refusal{"UnknownAction", {}, kGood, kJson, "servers", kServerGuid, "kill", true, 404},
        Refusal{"EmptyPassword", {}, R"({"password":""})", kJson, "servers", kServerGuid, "stop", true, 400},
        Refusal{"PasswordNotText", {}, R"({"password":5})", kJson, "servers", kServerGuid, "stop", true, 400},
        Refusal{"NotJson", {}, "{password", kJson, "servers", kServerGuid, "stop", true, 400},
        Refusal{"LongPassword", {}, "{\"password\":\"" + std::string(300, 'x') + "\"}", kJson, "servers", kServerGuid,
                "stop", true, 400}),
    [](const auto &info) { return std::string(info.param.name); });

// A real token plus an Origin naming the server's own loopback address and port are accepted. A
// server stop and a program restart then reach the fleet in that order, with host, target kind,
// action, guid and the password from the JSON body.
TEST_F(WebApi, ControlWithTokenReachesTheService)
{
    httplib::Headers h{{"X-Trk-Token", token()}, {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}};
    auto r = client->Post(controlPath().c_str(), h, kGood, kJson.c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto p = client->Post(controlPath("programs", kProgramGuid, "restart").c_str(), h, kGood, kJson.c_str());
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200) << p->body;
    const auto calls = fleet.controlCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].host, "127.0.0.1");
    EXPECT_EQ(calls[0].target, ControlTarget::Server);
    EXPECT_EQ(calls[0].action, ControlAction::Stop);
    EXPECT_EQ(calls[0].guid, kServerGuid);
    EXPECT_EQ(calls[0].password, "secret");
    EXPECT_EQ(calls[1].target, ControlTarget::Program);
    EXPECT_EQ(calls[1].action, ControlAction::Restart);
}

TEST_F(WebApi, PageIsServedWhole)
{
    // Everything the page loads comes from this server.
    const QRegularExpression outside(QStringLiteral(R"((src|href)\s*=\s*["']?(https?:)?//|url\(\s*["']?(https?:)?//|@import)"));
    for (const char *path : {"/", "/app.js", "/style.css", "/favicon.svg"}) {
        auto r = client->Get(path);
        ASSERT_TRUE(r) << path;
        ASSERT_EQ(r->status, 200) << path;
        EXPECT_FALSE(r->body.empty()) << path;
        EXPECT_FALSE(outside.match(QString::fromStdString(r->body)).hasMatch()) << path;
        // Each served file must carry a Content-Security-Policy that includes default-src 'self',
        // and no CORS allow-origin header.
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "");
    }
    // A path outside the served set gets a 404 and no file.
    EXPECT_EQ(client->Get("/etc/passwd")->status, 404);
}

}  // namespace
