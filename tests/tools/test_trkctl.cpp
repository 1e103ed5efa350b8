// trkctl, run as the operator runs it: help and usage, packing, checking a
// configuration, making keys and repositories, and the demo flow ending in a
// repository the service loads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QTemporaryDir>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"

namespace {

// Upper bound on each trkctl run; runProgram gives -1 once it is passed.
constexpr int kRunTimeoutMs = 60000;

struct Result {
    int rc;
    std::string output;
};

// Runs the built trkctl with these arguments and no shell, and returns its exit code and output.
// rc is -1 if it cannot run or overruns kRunTimeoutMs.
Result trkctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{TRKCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.rc = trktest::runProgram(argv, kRunTimeoutMs, &r.output);
    return r;
}

// Shorthand for building argument lists from QStrings.
std::string s(const QString &text)
{
    return text.toStdString();
}

class Trkctl : public ::testing::Test {
protected:
    // Each test gets its own temporary directory, which QTemporaryDir removes along with the
    // fixture.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString &name) const { return m_dir.path() + "/" + name; }
    // Writes under the test directory and returns the full path, so a call can be passed straight
    // to trkctl. A failed write is recorded, but the test goes on.
    QString write(const QString &name, const QByteArray &text) const
    {
        EXPECT_TRUE(trktest::writeFile(path(name), text));
        return path(name);
    }
    // The demo configuration with this computer as its node.
    QByteArray demoSettings() const
    {
        // The example file holds the placeholders @COMPUTER@ and @DEMO_SERVER@; an empty text
        // fails the test.
        QByteArray text = trktest::readFile(TRK_SOURCE_DIR "/docs/examples/demo-config.ini");
        EXPECT_FALSE(text.isEmpty());
        // With the local host name as its computer, this computer becomes the demo's node.
        text.replace("@COMPUTER@", QHostInfo::localHostName().toUtf8());
        text.replace("@DEMO_SERVER@", TRK_BUILD_DIR "/tools/trk-demo-server/trk-demo-server");
        return text;
    }
    QTemporaryDir m_dir;
};

TEST_F(Trkctl, HelpIsOfferedEverywhere)
{
    // Every group and subcommand, including "repo add" after its first argument: --help must win
    // over the rest of the line.
    const std::vector<std::vector<std::string>> lines{
        {"--help"},
        {"config", "--help"},
        {"config", "pack", "--help"},
        {"config", "unpack", "--help"},
        {"config", "check", "--help"},
        {"repo", "--help"},
        {"repo", "init", "--help"},
        {"repo", "add", "x", "--help"},
        {"key", "--help"},
        {"key", "new", "--help"},
        {"find", "--help"},
        {"repo", "status", "--help"},
        {"repo", "passwd", "--help"},
        {"repo", "get", "--help"},
        {"repo", "delete", "--help"},
        {"repo", "upload", "--help"},
    };
    for (const auto &line : lines) {
        const Result r = trkctl(line);
        // Help exits 0, and its text mentions trkctl.
        EXPECT_EQ(r.rc, 0) << line[0];
        EXPECT_NE(r.output.find("trkctl"), std::string::npos) << r.output;
    }
    // The help of "config check" also documents its exit statuses.
    EXPECT_NE(trkctl({"config", "check", "--help"}).output.find("Exit status"), std::string::npos);
}

TEST_F(Trkctl, WrongCommandLinesExitWithUsage)
{
    // No arguments, an unknown command or subcommand, a group without a subcommand, too few or too
    // many arguments, an unknown option, and an option without its value.
    const std::vector<std::vector<std::string>> lines{
        {},
        {"nope"},
        {"config"},
        {"config", "nope"},
        {"config", "pack", "only-one"},
        {"config", "unpack", "a", "b", "c"},
        {"repo", "init", "d", "--bogus", "x"},
        {"key", "new", "f", "--bits"},
    };
    for (const auto &line : lines) {
        // Each must exit 2 and print the usage; a failure names the last argument, or "(none)" for
        // the empty line.
        const Result r = trkctl(line);
        EXPECT_EQ(r.rc, 2) << (line.empty() ? "(none)" : line.back()) << "\n" << r.output;
        EXPECT_NE(r.output.find("Usage"), std::string::npos) << r.output;
    }
}

// An option a command cannot do without is part of the command line: its
// absence is a wrong command line (2), named, before anything is tried.
TEST_F(Trkctl, MissingNeededOptionExitsWithUsage)
{
    // Each line lacks one needed option, and the output must name it. The last case gives --key
    // without a password.
    const struct {
        std::vector<std::string> line;
        const char *says;
    } cases[] = {
        {{"files", "127.0.0.1"}, "--out DIR is needed"},
        {{"repo", "get", "127.0.0.1", "x.cfg"}, "--key KEY.pem is needed"},
        {{"repo", "delete", "127.0.0.1", "x.cfg"}, "--key KEY.pem is needed"},
        {{"repo", "upload", "127.0.0.1", "x.ini"}, "--key KEY.pem is needed"},
        {{"repo", "passwd", "127.0.0.1"}, "--key NEW.pem is needed"},
        {{"config", "passwd", "x.ini"}, "--key KEY.pem is needed"},
        {{"server", "start", "127.0.0.1", "demo-1"}, "--key KEY.pem is needed"},
        {{"program", "stop", "127.0.0.1", "logger"}, "--key KEY.pem is needed"},
        {{"user", "disconnect", "127.0.0.1", "demo-1", "7"}, "--key KEY.pem is needed"},
        {{"repo", "init", "svc-half", "--key", "k.pem"}, "--key and --password (or --password-file) go together"},
    };
    for (const auto &c : cases) {
        const Result r = trkctl(c.line);
        EXPECT_EQ(r.rc, 2) << c.line[0] << " " << c.line[1] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Given inside the brackets of a synopsis, an option stays optional.
    EXPECT_EQ(trkctl({"repo", "init", path("svc").toStdString()}).rc, 0);
}

// A search of the network that finds nothing says how to reach the
// computers, naming only the ways not tried. Each test runs in a network
// namespace of its own with only its loopback: no route for 255.255.255.255,
// and no service answers.
TEST_F(Trkctl, FleetSearchFindingNothingSaysHowToReachTheComputers)
{
    // rc is the wanted exit code; every text in says must appear and none in saysNot. With --all
    // alone the search fails with 1 and suggests both a broadcast address and naming hosts. Once a
    // host is named, only the broadcast is suggested. An explicit --broadcast that gets no answer
    // exits 0 and suggests hosts and the 1352/udp port.
    const struct {
        std::vector<std::string> line;
        int rc;
        std::vector<std::string> says, saysNot;
    } cases[] = {
        {{"status", "--all", "--wait", "1"}, 1, {"Network is unreachable", "--broadcast 192.168.1.255", "HOST..."}, {}},
        {{"status", "--all", "--wait", "1", "127.0.0.1"}, 1,
         {"127.0.0.1", "no answer", "no computer answered within 1 s", "--broadcast 192.168.1.255"}, {"HOST..."}},
        {{"status", "--broadcast", "127.255.255.255", "--wait", "1"}, 0,
         {"no computer answered within 1 s", "name the computers (trkctl status --all HOST...)", "1352/udp"},
         {"--broadcast 192"}},
    };
    for (const auto &c : cases) {
        const Result r = trkctl(c.line);
        EXPECT_EQ(r.rc, c.rc) << c.line.back() << "\n" << r.output;
        for (const std::string &text : c.says)
            EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
        for (const std::string &text : c.saysNot)
            EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    }
    // The option is in the command's help, and so in its manual page.
    EXPECT_NE(trkctl({"status", "--help"}).output.find("\n  --broadcast ADDR "), std::string::npos);
}

// The overview fits a terminal and begins with the commands of every day;
// every command of every group is in it.
TEST_F(Trkctl, OverviewListsDailyCommandsFirstWithinTheColumns)
{
    // Every overview line must be at most 79 characters, counted as QString characters, so
    // multi-byte UTF-8 text counts one per character.
    const Result r = trkctl({"--help"});
    ASSERT_EQ(r.rc, 0);
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos)
            end = r.output.size();
        const QString line = QString::fromStdString(r.output.substr(start, end - start));
        EXPECT_LE(line.size(), 79) << line.toStdString();
        start = end + 1;
    }
    // The "Daily commands:" heading must come before status, and status, logs and server start
    // must all come before key new.
    const size_t daily = r.output.find("Daily commands:");
    ASSERT_NE(daily, std::string::npos) << r.output;
    for (const char *cmd : {"\n  status HOST", "\n  logs HOST", "\n  server start HOST"})
        EXPECT_GT(r.output.find("\n  key new"), r.output.find(cmd)) << cmd;
    EXPECT_GT(r.output.find("\n  status HOST"), daily);
    // For each group, each line after "Commands:" that is indented by exactly two spaces is a
    // command entry; lines with a third space are continuations and are skipped. The entry, with
    // its leading newline, must appear verbatim in the overview.
    for (const char *group : {"config", "repo", "key", "server", "program", "user"}) {
        const Result g = trkctl({group, "--help"});
        ASSERT_EQ(g.rc, 0) << group;
        // Each command line of the group's list is in the overview.
        size_t at = g.output.find("Commands:\n");
        ASSERT_NE(at, std::string::npos) << g.output;
        for (size_t pos = g.output.find("\n  ", at); pos != std::string::npos; pos = g.output.find("\n  ", pos + 1)) {
            if (g.output.compare(pos, 4, "\n   ") == 0)
                continue;
            // The entry runs to the next newline, or to the end of the output when none follows.
            const std::string entry = g.output.substr(pos, g.output.find('\n', pos + 1) - pos);
            EXPECT_NE(r.output.find(entry), std::string::npos) << entry;
        }
    }
}

