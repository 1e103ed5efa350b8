// trkctl's side of the control commands: setting the complex's and a group's
// password in a settings file, taking the password from a file or the
// environment, and reading a target's state from a status report.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "ControlOutcome.h"
#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "core/PasswordCheck.h"
#include "support/TestSupport.h"

namespace {

// Upper bound in milliseconds for each trkctl run made through trkctl() below.
constexpr int kControlRunTimeoutMs = 60000;
// The GUID of [Group_1] in the settings file written by ConfigPasswd::SetUp; tests pass it to
// --group in upper case.
const char kGroupGuid[] = "6a0c3c54-98a1-4bb2-9d0e-4d2f9a7c1e01";

// Owns a string allocated by the library and releases it with RVMemFree when it goes out of scope,
// so an ASSERT return in the middle of SetUp does not leave it behind.
struct LibText {
    char *text = nullptr;
    ~LibText() { RVMemFree(text); }
};

// Puts the trkctl binary in front of args and runs it with the extra environment entries in env,
// each written as "NAME=value".
int trkctl(const std::vector<std::string> &args, std::string *output, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{TRKCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return trktest::runProgram(argv, kControlRunTimeoutMs, output, env);
}

class ConfigPasswd : public ::testing::Test {
protected:
    // Writes a fresh private key and a small settings file for each test.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        LibText pem;
        pem.text = RSAKeyGenerate(1024);
        ASSERT_NE(pem.text, nullptr);
        ASSERT_TRUE(trktest::writeFile(keyFile(), pem.text));
        LibText m, e;
        ASSERT_EQ(RSAKeyPublicText(pem.text, &m.text, &e.text), 0);
        // The texts are copied into std::string fields because the LibText holders free the
        // library buffers when SetUp returns.
        pemText = pem.text;
        modulus = m.text;
        exponent = e.text;
        // CRLF line ends and the leading comment line are there so tests can see that rewriting
        // the file keeps them; Group_1's Param_1=old shows whether the other section is left
        // untouched.
        ASSERT_TRUE(trktest::writeFile(settings(), QByteArray("; plant A\r\n[System]\r\nGUID=cfg\r\nGroupNum=1\r\n\r\n"
                                                              "[Group_1]\r\nGUID=") +
                                                       kGroupGuid + "\r\nId=1\r\nParam_1=old\r\n"));
    }
    QString keyFile() const { return dir.path() + "/op.pem"; }
    QString settings() const { return dir.path() + "/plant.ini"; }
    // Returns the cipher text as raw bytes of the reported length, so zero bytes inside it are
    // kept; if the library call fails, the result is an empty string.
    std::string encipher(const std::string &plain) const
    {
        LibText t;
        int length = 0;
        t.text = RSAPrivEncrypt(pemText.c_str(), plain.data(), int(plain.size()), &length);
        return t.text ? std::string(t.text, size_t(length)) : std::string();
    }

    QTemporaryDir dir;
    std::string pemText, modulus, exponent;
};

struct PasswdCase {
    const char *name;
    bool group;          // --group (in upper case) instead of the complex
    bool fromFile;       // --password-file, else TRKCTL_PASSWORD
};

class ConfigPasswdCase : public ConfigPasswd, public ::testing::WithParamInterface<PasswdCase> {};

// Covers writing the password through trkctl, then checking it with the same CheckPassword and key
// pair a reader of the file would use.
TEST_P(ConfigPasswdCase, WrittenPasswordPassesTheServicesCheck)
{
    const PasswdCase &c = GetParam();
    std::vector<std::string> args{"config", "passwd", settings().toStdString(), "--key", keyFile().toStdString()};
    std::vector<std::string> env;
    if (c.group) {
        args.push_back("--group");
        // The GUID is given in upper case, so the group must be found regardless of letter case.
        args.push_back(QString(kGroupGuid).toUpper().toStdString());
    }
    if (c.fromFile) {
        // The file ends with a newline; the check below succeeds for it just as for the
        // environment case, which has none.
        ASSERT_TRUE(trktest::writeFile(dir.path() + "/pw", "Plant-Pass\n"));
        args.push_back("--password-file");
        args.push_back((dir.path() + "/pw").toStdString());
    } else {
        env.push_back("TRKCTL_PASSWORD=Plant-Pass");
    }
    std::string out;
    ASSERT_EQ(trkctl(args, &out, env), 0) << out;

    const QByteArray text = trktest::readFile(settings());
    EXPECT_TRUE(text.startsWith("; plant A\r\n[System]\r\nGUID=cfg\r\n")) << text.toStdString();
    // The original has "\r\n\r\n" between sections, and turning that into LF line ends would
    // produce "\n\n".
    EXPECT_FALSE(text.contains("\n\n")) << "line ends kept";
    CReadINI ini(settings());
    const QString section = c.group ? "Group_1" : "System";
    QString p1, p2, other;
    ini.GetPrivateProfileString_(section, "Param_1", QString(), p1);
    ini.GetPrivateProfileString_(section, "Param_2", QString(), p2);
    // Param_2 must hold the key's modulus text exactly as RSAKeyPublicText returned it.
    EXPECT_EQ(p2.toStdString(), modulus);
    ini.GetPrivateProfileString_(c.group ? "System" : "Group_1", "Param_1", QString(), other);
    // Setting the group leaves [System] without Param_1, while setting the complex password leaves
    // Group_1's "old".
    EXPECT_EQ(other, c.group ? QString() : QString("old"));

    // The service's own check accepts the password in another letter case.
    SGroupDescr group;
    (c.group ? group.Param_1 : group.ConfigParam_1) = p1;
    (c.group ? group.Param_2 : group.ConfigParam_2) = p2;
    // The password is enciphered in lower case although "Plant-Pass" was stored, so the check
    // ignores letter case.
    EXPECT_TRUE(CheckPassword(QString::fromStdString(encipher("plant-pass")), QString::fromStdString(exponent), &group));
    // One character short must fail, so the check is not just prefix matching.
    EXPECT_FALSE(CheckPassword(QString::fromStdString(encipher("Plant-Pas")), QString::fromStdString(exponent), &group));
}

// The environment source is tested only for the complex password; the file source covers both the
// complex and the group.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigPasswdCase,
                         ::testing::Values(PasswdCase{"ComplexFromFile", false, true},
                                           PasswdCase{"ComplexFromEnvironment", false, false},
                                           PasswdCase{"GroupFromFile", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigPasswd, RefusalsLeaveTheFileAlone)
{
    const QByteArray before = trktest::readFile(settings());
    // The file holds just a line end, which must count as an empty password.
    ASSERT_TRUE(trktest::writeFile(dir.path() + "/empty", "\n"));
    struct Case {
        std::vector<std::string> extra;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"--group", "00000000-0000-0000-0000-000000000000", "--password-file", (dir.path() + "/empty").toStdString()},
         "no group section"},
        {{"--password-file", (dir.path() + "/empty").toStdString()}, "the password is empty"},
        {{"--password-file", (dir.path() + "/missing").toStdString()}, "missing"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"config", "passwd", settings().toStdString(), "--key", keyFile().toStdString()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(trkctl(args, &out), 1) << c.says;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // Each refusal must leave the file byte for byte as it was before the run, including its
        // line ends.
        EXPECT_EQ(trktest::readFile(settings()), before);
    }
}

// Param_1 can be replayed by whoever reads it: a settings file others may
// read is named with the way to close it; a private one passes quietly.
TEST_F(ConfigPasswd, WarnsWhenOthersCanReadTheFile)
{
    // Group or other read permission must trigger the warning; owner-only read and write must not.
    const struct {
        QFileDevice::Permissions mode;
        bool warns;
    } cases[] = {
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther, true},
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup, true},
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner, false},
    };
    for (const auto &c : cases) {
        // Each pass runs on the file left by the previous pass; setting the mode first makes the
        // cases independent.
        ASSERT_TRUE(QFile::setPermissions(settings(), c.mode));
        std::string out;
        ASSERT_EQ(trkctl({"config", "passwd", settings().toStdString(), "--key", keyFile().toStdString()}, &out,
                         {"TRKCTL_PASSWORD=Plant-Pass"}),
                  0)
            << out;
        EXPECT_EQ(out.find("other accounts may read it") != std::string::npos, c.warns) << out;
        if (c.warns) {
            // The warning must give the exact command, with this file's path.
            EXPECT_NE(out.find("chmod 600 " + settings().toStdString()), std::string::npos) << out;
        }
        // The mode is the operator's: kept as it was.
        const QFileDevice::Permissions userBits =
            QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
        // Qt's User bits describe the account running the test, which may be set in addition to
        // the Owner bits, so they are masked off before comparing with the mode that was set.
        EXPECT_EQ(QFile::permissions(settings()) & ~userBits, c.mode);
    }
}

