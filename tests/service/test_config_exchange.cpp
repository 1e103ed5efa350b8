// The configuration exchange against the running service, driven by the
// configurator tool (trkctl) and by hand-made datagrams for the malformed cases.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <sys/stat.h>

#include "TrkRvx.h"
#include "UdpTestClient.h"
#include "support/MonitorSession.h"
#include "support/TestSupport.h"
#include "udp/UdpProtocol.h"

using trktest::ChildProcess;
using trktest::UdpTestClient;

namespace {

struct ToolRun {
    int rc;
    std::string output;
};

ToolRun trkctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{TRKCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.rc = trktest::runProgram(argv, 60000, &r.output);
    return r;
}

// A settings file whose one server is a demo server on this computer.
QByteArray settingsText(const QString &file, const QString &guid = "cfg-0001")
{
    QByteArray t = "[Common]\nServiceNum=1\n";
    if (!file.isNull())
        t += "File=" + file.toUtf8() + "\n";
    t += "[System]\nGUID=" + guid.toUtf8() +
         "\nGroupNum=1\nSrvNum=1\nProgNum=0\n"
         "[Groups]\nGroup_1=G\n[Group_1]\nGUID=grp-1\n"
         "[Service_1]\nGUID=node-1\nComputer=" + QHostInfo::localHostName().toUtf8() +
         "\n[Server_1]\nGUID=srv-1\nGroup=grp-1\nComputer=node-1\nPathProg=" TRK_DEMO_SERVER_BIN
         "\nId=1\nServerPort=21101\nIP_address_1=\nIP_address_2=\nAutostart=1\n";
    return t;
}

class ConfigExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_keys.isValid());
        ASSERT_TRUE(trktest::writeFile(index(), ""));
        for (const char *k : {"k1.pem", "k2.pem"})
            ASSERT_EQ(trkctl({"key", "new", key(k)}).rc, 0);
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), m_dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000));
    }
    void TearDown() override
    {
        m_service.signal(SIGTERM);
        int st = 0;
        EXPECT_TRUE(m_service.waitExit(60000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    QString index() const { return m_dir.path() + "/SrvCfg.ini"; }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    std::string key(const char *name) const { return (m_keys.path() + "/" + name).toStdString(); }
    std::string write(const char *name, const QByteArray &text) const
    {
        const QString p = m_keys.path() + "/" + name;
        EXPECT_TRUE(trktest::writeFile(p, text));
        return p.toStdString();
    }
    void setPassword()
    {
        const ToolRun r = trkctl({"repo", "passwd", "127.0.0.1", "--key", key("k1.pem"), "--password", "secret"});
        ASSERT_EQ(r.rc, 0) << r.output;
    }
    void upload(const QByteArray &settings)
    {
        const ToolRun r = trkctl({"repo", "upload", "127.0.0.1", write("up.ini", settings), "--key", key("k1.pem")});
        ASSERT_EQ(r.rc, 0) << r.output;
    }
    QStringList serviceFiles() const { return QDir(m_dir.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir m_dir, m_keys;
    ChildProcess m_service;
};

TEST_F(ConfigExchangeTest, PasswordChangesFromFactoryDefaultThenFromTheNewPassword)
{
    ToolRun r = trkctl({"repo", "passwd", "127.0.0.1", "--key", key("k1.pem"), "--password", "secret"});
    ASSERT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("[0] Службой получен запрос на смену пароля."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[1] Пароль успешно изменен."), std::string::npos) << r.output;
    QSettings ini(index(), QSettings::IniFormat);
    EXPECT_FALSE(ini.value("Password/1").toString().isEmpty());
    EXPECT_FALSE(ini.value("Password/2").toString().isEmpty());

    r = trkctl({"repo", "passwd", "127.0.0.1", "--old-key", key("k1.pem"), "--old-password", "wrong", "--key",
                key("k2.pem"), "--password", "second"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.output.find("[4] Ошибка смены пароля. Введен не верный пароль."), std::string::npos) << r.output;

    r = trkctl({"repo", "passwd", "127.0.0.1", "--old-key", key("k1.pem"), "--old-password", "secret", "--key",
                key("k2.pem"), "--password", "second"});
    EXPECT_EQ(r.rc, 0) << r.output;
}

TEST_F(ConfigExchangeTest, WrongFactoryPasswordIsRefused)
{
    const ToolRun r = trkctl({"repo", "passwd", "127.0.0.1", "--old-password", "pelor37", "--key", key("k1.pem"),
                          "--password", "secret"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.output.find("[3] Ошибка. Пароль по умолчанию не верный."), std::string::npos) << r.output;
    EXPECT_TRUE(trktest::readFile(index()).isEmpty());
}

TEST_F(ConfigExchangeTest, InstalledConfigurationStartsItsServerAndCanBeFetchedAndDeleted)
{
    setPassword();
    upload(settingsText("plant.cfg"));
    ASSERT_TRUE(trktest::waitForText(logPath(), "Сервер", 10000));
    EXPECT_TRUE(trktest::waitForText(logPath(), "trk-demo-server 1 ", 10000));
    const QString stored = m_dir.path() + "/plant.cfg";
    ASSERT_TRUE(QFileInfo::exists(stored));
    EXPECT_TRUE(trktest::readFile(stored).startsWith("#LZ2"));

    // Fetch: the reply deciphers to the stored bytes.
    const std::string out = (m_keys.path() + "/fetched.cfg").toStdString();
    ToolRun r = trkctl({"repo", "get", "127.0.0.1", stored.toStdString(), "--key", key("k1.pem"), "--out", out});
    ASSERT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(trktest::readFile(QString::fromStdString(out)), trktest::readFile(stored));

    // A second fetch to the same file keeps it unless --force says otherwise.
    ASSERT_TRUE(trktest::writeFile(QString::fromStdString(out), "operator's edits"));
    r = trkctl({"repo", "get", "127.0.0.1", stored.toStdString(), "--key", key("k1.pem"), "--out", out});
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find("exists; not overwritten (add --force"), std::string::npos) << r.output;
    EXPECT_EQ(trktest::readFile(QString::fromStdString(out)), QByteArray("operator's edits"));
    r = trkctl({"repo", "get", "127.0.0.1", stored.toStdString(), "--key", key("k1.pem"), "--out", out, "--force"});
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(trktest::readFile(QString::fromStdString(out)), trktest::readFile(stored));

    // A file that exists but is not listed is not handed out.
    r = trkctl({"repo", "get", "127.0.0.1", index().toStdString(), "--key", key("k1.pem"), "--out", out, "--force"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.output.find("Конфигурация с таким именем, в хранилище, не найдена."), std::string::npos) << r.output;

    // Status lists it.
    r = trkctl({"repo", "status", "127.0.0.1"});
    EXPECT_NE(r.output.find("plant.cfg"), std::string::npos) << r.output;

    // Delete, spelt in another letter case: the listed file goes.
    r = trkctl({"repo", "delete", "127.0.0.1", stored.toUpper().toStdString(), "--key", key("k1.pem"), "--password",
                "secret"});
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_FALSE(QFileInfo::exists(stored));
    EXPECT_TRUE(trktest::waitForText(logPath(), "Перезапуск службы...", 5000));
    QSettings ini(index(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("Common/NumConf").toInt(), 0);
}

struct RefusedUpload {
    const char *name;
    QByteArray settings;
    const char *keyFile;
    const char *expected;
};

class RefusedUploadTest : public ConfigExchangeTest, public ::testing::WithParamInterface<RefusedUpload> {};

TEST_P(RefusedUploadTest, ChangesNothingOnDisk)
{
    setPassword();
    const QStringList before = serviceFiles();
    const QByteArray indexBefore = trktest::readFile(index());
    // --force: the tool's own check would stop most of these before the service sees them.
    const ToolRun r = trkctl({"repo", "upload", "127.0.0.1", write("bad.ini", GetParam().settings), "--key",
                          key(GetParam().keyFile), "--force"});
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().expected), std::string::npos) << r.output;
    EXPECT_EQ(serviceFiles(), before);
    EXPECT_EQ(trktest::readFile(index()), indexBefore);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(m_dir.path()).path() + "/evil.cfg"));
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, RefusedUploadTest,
    ::testing::Values(
        RefusedUpload{"WrongKey", settingsText("plant.cfg"), "k2.pem",
                      "[4] Не удалось расшифровать конфигурационный файл. Проверьте правильность пароля."},
        RefusedUpload{"NoFile", settingsText(QString()), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileEscapesFolder", settingsText("../evil.cfg"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileTooLongForItsField", settingsText(QString(40, 'f')), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"NoGuid", settingsText("plant.cfg", QString()), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        // The service's own files are never a configuration's name.
        RefusedUpload{"FileIsTheIndex", settingsText("SrvCfg.ini"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileIsTheIndexInOtherCase", settingsText("srvcfg.INI"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileIsTheLog", settingsText("TrkService.log"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileIsABackup", settingsText("plant.cfg_old_20260101_120000.cfg"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileIsHidden", settingsText(".plant.cfg"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."},
        RefusedUpload{"FileIsATemporaryName", settingsText("x.trk-tmp-cfg-Ab12Cd.ini"), "k1.pem",
                      "[4] В конфигурации отсутствует обязательное поле: \"File\"."}),
    [](const ::testing::TestParamInfo<RefusedUpload> &i) { return std::string(i.param.name); });

// Uploads that trkctl's check rejects: nothing reaches the service unless
// --force says so.
struct CheckedUpload {
    const char *name;
    QByteArray settings;
    const char *report;
};

// A file the loader takes (it exists) that cannot be started.
QByteArray withStartProgram(const QByteArray &path)
{
    QByteArray t = settingsText("plant.cfg");
    t.replace("PathProg=" TRK_DEMO_SERVER_BIN, "PathProg=" + path);
    return t;
}

class CheckedUploadTest : public ConfigExchangeTest, public ::testing::WithParamInterface<CheckedUpload> {
protected:
    QByteArray settings()
    {
        QByteArray t = GetParam().settings;
        t.replace("@TEXT_FILE@", QFile::encodeName(m_keys.path() + "/notes.txt"));
        return t;
    }
    void SetUp() override
    {
        ConfigExchangeTest::SetUp();
        QFile notes(m_keys.path() + "/notes.txt");
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("plain text, marked executable\n");
        notes.close();
        ASSERT_TRUE(notes.setPermissions(notes.permissions() | QFileDevice::ExeOwner));
    }
};

TEST_P(CheckedUploadTest, IsNotSentAndChangesNothing)
{
    setPassword();
    const QStringList before = serviceFiles();
    const QByteArray indexBefore = trktest::readFile(index());
    const ToolRun r = trkctl({"repo", "upload", "127.0.0.1", write("checked.ini", settings()), "--key", key("k1.pem")});
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().report), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Result: ERRORS"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not uploaded"), std::string::npos) << r.output;
    // The service answered nothing because it was asked nothing.
    EXPECT_EQ(r.output.find("[0]"), std::string::npos) << r.output;
    EXPECT_EQ(serviceFiles(), before);
    EXPECT_EQ(trktest::readFile(index()), indexBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, CheckedUploadTest,
    ::testing::Values(
        CheckedUpload{"NoFile", settingsText(QString()), "no \"File\" in [Common]"},
        CheckedUpload{"FileEscapesFolder", settingsText("../evil.cfg"), "File=../evil.cfg: the service refuses it"},
        CheckedUpload{"FileIsTheIndex", settingsText("SrvCfg.ini"), "File=SrvCfg.ini: the service refuses it"},
        CheckedUpload{"MalformedGuid", settingsText("plant.cfg", "cfg|0001"), "[System] GUID=cfg|0001 is malformed"},
        CheckedUpload{"StartProgramMissing", withStartProgram("/nonexistent/server"), "refused by the loader"},
        CheckedUpload{"StartProgramNotAnImage", withStartProgram("@TEXT_FILE@"),
                      "cannot be started here: neither an ELF program nor a \"#!\" script"}),
    [](const ::testing::TestParamInfo<CheckedUpload> &i) { return std::string(i.param.name); });

TEST_F(ConfigExchangeTest, ForcedUploadInstallsWhatTheCheckRejects)
{
    setPassword();
    // A start program that is not executable: the service takes the file.
    const QString notes = m_keys.path() + "/notes.txt";
    ASSERT_TRUE(trktest::writeFile(notes, "not a program\n"));
    const std::string file = write("forced.ini", withStartProgram(QFile::encodeName(notes)));
    ToolRun r = trkctl({"repo", "upload", "127.0.0.1", file, "--key", key("k1.pem")});
    ASSERT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find("not executable"), std::string::npos) << r.output;
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/plant.cfg"));

    r = trkctl({"repo", "upload", "127.0.0.1", file, "--key", key("k1.pem"), "--force"});
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("--force"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[1] Конфигурация plant.cfg успешно сохранена."), std::string::npos) << r.output;
    EXPECT_TRUE(trktest::readFile(m_dir.path() + "/plant.cfg").startsWith("#LZ2"));
    QSettings ini(index(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("Common/NumConf").toInt(), 1);
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The stored password and the configurations are for the service's account
// alone; the log may be read by its group.
TEST_F(ConfigExchangeTest, StoredFilesAreNotForOthers)
{
    setPassword();
    upload(settingsText("plant.cfg"));
    upload(settingsText("plant.cfg"));   // the second keeps a backup of the first
    const QStringList backups = QDir(m_dir.path()).entryList({"plant.cfg_old_*"}, QDir::Files);
    ASSERT_EQ(backups.size(), 1) << serviceFiles().join(' ').toStdString();
    EXPECT_EQ(modeOf(m_dir.path() + "/plant.cfg"), 0600u);
    EXPECT_EQ(modeOf(m_dir.path() + "/" + backups[0]), 0600u);
    EXPECT_EQ(modeOf(index()), 0600u);
    EXPECT_EQ(modeOf(logPath()), 0640u);
}

TEST_F(ConfigExchangeTest, CleanUploadPrintsOnlyTheCheckResult)
{
    setPassword();
    const ToolRun r = trkctl({"repo", "upload", "127.0.0.1", write("ok.ini", settingsText("plant.cfg")), "--key",
                              key("k1.pem")});
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("Result: OK: this computer runs 1 server(s)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Groups ("), std::string::npos) << r.output;
}

// Hand-made requests: the private key's texts, as a configurator makes them.
struct KeyTexts {
    QByteArray pem, modulus, exponent;
    QByteArray encipher(const QByteArray &plain) const
    {
        int n = 0;
        char *c = RSAPrivEncrypt(pem.constData(), plain.constData(), plain.size(), &n);
        QByteArray out(c, n);
        RVMemFree(c);
        return out;
    }
};

KeyTexts loadKey(const std::string &file)
{
    KeyTexts k;
    k.pem = trktest::readFile(QString::fromStdString(file));
    char *m = nullptr, *e = nullptr;
    RSAKeyPublicText(k.pem.constData(), &m, &e);
    k.modulus = m;
    k.exponent = e;
    RVMemFree(m);
    RVMemFree(e);
    return k;
}

// For a few seconds after an upload the service disconnects every Monitor
// session and answers GET_STATUS with nothing: trkctl status asks again
// until the sessions are back, and says so once. A port where nothing
// listens is not waited for.
TEST_F(ConfigExchangeTest, StatusRightAfterAnUploadWaitsForTheSessions)
{
    setPassword();
    upload(settingsText("plant.cfg"));
    const bool disconnecting = trktest::waitFor(
        [] {
            trktest::MonitorSession session;
            QByteArray data("not asked");
            return session.open(9991, 10000) && session.call("GET_STATUS", std::string(), nullptr, &data, false) == 0 &&
                   data.isEmpty();
        },
        20000);
    ASSERT_TRUE(disconnecting) << trktest::readFile(logPath()).toStdString();
    const ToolRun r = trkctl({"status", "127.0.0.1"});
    EXPECT_EQ(r.rc, 0) << r.output;
    const std::string told = "the service is reconnecting its Monitor sessions";
    const size_t first = r.output.find(told);
    EXPECT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(told, first + 1), std::string::npos) << "said once\n" << r.output;
    EXPECT_NE(r.output.find("\nNAME "), std::string::npos) << r.output;

    const ToolRun none = trkctl({"status", "127.0.0.1", "--port", "9"});
    EXPECT_EQ(none.rc, 1) << none.output;
    EXPECT_EQ(none.output.find("reconnecting"), std::string::npos) << none.output;
}

TEST_F(ConfigExchangeTest, DeleteIsFollowedByTheDisconnectNotice)
{
    setPassword();
    upload(settingsText("plant.cfg"));
    // Port 1454 is taken here only after trkctl has let it go.
    UdpTestClient client;
    ASSERT_TRUE(client.ok());
    const KeyTexts k = loadKey(key("k1.pem"));
    const QString stored = m_dir.path() + "/plant.cfg";
    client.sendText(QStringList{"RVXUDP", "DELETE_CONFIG", stored, k.exponent, k.encipher("secret")}.join('|'));
    // The install's own notice may still be on its way: the delete's notice is
    // the one after its final reply.
    QStringList replies;
    bool deleted = false;
    for (int i = 0; i < 8; ++i) {
        const QString r = client.receiveText(10000);
        if (r.isNull())
            break;
        replies << r;
        if (deleted && r.startsWith("RVXUDP~|~DISCONNECT~|~"))
            break;
        deleted = deleted || r.contains("успешно удалена.");
    }
    ASSERT_GE(replies.size(), 3) << replies.join("\n").toStdString();
    EXPECT_TRUE(replies.last().startsWith("RVXUDP~|~DISCONNECT~|~")) << replies.join("\n").toStdString();
    EXPECT_TRUE(replies[replies.size() - 2].contains("успешно удалена.~|~1"));
}

TEST_F(ConfigExchangeTest, MalformedNewConfigIsRefusedBeforeAnythingIsRead)
{
    const QString tasks = QString("/proc/%1/task").arg(m_service.pid());
    const auto threads = [&] { return QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const int idleThreads = threads();
    setPassword();
    UdpTestClient client;
    ASSERT_TRUE(client.ok());
    const struct {
        const char *name;
        QByteArray datagram;
    } cases[] = {
        {"NoProof", QByteArray(udp::kNewConfigMark) + "|5|abcde" + '\0'},
        {"LengthZero", QByteArray(udp::kNewConfigMark) + "AB|0|" + '\0'},
        {"LengthLongerThanData", QByteArray(udp::kNewConfigMark) + "AB|99999999|abc" + '\0'},
        {"LengthShorterThanData", QByteArray(udp::kNewConfigMark) + "AB|2|abcdef" + '\0'},
        {"NoLength", QByteArray(udp::kNewConfigMark) + "AB" + '\0'},
    };
    // The handler thread sends its final reply a moment before it ends and
    // frees the one NEW_CONFIG slot; the next case waits for that, or it
    // would be refused as busy.
    for (const auto &c : cases) {
        client.drain();
        client.sendRaw(c.datagram);
        const QStringList replies = client.receiveUntilFinal(10000);
        ASSERT_FALSE(replies.isEmpty()) << c.name;
        EXPECT_TRUE(replies.last().contains("Не совпадение кол-ва аргументов при получении новой конфигурации.~|~3"))
            << c.name << ": " << replies.join("\n").toStdString();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (threads() > idleThreads && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_LE(threads(), idleThreads) << c.name << ": the handler thread did not end";
    }
}

}  // namespace