TEST_F(Trkctl, PackAndUnpackRoundTripExactly)
{
    // A Cyrillic comment line checks that non-ASCII text survives the round trip byte for byte.
    const QString plain = write("in.ini", demoSettings() + "; Цех №1, линия 2\n");
    // A file path where a command is due is a wrong command line.
    ASSERT_EQ(trkctl({s(plain), "x"}).rc, 2);
    const Result packed = trkctl({"config", "pack", s(plain), s(path("out.cfg"))});
    ASSERT_EQ(packed.rc, 0) << packed.output;
    // Packed output starts with "#LZ2", the same mark that makes packed.cfg below count as already
    // packed.
    EXPECT_TRUE(trktest::readFile(path("out.cfg")).startsWith("#LZ2"));
    const Result unpacked = trkctl({"config", "unpack", s(path("out.cfg")), s(path("back.ini"))});
    ASSERT_EQ(unpacked.rc, 0) << unpacked.output;
    // Unpacking restores exactly the bytes that were packed.
    EXPECT_EQ(trktest::readFile(path("back.ini")), trktest::readFile(plain));
}

// One failing trkctl call: its arguments, the file the message must name, and the text of the
// fault.
struct ErrorCase {
    const char *name;
    std::vector<std::string> args;   // "@D" stands for the test directory
    const char *file;                // the file the message must name, relative to it
    const char *what;
};

