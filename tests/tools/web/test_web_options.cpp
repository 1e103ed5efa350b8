// The command line of trkctl web and the guard against other web sites.
#include <gtest/gtest.h>

#include "web/WebGuard.h"
#include "web/WebOptions.h"

using namespace trkweb;

namespace {

// A listen case names itself for the test suffix. host and port are checked only when ok is true;
// failing cases must instead leave an error text.
struct ListenCase {
    const char *name;
    const char *text;
    bool ok;
    const char *host;
    int port;
};

class WebListen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(WebListen, Parses)
{
    const ListenCase &c = GetParam();
    ListenAddress a;
    QString error;
    ASSERT_EQ(ParseListen(c.text, &a, &error), c.ok) << error.toStdString();
    if (!c.ok) {
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebListen,
                         ::testing::Values(ListenCase{"Default", "127.0.0.1:8080", true, "127.0.0.1", 8080},
                                           ListenCase{"PortOnly", ":9000", true, "127.0.0.1", 9000},
                                           ListenCase{"AnyFreePort", "localhost:0", true, "localhost", 0},
                                           ListenCase{"Ipv6InBrackets", "[::1]:8080", true, "::1", 8080},
                                           ListenCase{"Ipv6WithoutBrackets", "::1:8080", false, "", 0},
                                           ListenCase{"NoPort", "127.0.0.1", false, "", 0},
                                           ListenCase{"PortTooLarge", "127.0.0.1:65536", false, "", 0},
                                           ListenCase{"PortNotANumber", "127.0.0.1:http", false, "", 0},
                                           ListenCase{"NegativePort", "127.0.0.1:-1", false, "", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WebListen, OnlyLoopbackCountsAsLocal)
{
    for (const char *local : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(IsLoopbackHost(local)) << local;
    for (const char *remote : {"0.0.0.0", "::", "192.168.1.10", "198.18.0.1", "example.org", ""})
        EXPECT_FALSE(IsLoopbackHost(remote)) << remote;
}

TEST(WebGuard, HostHeaderMustNameThisServer)
{
    // Host must name this server with this port. A bare host without ":8080", another port, or a
    // loopback name with a suffix attached is refused.
    const WebGuard local("127.0.0.1", 8080);
    for (const char *ok : {"127.0.0.1:8080", "localhost:8080", "LOCALHOST:8080"})
        EXPECT_TRUE(local.hostAllowed(ok)) << ok;
    // A rebound name, another port, no Host at all.
    for (const char *bad : {"evil.example:8080", "127.0.0.1:8081", "", "127.0.0.1", "localhost.evil.example:8080"})
        EXPECT_FALSE(local.hostAllowed(bad)) << bad;
}

TEST(WebGuard, RemoteAccessAcceptsOnlyThePublicNames)
{
    // By these cases, the third field turns on remote access and the list gives the public names.
    // Names compare case-insensitively, localhost still passes, and the wildcard bind address
    // itself is refused as a Host.
    const WebGuard remote(WebGuardSettings{"0.0.0.0", 8080, true, {"plant-console", "10.1.2.3"}, false});
    for (const char *ok : {"plant-console:8080", "Plant-Console:8080", "10.1.2.3:8080", "localhost:8080"})
        EXPECT_TRUE(remote.hostAllowed(ok)) << ok;
    for (const char *bad : {"evil.example:8080", "plant-console:8081", "plant-console", "0.0.0.0:8080",
                            "plant-console.evil.example:8080", ""})
        EXPECT_FALSE(remote.hostAllowed(bad)) << bad;
    // On the scheme's own port the browser leaves the port out.
    const WebGuard https(WebGuardSettings{"0.0.0.0", 443, true, {"plant-console"}, true});
    EXPECT_TRUE(https.hostAllowed("plant-console"));
    EXPECT_TRUE(https.hostAllowed("plant-console:443"));
    // Names are for remote access only.
    const WebGuard local(WebGuardSettings{"127.0.0.1", 8080, false, {"plant-console"}, false});
    EXPECT_FALSE(local.hostAllowed("plant-console:8080"));
}

TEST(WebGuard, OriginMustBeThisServerWhenSent)
{
    // An absent Origin passes. A sent one must match scheme, host and port exactly, so "null", a
    // foreign site and the wrong scheme all fail.
    const WebGuard http("127.0.0.1", 8080);
    EXPECT_TRUE(http.originMatches("", "127.0.0.1:8080"));
    EXPECT_TRUE(http.originMatches("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(http.originMatches("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(http.originMatches("null", "127.0.0.1:8080"));
    EXPECT_FALSE(http.originMatches("https://127.0.0.1:8080", "127.0.0.1:8080"));
    const WebGuard https(WebGuardSettings{"127.0.0.1", 8443, false, {}, true});
    EXPECT_TRUE(https.originMatches("https://127.0.0.1:8443", "127.0.0.1:8443"));
    EXPECT_FALSE(https.originMatches("http://127.0.0.1:8443", "127.0.0.1:8443"));
}

TEST(WebGuard, TokensAreSignedAndNoneIsEvictedByOthers)
{
    WebGuard g("127.0.0.1", 8080);
    const std::string first = g.issueToken();
    const std::string second = g.issueToken();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(g.tokenValid(first));
    EXPECT_TRUE(g.tokenValid(second));
    std::string forged = first;
    // Changing the third character from the end to 'b' if it was 'a', else to 'a', always alters
    // the token, and the signature check must catch it.
    forged[first.size() - 3] = forged[first.size() - 3] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(g.tokenValid(forged));
    EXPECT_FALSE(g.tokenValid(""));
    EXPECT_FALSE(g.tokenValid(first.substr(0, first.size() - 1)));
    // Another user's name put into a token breaks its signature.
    const std::string alice = g.issueToken("alice");
    std::string user;
    ASSERT_TRUE(g.tokenValid(alice, &user));
    EXPECT_EQ(user, "alice");
    // This replaces the first five characters, "alice", with another name and keeps the rest of
    // the token.
    EXPECT_FALSE(g.tokenValid("mallory" + alice.substr(5)));
    // Another process's (another secret's) token is nothing here.
    EXPECT_FALSE(WebGuard("127.0.0.1", 8080).tokenValid(first));
    // However many are asked for, the first still works.
    for (int i = 0; i < 1000; ++i)
        g.issueToken();
    // After 1000 more issues the first token still validates, so validity does not depend on a
    // bounded store of recent tokens.
    EXPECT_TRUE(g.tokenValid(first));
}

}  // namespace
