// A program started under another account goes through su, whose command is
// a shell text: the one place a shell runs. Hostile program paths and
// parameters must reach the program as literal text or not run at all.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <pwd.h>
#include <unistd.h>

#include "core/LogDebug.h"
#include "supervision/Process.h"

namespace {

struct HostileArgs {
    const char *name;
    std::vector<std::string> args;   // run in an empty folder that the account may write
    const char *literalFile;         // the one file that must appear; null: nothing may appear
};

class RunAsUserQuotingTest : public ::testing::TestWithParam<HostileArgs> {};

TEST_P(RunAsUserQuotingTest, HostileTextRunsLiterallyOrNotAtAll)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "su to another account without its password needs root";
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the test runs the program as \"nobody\"";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    CLogDebug::_setPath(dir.path());
    const QString work = dir.path() + "/work";
    ASSERT_TRUE(QDir().mkdir(work));
    ASSERT_TRUE(QFile::setPermissions(work, QFile::Permissions(0x7777)));

    // su keeps the working folder; injected commands would write here.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(work.toLocal8Bit().constData()), 0);
    {
        Process p(Process::APP_CONSOLE, false);
        p.RunAsUser("nobody", "", GetParam().args, true, nullptr);
    }
    ASSERT_EQ(chdir(here), 0);

    const QStringList made = QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (GetParam().literalFile)
        EXPECT_EQ(made, QStringList{QString::fromUtf8(GetParam().literalFile)});
    else
        EXPECT_EQ(made, QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Values, RunAsUserQuotingTest,
    ::testing::Values(
        HostileArgs{"SingleQuote", {"/usr/bin/touch", "it's"}, "it's"},
        HostileArgs{"QuoteBreakout", {"/usr/bin/touch", "'; touch INJ; '"}, "'; touch INJ; '"},
        HostileArgs{"DoubleQuotes", {"/usr/bin/touch", "say \"x\" $(touch INJ)"}, "say \"x\" $(touch INJ)"},
        HostileArgs{"CommandSubstitution", {"/usr/bin/touch", "$(touch INJ)"}, "$(touch INJ)"},
        HostileArgs{"Backticks", {"/usr/bin/touch", "`touch INJ`"}, "`touch INJ`"},
        HostileArgs{"Semicolon", {"/usr/bin/touch", "a; touch INJ"}, "a; touch INJ"},
        HostileArgs{"Newline", {"/usr/bin/touch", "a\ntouch INJ"}, "a\ntouch INJ"},
        HostileArgs{"Variable", {"/usr/bin/touch", "$HOME"}, "$HOME"},
        HostileArgs{"PathWithSemicolon", {"/usr/bin/touch INJ; /usr/bin/touch", "p"}, nullptr},
        HostileArgs{"PathWithSubstitution", {"$(touch INJ)", "p"}, nullptr},
        HostileArgs{"PathWithNewline", {"/usr/bin/true\ntouch INJ"}, nullptr},
        HostileArgs{"ZeroByteRefused", {"/usr/bin/touch", std::string("a\0;touch INJ", 12)}, nullptr}),
    [](const ::testing::TestParamInfo<HostileArgs> &i) { return std::string(i.param.name); });

}  // namespace