class TrkctlError : public Trkctl, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(TrkctlError, NamesTheFileAndTheFault)
{
    // Inputs for every case, made afresh in each case's directory: a plain file with a GUID, one
    // without, text marked packed, damaged text marked packed, a file that exists, and a
    // repository that holds only an index.
    write("plain.ini", "[System]\nGUID=g-1\n");
    write("noguid.ini", "[Common]\nServiceNum=0\n");
    write("packed.cfg", "#LZ2 already packed");
    write("damaged.cfg", "#LZ2 not lzop");
    write("existing.pem", "x");
    ASSERT_TRUE(QDir().mkpath(path("repo")));
    write("repo/SrvCfg.ini", "[Common]\nNumConf=0\n");
    std::vector<std::string> args;
    // Replaces a leading "@D" with the test directory and keeps the rest of the argument.
    for (std::string a : GetParam().args) {
        if (a.compare(0, 2, "@D") == 0)
            a = s(m_dir.path()) + a.substr(2);
        args.push_back(a);
    }
    const Result r = trkctl(args);
    // Each fault exits 1 with "trkctl: <full path>: <fault>". The path is that of the file the
    // fault concerns, which need not be an argument: AddWithoutIndex names SrvCfg.ini inside @D.
    EXPECT_EQ(r.rc, 1) << r.output;
    const std::string expected = "trkctl: " + s(m_dir.path()) + "/" + GetParam().file + ": " + GetParam().what;
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
}

