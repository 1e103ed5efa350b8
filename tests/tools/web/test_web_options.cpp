// The command line of trkctl web and the guard against other web sites.
#include <gtest/gtest.h>

#include "web/WebGuard.h"
#include "web/WebOptions.h"

using namespace trkweb;

namespace {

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
    const WebGuard local("127.0.0.1", 8080, false);
    for (const char *ok : {"127.0.0.1:8080", "localhost:8080"})
        EXPECT_TRUE(local.hostAllowed(ok)) << ok;
    // A rebound name, another port, no Host at all.
    for (const char *bad : {"evil.example:8080", "127.0.0.1:8081", "", "127.0.0.1", "localhost.evil.example:8080"})
        EXPECT_FALSE(local.hostAllowed(bad)) << bad;
    const WebGuard remote("0.0.0.0", 8080, true);
    EXPECT_TRUE(remote.hostAllowed("plant-console:8080"));
}

TEST(WebGuard, OriginMustBeThisServerWhenSent)
{
    EXPECT_TRUE(WebGuard::originMatches("", "127.0.0.1:8080"));
    EXPECT_TRUE(WebGuard::originMatches("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(WebGuard::originMatches("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(WebGuard::originMatches("null", "127.0.0.1:8080"));
    EXPECT_FALSE(WebGuard::originMatches("https://127.0.0.1:8080", "127.0.0.1:8080"));
}

TEST(WebGuard, TokensAreIssuedOnePerPageAndTheOldestExpire)
{
    WebGuard g("127.0.0.1", 8080, false);
    const std::string first = g.issueToken();
    const std::string second = g.issueToken();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(g.tokenValid(first));
    EXPECT_TRUE(g.tokenValid(second));
    std::string forged = first;
    forged[10] = forged[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(g.tokenValid(forged));
    EXPECT_FALSE(g.tokenValid(""));
    EXPECT_FALSE(g.tokenValid(first.substr(0, 63)));
    for (int i = 0; i < 255; ++i)
        g.issueToken();
    EXPECT_FALSE(g.tokenValid(first));   // 257 issued: the first is gone
    EXPECT_TRUE(g.tokenValid(second));
}

}  // namespace
