// trkctl's error messages as an operator meets them: each names the fault
// and exits with the documented status (1 failure or refusal, 2 command line).
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <utility>
#include <sys/wait.h>

#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;   // "@KEY1@", "@KEY2@", "@DIR@" are replaced
    int exitCode;
    std::vector<std::string> says;
    bool silentService = false;   // something holds 1352/udp but never answers
};

class TrkctlErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_keys.isValid());
        for (const char *k : {"k1.pem", "k2.pem"})
            ASSERT_EQ(run({"key", "new", key(k)}, nullptr), 0);
    }
    std::string key(const char *name) const { return (m_keys.path() + "/" + name).toStdString(); }
    // A settings file the check passes: one group, no servers.
    std::string settings() const
    {
        const QString p = m_keys.path() + "/plant.ini";
        trktest::writeFile(p, "[Common]\nServiceNum=0\nFile=plant.cfg\n[System]\nGUID=cfg-1\nGroupNum=1\n"
                              "SrvNum=0\nProgNum=0\n[Groups]\nGroup_1=G\n[Group_1]\nGUID=grp-1\n");
        return p.toStdString();
    }
    int run(std::vector<std::string> args, std::string *out) const
    {
        for (std::string &a : args) {
            if (a == "@KEY1@")
                a = key("k1.pem");
            else if (a == "@KEY2@")
                a = key("k2.pem");
            else if (a == "@DIR@")
                a = m_keys.path().toStdString();
            else if (a == "@SETTINGS@")
                a = settings();
        }
        args.insert(args.begin(), TRKCTL_BIN);
        return trktest::runProgram(args, 120000, out);
    }
    void check(const ErrorCase &c) const
    {
        std::string out;
        EXPECT_EQ(run(c.args, &out), c.exitCode) << out;
        for (const std::string &text : c.says)
            EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\n---\n" << out;
        // Nothing from Qt itself reaches the terminal.
        EXPECT_EQ(out.find("QSocket"), std::string::npos) << out;
        EXPECT_EQ(out.find("QObject"), std::string::npos) << out;
    }
    QTemporaryDir m_keys;
};

// No service runs in these.
class WithoutService : public TrkctlErrors, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WithoutService, NamesTheFault)
{
    int silent = -1;
    if (GetParam().silentService) {
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(1352);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    }
    check(GetParam());
    if (silent >= 0)
        ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithoutService,
    ::testing::Values(
        ErrorCase{"UnresolvableHostFind", {"find", "no-such-host.invalid"}, 1,
                  {"no-such-host.invalid: host name does not resolve"}},
        ErrorCase{"UnresolvableHostUpload",
                  {"repo", "delete", "no-such-host.invalid", "x.cfg", "--key", "@KEY1@", "--password", "p"}, 1,
                  {"host name does not resolve"}},
        ErrorCase{"UnresolvableHostMonitor", {"monitor", "ping", "no-such-host.invalid"}, 1,
                  {"host name does not resolve"}},
        // Nothing listens: the computer says so at once, no need to wait.
        ErrorCase{"NoServiceUdp", {"find", "127.0.0.1", "--timeout", "3600"}, 1,
                  {"nothing listens on 127.0.0.1:1352/udp", "TrkService is not running there"}},
        ErrorCase{"NoServiceUdpStatus", {"repo", "status", "127.0.0.1", "--timeout", "3600"}, 1,
                  {"nothing listens on 127.0.0.1:1352/udp"}},
        // Something takes the requests and never answers (a firewall, another program).
        ErrorCase{"SilentServiceUdp", {"find", "127.0.0.1", "--timeout", "1"}, 1,
                  {"no answer from the service on 127.0.0.1 within 1 s", "1352/udp", "1454/udp",
                   "is TrkService running"},
                  true},
        ErrorCase{"NoServiceMonitor", {"monitor", "ping", "127.0.0.1"}, 1,
                  {"nothing listens on 127.0.0.1:9991/tcp"}},
        ErrorCase{"TimeoutZero", {"find", "127.0.0.1", "--timeout", "0"}, 2,
                  {"--timeout must be a whole number from 1 to 3600 (seconds), not \"0\""}},
        ErrorCase{"TimeoutWords", {"repo", "status", "127.0.0.1", "--timeout=ten"}, 2,
                  {"--timeout must be a whole number", "not \"ten\""}},
        ErrorCase{"TimeoutNegative", {"find", "127.0.0.1", "--timeout", "-5"}, 2, {"--timeout must be"}},
        ErrorCase{"TimeoutHuge", {"find", "127.0.0.1", "--timeout", "99999999999"}, 2, {"--timeout must be"}},
        ErrorCase{"TimeoutWithUnit", {"find", "127.0.0.1", "--timeout", "10s"}, 2, {"not \"10s\""}},
        ErrorCase{"PortOutOfRange", {"monitor", "ping", "127.0.0.1", "--port", "70000"}, 2,
                  {"--port must be a whole number from 1 to 65535"}},
        ErrorCase{"MissingKeyFile", {"repo", "get", "127.0.0.1", "x.cfg", "--key", "@DIR@/absent.pem"}, 1,
                  {"absent.pem: cannot open for reading"}},
        ErrorCase{"KeyFileNotAKey", {"repo", "get", "127.0.0.1", "x.cfg", "--key", "@DIR@"}, 1,
                  {"trkctl: "}}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// Against a running service whose password was set with k1.pem.
class ServiceRunning : public TrkctlErrors {
protected:
    void SetUp() override
    {
        TrkctlErrors::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(trktest::writeFile(m_dir.path() + "/SrvCfg.ini", ""));
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), m_dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(m_dir.path() + "/TrkService.log", "- запущен", 20000));
        std::string out;
        ASSERT_EQ(run({"repo", "passwd", "127.0.0.1", "--key", "@KEY1@", "--password", "secret"}, &out), 0) << out;
    }
    void TearDown() override
    {
        m_service.signal(SIGTERM);
        int st = 0;
        EXPECT_TRUE(m_service.waitExit(60000, &st));
    }
    QTemporaryDir m_dir;
    ChildProcess m_service;
};

