// Who may use the dashboard: tokens nobody else can take away, the names it
// answers under with remote access, the operators' password file, and HTTPS.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeFleet.h"
#include "support/TestSupport.h"
#include "web/FleetWatcher.h"
#include "web/WebServer.h"
#include "web/WebUsers.h"

using namespace trkweb;
using nlohmann::json;

namespace {

using webtest::kServerGuid;
// The fewest iterations a password file accepts: the tests check logins, not the hash's cost.
constexpr int kFastHash = 10000;

// Each test gets a fake fleet with one computer running one supervised server, plus a watcher
// polling it. SetUp waits for the watcher's first round so the API has something to report from
// the first request.
class WebAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        fleet.services = {{"127.0.0.1", "plant-1", "run-1", "2.2.0.0"}};
        ComputerStatus s;
        s.service = "svc";
        SupervisedRow srv;
        srv.guid = kServerGuid;
        srv.running = true;
        s.servers.push_back(srv);
        fleet.statuses["127.0.0.1"] = s;
        watcher = std::make_unique<FleetWatcher>(fleet, QStringList{}, 50, 50);
        watcher->start();
        ASSERT_TRUE(trktest::waitFor([this] { return watcher->rounds() >= 1; }, 30000));
    }

    // Stops in reverse order of starting. The server goes first so serve() returns and its thread
    // can be joined, then the watcher it reads from.
    void TearDown() override
    {
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
        if (watcher)
            watcher->stop();
    }

    // Port 0 is forced, so each server gets a free port. A bind failure returns false with its
    // reason in `error`, and the serving thread starts only after a successful bind.
    bool serve(WebServerSettings settings, std::string *error = nullptr)
    {
        settings.port = 0;
        server = std::make_unique<WebServer>(fleet, *watcher, settings);
        std::string why;
        if (!server->bind(&why)) {
            if (error)
                *error = why;
            return false;
        }
        serving = std::thread([this] { server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(30, 0);
        return true;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    // Asks the server to stop the one supervised server using the given token. The fake accepts
    // any password, so the status reflects only the server's own checks.
    httplib::Result control(const std::string &token)
    {
        return client->Post(std::string("/api/computers/127.0.0.1/servers/") + kServerGuid + "/stop",
                            httplib::Headers{{"X-Trk-Token", token}}, R"({"password": "p"})", "application/json");
    }

    QTemporaryDir dir;
    webtest::FakeFleet fleet;
    WebUsers users;
    std::unique_ptr<FleetWatcher> watcher;
    std::unique_ptr<WebServer> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
};

// Each /api/session request hands out a token. After 300 more requests, the first token must still
// be accepted.
TEST_F(WebAccess, AFloodOfTokenRequestsLeavesTheOperatorsTokenValid)
{
    ASSERT_TRUE(serve({}));
    auto first = client->Get("/api/session");
    ASSERT_TRUE(first && first->status == 200);
    const std::string operatorToken = json::parse(first->body)["token"];
    for (int i = 0; i < 300; ++i) {
        auto r = client->Get("/api/session");
        ASSERT_TRUE(r && r->status == 200) << i;
    }
    auto r = control(operatorToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Exactly one control reached the fleet: the one sent with the first token.
    EXPECT_EQ(fleet.controlCalls().size(), 1u);
}

TEST_F(WebAccess, RemoteAccessAnswersOnlyUnderItsPublicNames)
{
    WebServerSettings settings;
    settings.allowRemote = true;
    settings.publicNames = {"console.plant.example"};
    ASSERT_TRUE(serve(settings));
    const std::string port = ":" + std::to_string(server->port());
    struct HostCase {
        std::string host;
        int status;
    };
    // Allowed are the public name and the loopback address, each with the server's port. Refused
    // are an unlisted name, a name that only begins with the public one, and the public name with
    // another port.
    for (const HostCase &c : {HostCase{"console.plant.example" + port, 200}, HostCase{"127.0.0.1" + port, 200},
                              HostCase{"rebound.attacker.example" + port, 403},
                              HostCase{"console.plant.example.attacker.example" + port, 403},
                              HostCase{"console.plant.example:1", 403}}) {
        // The page and the API refuse the same hosts.
        for (const char *path : {"/", "/api/fleet", "/api/session"}) {
            auto r = client->Get(path, httplib::Headers{{"Host", c.host}});
            ASSERT_TRUE(r) << c.host;
            EXPECT_EQ(r->status, c.status) << c.host << " " << path;
        }
    }
}

TEST_F(WebAccess, WithAPasswordFileNothingIsShownBeforeALogin)
{
    const QString file = dir.path() + "/operators";
    // Two entries separated by a comment line, which checks that comments are skipped and that a
    // non-ASCII password works.
    ASSERT_TRUE(trktest::writeFile(
        file, QByteArray::fromStdString(MakeUserEntry("anna", "Пароль-7", kFastHash) + "\n# a comment\n" +
                                        MakeUserEntry("boris", "other", kFastHash) + "\n")));
    QString error;
    ASSERT_TRUE(users.load(file, &error)) << error.toStdString();
    WebServerSettings settings;
    settings.users = &users;
    ASSERT_TRUE(serve(settings));

    auto session = client->Get("/api/session");
    ASSERT_TRUE(session && session->status == 200);
    EXPECT_EQ(json::parse(session->body)["login"], true);
    // Without a login, the session reply says a login is needed and hands out no token.
    EXPECT_EQ(json::parse(session->body)["token"], "");
    for (const char *path : {"/api/fleet", "/api/computers/127.0.0.1", "/api/computers/127.0.0.1/logs"}) {
        auto r = client->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << path;
    }
    // A token signed elsewhere is nobody's.
    auto r = control(WebGuard("127.0.0.1", server->port()).issueToken("anna"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    struct LoginCase {
        const char *user;
        const char *password;
        int status;
    };
    std::string token;
    // Refused cases: a wrong password, the first user's password under the second user's name, an
    // unknown name, and an empty password. Only the right pair gets 200 and a token.
    for (const LoginCase &c : {LoginCase{"anna", "wrong", 401}, LoginCase{"boris", "Пароль-7", 401},
                               LoginCase{"nobody", "Пароль-7", 401}, LoginCase{"anna", "", 401},
                               LoginCase{"anna", "Пароль-7", 200}}) {
        auto login = client->Post("/api/login", json{{"user", c.user}, {"password", c.password}}.dump(),
                                  "application/json");
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, c.status) << c.user << " / " << c.password;
        if (login->status == 200)
            token = json::parse(login->body)["token"];
    }
    ASSERT_FALSE(token.empty());
    auto fleetReply = client->Get("/api/fleet", httplib::Headers{{"X-Trk-Token", token}});
    ASSERT_TRUE(fleetReply);
    EXPECT_EQ(fleetReply->status, 200);
    // Reading the fleet sent no control request, so the count goes from zero to exactly one with
    // the stop below.
    EXPECT_TRUE(fleet.controlCalls().empty());
    auto sent = control(token);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_EQ(fleet.controlCalls().size(), 1u);
}

struct UserFileCase {
    const char *name;
    std::string text;
};

class WebUserFile : public ::testing::TestWithParam<UserFileCase> {};

TEST_P(WebUserFile, RefusedWithTheLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + "/operators";
    ASSERT_TRUE(trktest::writeFile(file, QByteArray::fromStdString(MakeUserEntry("anna", "x", kFastHash) + "\n" +
                                                                   GetParam().text + "\n")));
    WebUsers users;
    QString error;
    EXPECT_FALSE(users.load(file, &error));
    EXPECT_TRUE(error.contains("line 2")) << error.toStdString();
}

// Each case breaks the entry differently: no scheme, an unknown scheme, too few iterations, a hash
// too short, and a name with a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebUserFile,
    ::testing::Values(
        UserFileCase{"PlainPassword", "boris:secret"},
        UserFileCase{"OtherScheme", "boris:md5:1000:00112233445566778899aabbccddeeff:00"},
        UserFileCase{"TooFewIterations",
                     "boris:pbkdf2-sha256:1:00112233445566778899aabbccddeeff:"
                     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        UserFileCase{"ShortHash", "boris:pbkdf2-sha256:10000:00112233445566778899aabbccddeeff:0011"},
        UserFileCase{"BadName",
                     "bo ris:pbkdf2-sha256:10000:00112233445566778899aabbccddeeff:"
                     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two entries for the same name and password differ, so each carries its own salt. The password
// text never appears in an entry, and a name with a space gives an empty entry.
TEST(WebUserEntry, SaltedSoEqualPasswordsDiffer)
{
    const std::string a = MakeUserEntry("anna", "same", kFastHash), b = MakeUserEntry("anna", "same", kFastHash);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("same"), std::string::npos);
    EXPECT_TRUE(MakeUserEntry("an na", "x").empty());
}

TEST_F(WebAccess, HttpsServesThePageWithTheGivenCertificate)
{
    const std::string cert = (dir.path() + "/cert.pem").toStdString(), key = (dir.path() + "/key.pem").toStdString();
    std::string out;
    ASSERT_EQ(trktest::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                   cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1"},
                                  60000, &out),
              0)
        << out;
    WebServerSettings settings;
    settings.tlsCert = cert;
    settings.tlsKey = key;
    ASSERT_TRUE(serve(settings));
    // The client trusts only this certificate and checks it, so the request succeeds only if the
    // server presents the given one.
    httplib::SSLClient https("127.0.0.1", server->port());
    https.set_ca_cert_path(cert.c_str());
    https.enable_server_certificate_verification(true);
    https.set_read_timeout(30, 0);
    auto page = https.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/app.js"), std::string::npos);
    auto session = https.Get("/api/session");
    ASSERT_TRUE(session);
    const std::string token = json::parse(session->body)["token"];
    // A control request from the page's own (https) origin passes the origin check.
    auto r = https.Post(std::string("/api/computers/127.0.0.1/servers/") + kServerGuid + "/stop",
                        httplib::Headers{{"X-Trk-Token", token}, {"Origin", "https://" + host()}},
                        R"({"password": "p"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Plain HTTP on the same port gets no page.
    auto plain = client->Get("/");
    EXPECT_FALSE(plain && plain->status == 200);
}

// The certificate comes with its own key, but the server is given an unrelated key. serve() must
// fail at bind with an error saying the pair cannot be used.
TEST_F(WebAccess, ACertificateThatDoesNotFitItsKeyIsRefused)
{
    const std::string cert = (dir.path() + "/cert.pem").toStdString(), key = (dir.path() + "/key.pem").toStdString();
    const std::string other = (dir.path() + "/other.pem").toStdString();
    ASSERT_EQ(trktest::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                   cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
                                  60000),
              0);
    ASSERT_EQ(trktest::runProgram({"openssl", "genrsa", "-out", other, "2048"}, 60000), 0);
    WebServerSettings settings;
    settings.tlsCert = cert;
    settings.tlsKey = other;
    std::string error;
    EXPECT_FALSE(serve(settings, &error));
    EXPECT_NE(error.find("cannot be used"), std::string::npos) << error;
}

}  // namespace

namespace {

// /metrics: open like the API while nobody logs in and no scrape token is
// set; otherwise the scrape token, or a token that names a logged-in operator.
TEST_F(WebAccess, MetricsWantTheScrapeTokenOrALoggedInOperator)
{
    const std::string scrape = "scrape-token-0123456789abcdef";
    const QString file = dir.path() + "/users";
    ASSERT_TRUE(trktest::writeFile(file, QByteArray::fromStdString(MakeUserEntry("anna", "pw", kFastHash) + "\n")));
    QString error;
    ASSERT_TRUE(users.load(file, &error)) << error.toStdString();
    // An empty user list stands for no operators, so the settings always get a user list, either
    // empty or loaded.
    WebUsers nobody;
    const struct Setup {
        const char *name;
        bool withUsers;
        bool withScrape;
    } setups[] = {{"open", false, false}, {"scrape token", false, true}, {"operators", true, false},
                  {"operators and scrape token", true, true}};
    for (const Setup &setup : setups) {
        WebServerSettings settings;
        settings.users = setup.withUsers ? &users : &nobody;
        settings.scrapeToken = setup.withScrape ? scrape : std::string();
        ASSERT_TRUE(serve(settings)) << setup.name;
        auto session = client->Get("/api/session");
        ASSERT_TRUE(session && session->status == 200);
        // The page token is empty when operators are set, so as a Bearer token it can never pass.
        const std::string pageToken = json::parse(session->body)["token"];   // empty with operators
        std::string operatorToken;
        if (setup.withUsers) {
            auto login = client->Post("/api/login", json{{"user", "anna"}, {"password", "pw"}}.dump(),
                                      "application/json");
            ASSERT_TRUE(login && login->status == 200);
            operatorToken = json::parse(login->body)["token"];
        }
        // Expected outcomes per setup. When open, everything passes. With only a scrape token,
        // only the exact "Bearer" scrape token passes. With only operators, only the logged-in
        // operator's token passes, as Bearer or in X-Trk-Token. With both, either of those passes.
        const struct Case {
            const char *name;
            httplib::Headers headers;
            bool allowed;
        } cases[] = {
            {"nothing", {}, !setup.withUsers && !setup.withScrape},
            {"scrape token", {{"Authorization", "Bearer " + scrape}}, setup.withScrape || !setup.withUsers},
            {"scrape token cut short", {{"Authorization", "Bearer " + scrape.substr(1)}},
             !setup.withUsers && !setup.withScrape},
            {"scrape token without Bearer", {{"Authorization", scrape}}, !setup.withUsers && !setup.withScrape},
            {"page token without operator", {{"Authorization", "Bearer " + pageToken}},
             !setup.withUsers && !setup.withScrape},
            {"operator's token as Bearer", {{"Authorization", "Bearer " + operatorToken}},
             setup.withUsers || !setup.withScrape},
            {"operator's token as page header", {{"X-Trk-Token", operatorToken}}, setup.withUsers || !setup.withScrape},
        };
        for (const Case &c : cases) {
            auto r = client->Get("/metrics", c.headers);
            ASSERT_TRUE(r) << setup.name << ": " << c.name;
            EXPECT_EQ(r->status, c.allowed ? 200 : 401) << setup.name << ": " << c.name;
            // The body is checked only on success: the one computer must appear as up with its
            // address and name.
            if (r->status == 200)
                EXPECT_NE(r->body.find("trk_computer_up{address=\"127.0.0.1\",computer=\"plant-1\"} 1"),
                          std::string::npos)
                    << setup.name << ": " << c.name << "\n" << r->body;
        }
        // Each setup gets a fresh server. The old one is stopped, joined and reset before the next
        // serve(), so TearDown finds nothing left to stop.
        server->stop();
        serving.join();
        server.reset();
    }
}

}  // namespace
