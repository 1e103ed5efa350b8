// The command line of trkctl web as an operator types it.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>

#include "support/TestSupport.h"
#include "web/WebUsers.h"

namespace {

// One rejected command line: the arguments appended after "trkctl web", the expected exit code,
// and text that the output must contain.
struct LineCase {
    const char *name;
    std::vector<std::string> args;
    int rc;
    const char *says;
};

class WebCommandLine : public ::testing::TestWithParam<LineCase> {};

// Runs TRKCTL_BIN with "web" and the case's arguments under a 30 s limit. It checks both the exit
// code and that the combined output names the reason.
TEST_P(WebCommandLine, RefusedWithAReason)
{
    const LineCase &c = GetParam();
    std::vector<std::string> argv{TRKCTL_BIN, "web"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(trktest::runProgram(argv, 30000, &out), c.rc) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
}

// Settings that are refused exit with 1; an unknown option or a stray argument exits with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebCommandLine,
    ::testing::Values(
        LineCase{"RemoteWithoutConsent", {"--listen", "0.0.0.0:8080"}, 1, "Add --allow-remote"},
        LineCase{"RemoteWithoutPublicName", {"--listen", "0.0.0.0:8080", "--allow-remote"}, 1, "--public-name"},
        LineCase{"CertWithoutKey", {"--tls-cert", "/nonexistent/cert.pem"}, 1, "go together"},
        LineCase{"MissingUsersFile", {"--users", "/nonexistent/operators"}, 1, "/nonexistent/operators"},
        LineCase{"ListenWithoutPort", {"--listen", "127.0.0.1"}, 1, "HOST:PORT"},
        LineCase{"UnresolvableHost", {"--host", "no-such-host.invalid"}, 1, "does not resolve"},
        LineCase{"MissingKey", {"--key", "/nonexistent/key.pem"}, 1, "/nonexistent/key.pem"},
        LineCase{"UnknownOption", {"--listen-all"}, 2, "unknown option"},
        LineCase{"StrayArgument", {"extra"}, 2, "wrong number of arguments"}),
    [](const auto &info) { return std::string(info.param.name); });

// Listening on all interfaces with both --allow-remote and --public-name starts, and port 0 lets
// the system choose. With no --users given, the output must warn "without a login". SIGTERM must
// then end the process normally with status 0 and a "stopped" line.
TEST(WebCommand, RemoteListenSaysWhatItExposesAndStopsOnSigterm)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.path() + "/web.out";
    trktest::ChildProcess web;
    ASSERT_TRUE(web.start({TRKCTL_BIN, "web", "--listen", "0.0.0.0:0", "--allow-remote", "--public-name", "console",
                           "--host", "127.0.0.1"}, {},
                          out.toStdString()));
    ASSERT_TRUE(trktest::waitForText(out, "serving http://0.0.0.0:", 30000)) << trktest::readFile(out).toStdString();
    EXPECT_TRUE(trktest::readFile(out).contains("without a login"));
    ASSERT_TRUE(web.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(web.waitExit(30000, &st));
    // If WIFEXITED is false, the process was killed by the signal instead of handling it; the
    // message reports which one.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(trktest::readFile(out).contains("trkctl web: stopped"));
}

// Runs web-user three times: anna, then boris, then anna again with a new password. The file must
// hold no password text and a single anna entry, group and others must not be able to read it, and
// WebUsers must accept only the current passwords.
TEST(WebCommand, WebUserWritesAHashedEntryTheDashboardAccepts)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + "/operators";
    const QString pw = dir.path() + "/pw";
    ASSERT_TRUE(trktest::writeFile(pw, "first-password\n"));
    std::string out;
    ASSERT_EQ(trktest::runProgram({TRKCTL_BIN, "web-user", file.toStdString(), "anna", "--password-file",
                                   pw.toStdString()},
                                  60000, &out),
              0)
        << out;
    ASSERT_EQ(trktest::runProgram({TRKCTL_BIN, "web-user", file.toStdString(), "boris", "--password-file",
                                   pw.toStdString()},
                                  60000, &out),
              0)
        << out;
    // A second entry for anna replaces the first.
    ASSERT_TRUE(trktest::writeFile(pw, "second-password\n"));
    ASSERT_EQ(trktest::runProgram({TRKCTL_BIN, "web-user", file.toStdString(), "anna", "--password-file",
                                   pw.toStdString()},
                                  60000, &out),
              0)
        << out;
    const QByteArray text = trktest::readFile(file);
    // Neither "first-password" nor "second-password" may appear in the file as plain text.
    EXPECT_FALSE(text.contains("password")) << text.toStdString();
    EXPECT_EQ(text.count("anna:"), 1);
    // A mask result of zero means neither the group nor others have read permission.
    EXPECT_EQ(QFile(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    trkweb::WebUsers users;
    QString error;
    ASSERT_TRUE(users.load(file, &error)) << error.toStdString();
    EXPECT_TRUE(users.check("anna", "second-password"));
    EXPECT_FALSE(users.check("anna", "first-password"));
    EXPECT_TRUE(users.check("boris", "first-password"));
}

}  // namespace