// KeyBadBits passes 77, which the --bits check refuses. InitMissingKey and InitBadKey name the key
// file, not the repository.
INSTANTIATE_TEST_SUITE_P(
    Faults, TrkctlError,
    ::testing::Values(
        ErrorCase{"UnpackPlain", {"config", "unpack", "@D/plain.ini", "@D/o"}, "plain.ini", "not a packed configuration"},
        ErrorCase{"UnpackMissing", {"config", "unpack", "@D/none.cfg", "@D/o"}, "none.cfg", "cannot open for reading"},
        ErrorCase{"UnpackDamaged", {"config", "unpack", "@D/damaged.cfg", "@D/o"}, "damaged.cfg", "damaged packed data"},
        ErrorCase{"PackWithoutGuid", {"config", "pack", "@D/noguid.ini", "@D/o"}, "noguid.ini", "no [System] GUID"},
        ErrorCase{"PackPacked", {"config", "pack", "@D/packed.cfg", "@D/o"}, "packed.cfg", "already packed"},
        ErrorCase{"PackIntoMissingDir", {"config", "pack", "@D/plain.ini", "@D/no/dir/o"}, "no/dir/o", "cannot open"},
        ErrorCase{"CheckMissing", {"config", "check", "@D/none.ini"}, "none.ini", "cannot open for reading"},
        ErrorCase{"CheckDamaged", {"config", "check", "@D/damaged.cfg"}, "damaged.cfg", "damaged packed data"},
        ErrorCase{"AddWithoutIndex", {"repo", "add", "@D", "@D/packed.cfg"}, "SrvCfg.ini", "no repository index"},
        ErrorCase{"AddPlain", {"repo", "add", "@D/repo", "@D/plain.ini"}, "plain.ini", "not a packed configuration"},
        ErrorCase{"AddMissing", {"repo", "add", "@D/repo", "@D/none.cfg"}, "none.cfg", "cannot open for reading"},
        ErrorCase{"InitOverExisting", {"repo", "init", "@D/repo"}, "repo/SrvCfg.ini", "already exists"},
        ErrorCase{"InitMissingKey", {"repo", "init", "@D/r3", "--key", "@D/k.pem", "--password", "p"}, "k.pem",
                  "cannot open for reading"},
        ErrorCase{"InitBadKey", {"repo", "init", "@D/r4", "--key", "@D/plain.ini", "--password", "p"}, "plain.ini",
                  "not an RSA private key"},
        ErrorCase{"KeyOverExisting", {"key", "new", "@D/existing.pem"}, "existing.pem", "already exists"},
        ErrorCase{"KeyBadBits", {"key", "new", "@D/k.pem", "--bits", "77"}, "k.pem", "--bits must be"}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST_F(Trkctl, CheckOfDemoConfigurationListsThisComputer)
{
    const QString plain = write("demo.ini", demoSettings());
    ASSERT_EQ(trkctl({"config", "pack", s(plain), s(path("demo.cfg"))}).rc, 0);
    // The demo is checked both as plain text and packed.
    for (const QString &file : {plain, path("demo.cfg")}) {
        const Result r = trkctl({"config", "check", s(file)});
        EXPECT_EQ(r.rc, 0) << r.output;
        // The demo's Cyrillic group name must be printed as it is.
        EXPECT_NE(r.output.find("Демонстрационная группа"), std::string::npos) << r.output;
        // The local host is marked as this computer.
        EXPECT_NE(r.output.find("computer \"" + s(QHostInfo::localHostName()) + "\"  [this computer]"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("Result: OK: this computer runs 2 server(s) and 0 program(s)"), std::string::npos)
            << r.output;
    }
}

// A configuration for computer "here" with servers and programs of every kind.
QByteArray mixedSettings(const QString &exe)
{
    // Two nodes, here and there. Four servers: one runs here with autostart and StartTimeout=5,
    // one runs on there, one is disabled, and one's node is missing. Two programs: one here with
    // parameters and autostart, one on there. Each @EXE@ becomes exe in the file system's
    // encoding.
    return QByteArray(R"([Common]
ServiceNum=2
File=plant.cfg
[System]
GUID=cfg-mixed
GroupNum=1
SrvNum=4
ProgNum=2
[Groups]
Group_1=Цех
[Group_1]
GUID=grp
[Service_1]
GUID=node-here
Computer=here
[Service_2]
GUID=node-there
Computer=there
[Server_1]
GUID=srv-runs
Group=grp
Computer=node-here
PathProg=@EXE@
Id=3
Autostart=1
StartTimeout=5
[Server_2]
GUID=srv-there
Group=grp
Computer=node-there
PathProg=@EXE@
[Server_3]
GUID=srv-off
Group=grp
Computer=node-here
Enabled=0
[Server_4]
GUID=srv-lostnode
Group=grp
Computer=node-nowhere
PathProg=@EXE@
[Program_1]
GUID=prog-here
PathProg=/opt/p
Parameters=-a 1, -b 2
Computer=node-here
Autostart=1
[Program_2]
GUID=prog-there
PathProg=/opt/q
Computer=node-there
)")
        .replace("@EXE@", QFile::encodeName(exe));
}

TEST_F(Trkctl, CheckTellsWhatRunsHereAndWhy)
{
    const QString exe = write("srv", "binary");
    QByteArray text = mixedSettings(exe);
    text.replace("SrvNum=4", "SrvNum=3");   // without the server of an unknown node
    const QString file = write("mixed.ini", text);
    // --computer HERE matches the node "here" although the case differs. --dir, given without a
    // trailing slash, supplies the directory in the start command's configuration path.
    const Result r = trkctl({"config", "check", s(file), "--computer", "HERE", "--dir", "/var/trk"});
    EXPECT_EQ(r.rc, 0) << r.output;
    for (const std::string &expected : {
             // The expected lines are taken verbatim, including the doubled slash in the
             // configuration path and the loader's own Russian text for the disabled server.
             std::string("Server_1  srv-runs  RUNS HERE (autostart after 5 s, port 1312)"),
             "start command: " + s(exe) + " 3 /var/trk//plant.cfg",
             std::string("Server_2  srv-there  not this computer: runs on \"there\""),
             std::string("Server_3  srv-off  disabled (Enabled=0)"),
             std::string("Program_1  prog-here  RUNS HERE (autostart)"),
             std::string("start command: /opt/p -a 1, -b 2"),
             std::string("Program_2  prog-there  not this computer: runs on \"there\""),
             std::string("    Сервер: srv-off     не задействован"),
             std::string("Result: OK: this computer runs 1 server(s) and 1 program(s)"),
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n---\n" << r.output;
}

TEST_F(Trkctl, CheckFailsOnServersSkippedForErrors)
{
    const QString exe = write("srv", "binary");
    QByteArray text = mixedSettings(exe);
    // An extra [Unused] section is placed after Server_1's Id.
    text.replace("Id=3", "Id=3\n[Unused]\nX=1");
    // Server_2 is moved to this computer with a PathProg that does not exist, so the loader
    // refuses it.
    text.replace("GUID=srv-there\nGroup=grp\nComputer=node-there\nPathProg=" + QFile::encodeName(exe),
                 "GUID=srv-badpath\nGroup=grp\nComputer=node-here\nPathProg=/nonexistent/srv");
    const Result r = trkctl({"config", "check", s(write("bad.ini", text)), "--computer", "here"});
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find("Server_2  srv-badpath  ERROR: refused by the loader"), std::string::npos) << r.output;
    // The loader's own message for the bad path, passed through verbatim.
    EXPECT_NE(r.output.find("ERROR: не верно задан путь с исполняемоиу файлу сервера. \"PathProg\" = /nonexistent/srv"),
              std::string::npos)
        << r.output;
    // Server_4 keeps its unknown node and is reported as an error of its own.
    EXPECT_NE(r.output.find("Server_4  srv-lostnode  ERROR: its node (Computer=node-nowhere) is not in the file"),
              std::string::npos)
        << r.output;
    // A skipped server makes the result ERRORS and the exit code 1.
    EXPECT_NE(r.output.find("Result: ERRORS"), std::string::npos) << r.output;
}

TEST_F(Trkctl, CheckFailsOnRefusedFile)
{
    const Result r = trkctl({"config", "check", s(write("noguid.ini", "[Common]\nServiceNum=0\n"))});
    EXPECT_EQ(r.rc, 1) << r.output;
    // A file with no [System] GUID is refused as a whole.
    EXPECT_NE(r.output.find("Result: REFUSED"), std::string::npos) << r.output;
}

TEST_F(Trkctl, NewKeyIsPrivatePem)
{
    const Result r = trkctl({"key", "new", s(path("k.pem")), "--bits", "1024"});
    ASSERT_EQ(r.rc, 0) << r.output;
    EXPECT_TRUE(trktest::readFile(path("k.pem")).startsWith("-----BEGIN"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(path("k.pem")).constData(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trkctl, InitMakesAPrivateDirectoryAndIndex)
{
    const QString dir = path("plant/service");
    const Result r = trkctl({"repo", "init", s(dir)});
    ASSERT_EQ(r.rc, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    // The 07777 mask also requires the setuid, setgid and sticky bits to be clear. The nested
    // directory gets 0700 and the index 0600.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(dir + "/SrvCfg.ini").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Trkctl, InitWithoutKeyLeavesFactoryDefaultPassword)
{
    const Result r = trkctl({"repo", "init", s(path("svc/sub"))});
    ASSERT_EQ(r.rc, 0) << r.output;
    CReadINI ini(path("svc/sub/SrvCfg.ini"));
    // Seeded with "x", so the checks below see what each read wrote.
    QString p1 = "x", p2 = "x";
    ini.GetPrivateProfileString_("Password", "1", "", p1);
    ini.GetPrivateProfileString_("Password", "2", "", p2);
    EXPECT_TRUE(p1.isEmpty());
    EXPECT_TRUE(p2.isEmpty());
    // A new index lists no configurations.
    EXPECT_EQ(ini.GetPrivateProfileInt_("Common", "NumConf", -1), 0);
}

TEST_F(Trkctl, InitStoresPasswordThatDeciphersWithPublicText)
{
    ASSERT_EQ(trkctl({"key", "new", s(path("k.pem")), "--bits", "1024"}).rc, 0);
    const Result r = trkctl({"repo", "init", s(path("svc")), "--key", s(path("k.pem")), "--password", "Secret-42"});
    ASSERT_EQ(r.rc, 0) << r.output;

    CReadINI ini(path("svc/SrvCfg.ini"));
    QString stored, publicKey;
    // Password 1 holds the cipher text and Password 2 the key's public modulus.
    ini.GetPrivateProfileString_("Password", "1", "", stored);
    ini.GetPrivateProfileString_("Password", "2", "", publicKey);
    ASSERT_FALSE(stored.isEmpty());
    ASSERT_FALSE(publicKey.isEmpty());

    char *modulus = nullptr, *exponent = nullptr;
    ASSERT_EQ(RSAKeyPublicText(trktest::readFile(path("k.pem")).constData(), &modulus, &exponent), 0);
    // The stored public text equals the modulus taken from the key file.
    EXPECT_EQ(QString(modulus), publicKey);
    const QByteArray cipher = stored.toLatin1();
    int length = 0;
    // Decrypting with only the modulus and the exponent must give back the password. The three
    // buffers come from the library and are freed with RVMemFree.
    char *plain = RSADecrypt(cipher.constData(), cipher.size(), modulus, exponent, &length);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(QByteArray(plain, length), "Secret-42");
    RVMemFree(plain);
    RVMemFree(modulus);
    RVMemFree(exponent);
}

TEST_F(Trkctl, AddListsFileOnceAndKeepsPassword)
{
    ASSERT_TRUE(QDir().mkpath(path("svc")));
    // An index that lists one other configuration, with the passwords aa and bb.
    ASSERT_TRUE(WriteRepositoryIndex(path("svc/SrvCfg.ini"), {"/old/a.cfg"}, "aa", "bb"));
    ASSERT_EQ(trkctl({"config", "pack", s(write("d.ini", demoSettings())), s(path("svc/demo.cfg"))}).rc, 0);
    ASSERT_EQ(trkctl({"repo", "add", s(path("svc")), s(path("svc/demo.cfg"))}).rc, 0);
    // Adding the same file again exits 0 and reports it as already listed rather than making a
    // second entry.
    const Result again = trkctl({"repo", "add", s(path("svc")), s(path("svc/demo.cfg"))});
    EXPECT_EQ(again.rc, 0);
    EXPECT_NE(again.output.find("already lists"), std::string::npos) << again.output;

    CReadINI ini(path("svc/SrvCfg.ini"));
    // Two entries, the old path first and the added one second, with the password untouched.
    EXPECT_EQ(ini.GetPrivateProfileInt_("Common", "NumConf", 0), 2);
    QString out;
    ini.GetPrivateProfileString_("Common", "Path_1", "", out);
    EXPECT_EQ(out, "/old/a.cfg");
    ini.GetPrivateProfileString_("Common", "Path_2", "", out);
    EXPECT_EQ(out, path("svc/demo.cfg"));
    ini.GetPrivateProfileString_("Password", "1", "", out);
    EXPECT_EQ(out, "aa");
}

// Frees what a repository load put into the model.
struct ModelCleanup {
    // Runs at the end of the test, even after a failed assertion. Under g_ModelMutex it deletes
    // the objects in the global lists and empties them, so later tests in this process start from
    // empty lists.
    ~ModelCleanup()
    {
        std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
        qDeleteAll(g_ProgList);
        qDeleteAll(g_SrvList);
        qDeleteAll(g_ServiceList);
        qDeleteAll(g_GroupList);
        qDeleteAll(g_ConfigList);
        g_ProgList.clear();
        g_SrvList.clear();
        g_ServiceList.clear();
        g_GroupList.clear();
        g_ConfigList.clear();
    }
};

// The demo's steps, then the service's own repository load over the result.
TEST_F(Trkctl, DemoFlowMakesRepositoryTheServiceLoads)
{
    const QString svc = path("svc");
    // The demo's steps: a key, a repository with that key and a password, the demo packed into it,
    // then added to its index.
    ASSERT_EQ(trkctl({"key", "new", s(path("K.pem")), "--bits", "1024"}).rc, 0);
    ASSERT_EQ(trkctl({"repo", "init", s(svc), "--key", s(path("K.pem")), "--password", "X"}).rc, 0);
    ASSERT_EQ(trkctl({"config", "pack", s(write("demo.ini", demoSettings())), s(svc + "/demo.cfg")}).rc, 0);
    ASSERT_EQ(trkctl({"repo", "add", s(svc), s(svc + "/demo.cfg")}).rc, 0);

    // setenv holds for the rest of the test process. TMPDIR points at the test directory, so
    // temporary files made there stay inside it.
    setenv("TMPDIR", QFile::encodeName(m_dir.path()).constData(), 1);
    // Globals set before the load: the repository directory with a trailing slash, and this
    // computer's name, which is also the demo's node.
    g_sDirPath = svc + "/";
    g_sCompName = QHostInfo::localHostName();
    ASSERT_TRUE(CLogDebug::_setPath(svc));
    // Made before the load, so it frees the model however the test ends.
    ModelCleanup cleanup;
    RepositoryLoad();
    // The load lists the one added configuration, with the GUID written in the demo file, and one
    // node, this computer.
    EXPECT_EQ(ConfigList(), QStringList{svc + "/demo.cfg"});
    ASSERT_EQ(g_ConfigList.size(), 1);
    EXPECT_EQ(g_ConfigList[0]->GUID, "4f1d2c3b-7a65-4e2d-9c1b-0d5e6f708192");
    ASSERT_EQ(g_ServiceList.size(), 1);
    EXPECT_EQ(g_ServiceList[0]->Computer, QHostInfo::localHostName());
    // The repository was made with --key and --password, so its password is not the factory
    // default.
    EXPECT_FALSE(RepositoryHasDefaultPassword());
}

}  // namespace