class WithService : public ServiceRunning, public ::testing::WithParamInterface<ErrorCase> {};

// Each source of the delete command's password reaches the service: the
// right one passes the password check (the file is then not found), a
// wrong one is refused.
TEST_F(ServiceRunning, PasswordComesFromFileEnvironmentOrCommandLine)
{
    const QString right = m_keys.path() + "/right.txt", wrong = m_keys.path() + "/wrong.txt",
                  open = m_keys.path() + "/open.txt";
    ASSERT_TRUE(trktest::writeFile(right, "secret\n"));
    ASSERT_TRUE(trktest::writeFile(wrong, "guess\n"));
    ASSERT_TRUE(trktest::writeFile(open, "secret\n"));
    ASSERT_TRUE(QFile::setPermissions(right, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(wrong, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        bool accepted;
        const char *warning;   // nullptr: none expected
    };
    const Case cases[] = {
        {"file", {"--password-file", right.toStdString()}, {}, true, nullptr},
        {"wrong file", {"--password-file", wrong.toStdString()}, {}, false, nullptr},
        {"readable file", {"--password-file", open.toStdString()}, {}, true, "can be read by other users"},
        {"environment", {}, {"TRKCTL_PASSWORD=secret"}, true, nullptr},
        {"wrong environment", {}, {"TRKCTL_PASSWORD=guess"}, false, nullptr},
        {"command line", {"--password", "secret"}, {}, true, "visible to other users"},
        {"file before environment", {"--password-file", right.toStdString()}, {"TRKCTL_PASSWORD=guess"}, true,
         nullptr},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", TRKCTL_BIN, "repo",
                                         "delete", "127.0.0.1", "absent.cfg", "--key", key("k1.pem")};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(trktest::runProgram(argv, 120000, &out, c.env), 1) << c.name << "\n" << out;
        EXPECT_EQ(out.find("wrong key or password") == std::string::npos, c.accepted) << c.name << "\n" << out;
        EXPECT_NE(out.find("[0]"), std::string::npos) << c.name << "\n" << out;
        if (c.warning)
            EXPECT_NE(out.find(c.warning), std::string::npos) << c.name << "\n" << out;
        else
            EXPECT_EQ(out.find("warning"), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << c.name << ": the password was printed\n" << out;
    }
    // No source and no terminal, or an empty one: a clear error, nothing sent.
    ASSERT_EQ(std::getenv("TRKCTL_PASSWORD"), nullptr);
    const std::pair<std::vector<std::string>, const char *> missing[] = {
        {{}, "no password: give --password-file FILE, set TRKCTL_PASSWORD, or run on a terminal"},
        {{"TRKCTL_PASSWORD="}, "password: the password is empty"},
    };
    for (const auto &m : missing) {
        std::string out;
        EXPECT_EQ(trktest::runProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", TRKCTL_BIN, "repo",
                                       "delete", "127.0.0.1", "absent.cfg", "--key", key("k1.pem")},
                                      120000, &out, m.first),
                  1)
            << out;
        EXPECT_NE(out.find(m.second), std::string::npos) << out;
        EXPECT_EQ(out.find("[0]"), std::string::npos) << out;
    }
}