TEST_F(ConfigPasswd, NoPasswordSourceWithoutTerminalIsAnError)
{
    // With a terminal on standard input, trkctl would wait for typed input instead of failing.
    if (isatty(STDIN_FILENO))
        GTEST_SKIP() << "standard input is a terminal: trkctl would prompt";
    // Clears TRKCTL_PASSWORD from the test process, so a value set by whoever runs the tests
    // cannot supply the password.
    unsetenv("TRKCTL_PASSWORD");
    std::string out;
    EXPECT_EQ(trkctl({"config", "passwd", settings().toStdString(), "--key", keyFile().toStdString()}, &out), 1);
    // The error must point to --password-file as a way to give the password.
    EXPECT_NE(out.find("--password-file"), std::string::npos) << out;
}

struct StatusCase {
    const char *name;
    const char *status;
    trkctl::ControlTarget target;
    bool parses;
    // Expected name and running flag for each target; ignored when parses is false.
    std::vector<std::pair<const char *, bool>> running;
};

class StatusParse : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusParse, ReadsWhichTargetsHaveAProcess)
{
    const StatusCase &c = GetParam();
    QMap<QString, bool> running;
    ASSERT_EQ(trkctl::ParseStatusRunning(QString::fromUtf8(c.status), c.target, &running), c.parses);
    if (!c.parses)
        return;
    // Sizes must match exactly, so the parser must not report any extra target.
    ASSERT_EQ(running.size(), int(c.running.size()));
    for (const auto &r : c.running)
        EXPECT_EQ(running.value(QString(r.first).toUpper(), !r.second), r.second) << r.first;
}

