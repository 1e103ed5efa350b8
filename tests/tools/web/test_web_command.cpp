// The command line of trkctl web as an operator types it.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>

#include "support/TestSupport.h"

namespace {

struct LineCase {
    const char *name;
    std::vector<std::string> args;
    int rc;
    const char *says;
};

class WebCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(WebCommandLine, RefusedWithAReason)
{
    const LineCase &c = GetParam();
    std::vector<std::string> argv{TRKCTL_BIN, "web"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(trktest::runProgram(argv, 30000, &out), c.rc) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebCommandLine,
    ::testing::Values(
        LineCase{"RemoteWithoutConsent", {"--listen", "0.0.0.0:8080"}, 1, "Add --allow-remote"},
        LineCase{"ListenWithoutPort", {"--listen", "127.0.0.1"}, 1, "HOST:PORT"},
        LineCase{"UnresolvableHost", {"--host", "no-such-host.invalid"}, 1, "does not resolve"},
        LineCase{"MissingKey", {"--key", "/nonexistent/key.pem"}, 1, "/nonexistent/key.pem"},
        LineCase{"UnknownOption", {"--listen-all"}, 2, "unknown option"},
        LineCase{"StrayArgument", {"extra"}, 2, "wrong number of arguments"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WebCommand, RemoteListenSaysWhatItExposesAndStopsOnSigterm)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.path() + "/web.out";
    trktest::ChildProcess web;
    ASSERT_TRUE(web.start({TRKCTL_BIN, "web", "--listen", "0.0.0.0:0", "--allow-remote", "--host", "127.0.0.1"}, {},
                          out.toStdString()));
    ASSERT_TRUE(trktest::waitForText(out, "serving http://0.0.0.0:", 30000)) << trktest::readFile(out).toStdString();
    EXPECT_TRUE(trktest::readFile(out).contains("without a login"));
    ASSERT_TRUE(web.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(web.waitExit(30000, &st));
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(trktest::readFile(out).contains("trkctl web: stopped"));
}

}  // namespace