// An upload is checked for the service's own computer and directory, says
// beforehand what it restarts, and the service's replies come with their
// English; the file comes back by its bare name, the owner's only, and is
// not fetched over an existing copy.
TEST_F(ServiceRunning, UploadSaysWhatItRestartsAndGetFindsTheFileByName)
{
    QByteArray text = trktest::readFile(TRK_SOURCE_DIR "/docs/examples/demo-config.ini");
    ASSERT_FALSE(text.isEmpty());
    const QString computer = QHostInfo::localHostName();
    text.replace("@COMPUTER@", computer.toUtf8());
    text.replace("@DEMO_SERVER@", TRK_DEMO_SERVER_BIN);
    text.replace("@DEMO_DIR@", QFile::encodeName(m_dir.path()));
    const QString settings = m_keys.path() + "/demo.ini";
    ASSERT_TRUE(trktest::writeFile(settings, text));

    std::string out;
    ASSERT_EQ(run({"repo", "upload", "127.0.0.1", settings.toStdString(), "--key", "@KEY1@"}, &out), 0) << out;
    for (const std::string &says :
         {"Checked for " + computer.toStdString() + ", service directory " + m_dir.path().toStdString(),
          std::string("Installing restarts configuration 4f1d2c3b-7a65-4e2d-9c1b-0d5e6f708192 on ") +
              computer.toStdString() + ": the service stops its servers and programs and starts these: servers: "
                                       "demo-1, demo-2; programs: none. Every Monitor session",
          std::string("[0] Службой получена новая конфигурация. \xe2\x80\x94 the service received the configuration"),
          std::string("[1] Конфигурация demo.cfg успешно сохранена. \xe2\x80\x94 configuration saved")})
        EXPECT_NE(out.find(says), std::string::npos) << "missing: " << says << "\n---\n" << out;
    // The announcement comes before the service's first answer.
    EXPECT_LT(out.find("Installing restarts"), out.find("[0]")) << out;

    const std::string got = m_keys.path().toStdString() + "/got.cfg";
    ASSERT_EQ(run({"repo", "get", "127.0.0.1", "demo.cfg", "--key", "@KEY1@", "--out", got}, &out), 0) << out;
    EXPECT_TRUE(trktest::readFile(QString::fromStdString(got)).startsWith("#LZ2"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(QString::fromStdString(got)) & others, QFileDevice::Permissions());
    EXPECT_EQ(run({"repo", "get", "127.0.0.1", "demo.cfg", "--key", "@KEY1@", "--out", got}, &out), 1) << out;
    EXPECT_NE(out.find("exists; not overwritten (add --force to replace it)"), std::string::npos) << out;
}

TEST_P(WithService, NamesTheFault)
{
    check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithService,
    ::testing::Values(
        ErrorCase{"WrongKeyUpload", {"repo", "upload", "127.0.0.1", "@SETTINGS@", "--key", "@KEY2@"}, 1,
                  {"[4] Не удалось расшифровать конфигурационный файл. Проверьте правильность пароля. "
                   "\xe2\x80\x94 refused: wrong key or password"}},
        ErrorCase{"WrongPasswordDelete",
                  {"repo", "delete", "127.0.0.1", "x.cfg", "--key", "@KEY1@", "--password", "guess"}, 1,
                  {"refused: wrong key or password"}},
        ErrorCase{"PasswordAlreadySet", {"repo", "passwd", "127.0.0.1", "--key", "@KEY2@", "--password", "new"}, 1,
                  {"[4] Ошибка смены пароля. Введен не верный пароль. \xe2\x80\x94 refused: wrong key or password",
                   "hint: the password is set already: add --old-key OLD.pem and --old-password OLD"}},
        ErrorCase{"UnknownFile", {"repo", "get", "127.0.0.1", "absent.cfg", "--key", "@KEY1@", "--out", "@DIR@/o"},
                  1, {"see trkctl repo status HOST"}}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

}  // namespace