// Sections are separated by "~|~" and there are eight of them: the second lists servers as
// name=flag:number separated by "|", and the seventh lists programs as name=flag.
const char kStatus[] = "svc~|~aa-1=1:0|bb-2=0:3~|~5|40|8|4|/ [root\\ext4]=9.00#1.00~|~2026.12.12 10:00:00~|~/srv~|~1~|~"
                       "cc-3=1|dd-4=0~|~no-ne";

// "SevenSections" is one section short and "BadFlag" uses 2 as a running flag; both must be
// refused, while empty server and program sections give an empty map.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusParse,
    ::testing::Values(
        StatusCase{"Servers", kStatus, trkctl::ControlTarget::Server, true, {{"aa-1", true}, {"BB-2", false}}},
        StatusCase{"Programs", kStatus, trkctl::ControlTarget::Program, true, {{"cc-3", true}, {"dd-4", false}}},
        StatusCase{"NoServers", "svc~|~~|~m~|~t~|~d~|~0~|~~|~no-ne", trkctl::ControlTarget::Server, true, {}},
        StatusCase{"SevenSections", "svc~|~aa=1:0~|~m~|~t~|~d~|~0~|~x", trkctl::ControlTarget::Server, false, {}},
        StatusCase{"BadFlag", "svc~|~aa=2:0~|~m~|~t~|~d~|~0~|~~|~no-ne", trkctl::ControlTarget::Server, false, {}},
        StatusCase{"Empty", "", trkctl::ControlTarget::Program, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
