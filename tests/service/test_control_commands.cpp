// Control commands of a Monitor session against the real service: servers
// and programs of a demo configuration are stopped, started and restarted
// with the complex's or the group's password, and a user is disconnected
// through the server's link.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "TrkRvx.h"
#include "core/Repository.h"
#include "support/ComplexKey.h"
#include "support/MonitorSession.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

using trktest::kMonitorPort;
using trktest::kReplyMs;
using trktest::kWaitMs;

using Key = trktest::ComplexKey;

std::set<int> pidsMentioning(const QString &text) { return trktest::livePidsMentioning(text); }

bool waitCount(const QString &path, const QString &text, int count, int timeoutMs = kWaitMs)
{
    for (int waited = 0; trktest::countText(path, text) < count; waited += 50) {
        if (waited >= timeoutMs)
            return false;
        usleep(50000);
    }
    return true;
}

class ControlCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        if (RVSockIsActive() == RVX_ERR_INACTIVE) {
            ASSERT_EQ(RVSockInit(4), 0);
        }
        ASSERT_TRUE(complexKey.make());
        ASSERT_TRUE(groupKey.make());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        const int base = 43000 + (getpid() % 2000) * 10;
        set.serverPorts = {base + 1};
        set.serverNames = QStringList{"srv-1"};
        set.programs = 1;
        set.complexParam1 = QByteArray::fromStdString(complexKey.encipher("Complex-Secret"));
        set.complexParam2 = QByteArray::fromStdString(complexKey.modulus);
        set.groupParam1 = QByteArray::fromStdString(groupKey.encipher("group-secret"));
        set.groupParam2 = QByteArray::fromStdString(groupKey.modulus);
        ASSERT_TRUE(set.writeRepository());
        // The repository password "repo-secret" with the complex's key, so
        // that a test can delete the configuration.
        ASSERT_TRUE(WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {set.file},
                                         QString::fromStdString(complexKey.encipher("repo-secret")),
                                         QString::fromStdString(complexKey.modulus)));
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}, ServiceEnv()));
        ASSERT_TRUE(waitCount(log, "Подключились к серверу, адрес (IP1): 127.0.0.1", 1)) << Log();
        ASSERT_TRUE(waitCount(log, "запущена от имени СЛУЖБЫ.", 1)) << Log();
        ASSERT_TRUE(monitor.open(kMonitorPort, kReplyMs));
    }
    void TearDown() override
    {
        // An orderly stop, so that no demo child outlives a failed test.
        int st = 0;
        if (svc.signal(SIGTERM))
            svc.waitExit(kWaitMs * 2, &st);
    }

    // The pid of the first server's child as the supervisor's status gives
    // it, and its status text; 0 and empty when it has none.
    int ServerPid(QString *statusText = nullptr)
    {
        QByteArray data;
        if (monitor.call("TRKSVC_STATUS", std::string(), nullptr, &data, false) != 0)
            return 0;
        for (const QJsonValue &v : QJsonDocument::fromJson(data).object().value("children").toArray()) {
            const QJsonObject c = v.toObject();
            if (c.value("guid").toString() != set.serverGuids.at(0))
                continue;
            if (statusText)
                *statusText = c.value("statusText").toString();
            return c.value("pid").toInt();
        }
        return 0;
    }

    // Whether the link is up to a child other than `oldPid`: the server's own
    // status text, which names its pid, came through it. (The log's order
    // does not tell: a link left from before a stop may connect to the new
    // child before its start is announced.)
    bool LinkedToANewChild(int oldPid)
    {
        return trktest::waitFor(
            [&]() {
                QString text;
                const int pid = ServerPid(&text);
                return pid > 0 && pid != oldPid &&
                       text.split(QRegularExpression("[| ]")).contains(QString::number(pid));
            },
            kWaitMs);
    }

    // The server's child: its command line is "demo Id dir/file".
    std::set<int> ServerPids() const { return pidsMentioning("trk-demo-server 1 " + set.dir); }

    // Environment of the service, inherited by its demo children.
    virtual std::vector<std::string> ServiceEnv() const { return {}; }

    std::string Log() const { return trktest::readFile(log).toStdString(); }

    // Sends the command; its _Code, or INT32_MIN without an answer.
    int Command(const std::string &name, const std::string &data, std::string *text = nullptr)
    {
        return monitor.call(name, data, text);
    }

    std::string Args(const Key &key, const std::string &plain, const QString &target) const
    {
        return key.encipher(plain) + "|" + key.exponent + "|" + target.toStdString();
    }

    // trkctl as the operator runs it; `withGood` adds the complex's key and
    // a file with its password.
    int Trkctl(std::vector<std::string> args, std::string *out, bool withGood = false)
    {
        const QString key = dir.path() + "/complex.pem", good = dir.path() + "/good.pw";
        EXPECT_TRUE(QFile::exists(key) || trktest::writeFile(key, QByteArray::fromStdString(complexKey.pem)));
        EXPECT_TRUE(QFile::exists(good) || trktest::writeFile(good, "complex-secret\n"));
        if (withGood)
            args.insert(args.end(), {"--key", key.toStdString(), "--password-file", good.toStdString()});
        args.insert(args.begin(), TRKCTL_BIN);
        return trktest::runProgram(args, 120000, out);
    }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    Key complexKey, groupKey;
    QString log;
    ChildProcess svc;
    trktest::MonitorSession monitor;
};

TEST_F(ControlCommandsTest, ServerStopStartRestartWithComplexPassword)
{
    const QString guid = set.serverGuids.at(0);
    const std::set<int> first = ServerPids();
    ASSERT_EQ(first.size(), 1u);

    // Another letter case of the GUID finds the same server.
    ASSERT_EQ(Command("STOP_SERVER", Args(complexKey, "complex-SECRET", guid.toUpper())), 0);
    ASSERT_TRUE(waitCount(log, "остановлен штатно.", 1)) << Log();
    EXPECT_EQ(trktest::countText(log, "Введен пароль для комплекса (без проверки пароля группы)"), 1);
    EXPECT_TRUE(ServerPids().empty());

    ASSERT_EQ(Command("START_SERVER", Args(complexKey, "Complex-Secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "запущен с параметрами:", 2)) << Log();
    const std::set<int> second = ServerPids();
    ASSERT_EQ(second.size(), 1u);

    // A second start of a running server is refused with one line.
    ASSERT_EQ(Command("START_SERVER", Args(complexKey, "Complex-Secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "Этот сервер уже был запущен...", 1)) << Log();

    ASSERT_EQ(Command("RESTART_SERVER", Args(complexKey, "Complex-Secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "запущен с параметрами:", 3)) << Log();
    EXPECT_EQ(trktest::countText(log, "остановлен штатно."), 2);
    const std::set<int> third = ServerPids();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_NE(*third.begin(), *second.begin());
    EXPECT_EQ(trktest::countText(log, "Этот сервер уже был запущен..."), 1);
}

TEST_F(ControlCommandsTest, GroupPasswordStopsAndWrongPasswordChangesNothing)
{
    const QString guid = set.serverGuids.at(0);
    const std::set<int> before = ServerPids();
    ASSERT_EQ(before.size(), 1u);

    // The group's password deciphered with the complex's key part, and the
    // complex's stored text itself under the wrong key, are both refused.
    ASSERT_EQ(Command("STOP_SERVER", Args(complexKey, "group-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "Указан не верный пароль для остановки сервера: ", 1)) << Log();
    ASSERT_EQ(Command("RESTART_SERVER", Args(groupKey, "Complex-Secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "Указан не верный пароль для перезапуска сервера: ", 1)) << Log();
    EXPECT_EQ(trktest::countText(log, "Указан не верный пароль"), 4);   // two checks, two command lines
    EXPECT_EQ(ServerPids(), before);
    EXPECT_EQ(trktest::countText(log, "остановлен штатно."), 0);

    ASSERT_EQ(Command("STOP_SERVER", Args(groupKey, "GROUP-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "остановлен штатно.", 1)) << Log();
    EXPECT_EQ(trktest::countText(log, "Введен пароль для группы"), 1);
    EXPECT_TRUE(ServerPids().empty());
    // The arrival lines of stops and restarts put the GUID, a Qt text item,
    // between its brackets.
    EXPECT_EQ(trktest::countText(log, "Пришла команда на остановку сервера: [ " + guid + "     ] адрес отправителя: "), 2)
        << Log();
    EXPECT_EQ(trktest::countText(log, "Пришла команда на перезапуск сервера: [ " + guid + "     ] адрес отправителя: "), 1)
        << Log();
}

TEST_F(ControlCommandsTest, ProgramStopStartRestart)
{
    const QString guid = set.programGuids.at(0);
    const QString demo = set.demoLog(11);
    ASSERT_EQ(pidsMentioning(set.programEvents.at(0)).size(), 1u);

    ASSERT_EQ(Command("STOP_SRVPROG", Args(groupKey, "group-secret", guid.toUpper())), 0);
    ASSERT_TRUE(waitCount(log, "остановлена через событие останова.", 1)) << Log();
    EXPECT_TRUE(pidsMentioning(set.programEvents.at(0)).empty());

    ASSERT_EQ(Command("START_SRVPROG", Args(groupKey, "group-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "запущена от имени СЛУЖБЫ.", 2)) << Log();
    const std::set<int> second = pidsMentioning(set.programEvents.at(0));
    ASSERT_EQ(second.size(), 1u);

    ASSERT_EQ(Command("START_SRVPROG", Args(groupKey, "group-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "Серверная программа уже запущена: ", 1)) << Log();

    ASSERT_EQ(Command("RESTART_SRVPROG", Args(complexKey, "complex-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "запущена от имени СЛУЖБЫ.", 3)) << Log();
    EXPECT_EQ(trktest::countText(log, "остановлена через событие останова."), 2);
    const std::set<int> third = pidsMentioning(set.programEvents.at(0));
    ASSERT_EQ(third.size(), 1u);
    EXPECT_NE(*third.begin(), *second.begin());

    ASSERT_EQ(Command("STOP_SRVPROG", Args(groupKey, "wrong", guid)), 0);
    ASSERT_TRUE(waitCount(log, "Указан не верный пароль для остановки программы: ", 1)) << Log();
    EXPECT_EQ(pidsMentioning(set.programEvents.at(0)), third);
}

TEST_F(ControlCommandsTest, DisconnectUserGoesThroughTheServersLink)
{
    const QString guid = set.serverGuids.at(0);
    ASSERT_EQ(Command("DISCONNECT_USER", Args(complexKey, "complex-secret", "255|" + guid)), 0) << Log();
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "disconnect user 255", kWaitMs))
        << trktest::readFile(set.demoLog(1)).toStdString();
    EXPECT_EQ(trktest::countText(log, "Пришла команда на отключение пользователя: 0x      ff"), 1) << Log();

    std::string text;
    EXPECT_EQ(Command("DISCONNECT_USER", Args(complexKey, "nope", "255|" + guid), &text), -1);
    EXPECT_EQ(text, "Ошибка отключения пользователя");

    // Without a link nothing reaches the server: a failure, not a success.
    ASSERT_EQ(Command("STOP_SERVER", Args(complexKey, "complex-secret", guid)), 0);
    ASSERT_TRUE(waitCount(log, "остановлен штатно.", 1)) << Log();
    EXPECT_EQ(Command("DISCONNECT_USER", Args(complexKey, "complex-secret", "7|" + guid), &text), -1);
    EXPECT_EQ(text, "Ошибка отключения пользователя");
    EXPECT_EQ(trktest::countText(log, "m_pSes=0, SrvDISCONNECT_USER_COMMAND"), 1);
    EXPECT_EQ(trktest::countText(set.demoLog(1), "disconnect user"), 1);
}

// trkctl as the operator runs it, against the same service.
TEST_F(ControlCommandsTest, TrkctlStopsStartsRestartsAndDisconnects)
{
    const QString guid = set.serverGuids.at(0);
    const std::string keyFile = (dir.path() + "/complex.pem").toStdString();
    const std::string bad = (dir.path() + "/bad.pw").toStdString();
    ASSERT_TRUE(trktest::writeFile(QString::fromStdString(bad), "not-it\n"));
    const std::string host = "127.0.0.1";

    std::string out;
    ASSERT_EQ(Trkctl({"server", "stop", host, guid.toStdString()}, &out, true), 0) << out;
    ASSERT_TRUE(waitCount(log, "остановлен штатно.", 1)) << Log();
    EXPECT_TRUE(ServerPids().empty());

    // By name, letter case ignored, as the operator sees it in trkctl status.
    ASSERT_EQ(Trkctl({"server", "start", host, "SRV-1"}, &out, true), 0) << out;
    ASSERT_TRUE(waitCount(log, "запущен с параметрами:", 2)) << Log();
    EXPECT_EQ(Trkctl({"server", "start", host, "no-such-server"}, &out, true), 1) << out;
    EXPECT_NE(out.find("no server or program is named \"no-such-server\""), std::string::npos) << out;

    const int beforeRestart = ServerPid();
    ASSERT_EQ(Trkctl({"server", "restart", host, guid.toStdString(), "--no-wait"}, &out, true), 0) << out;
    EXPECT_NE(out.find("RESTART_SERVER sent"), std::string::npos) << out;
    ASSERT_TRUE(waitCount(log, "запущен с параметрами:", 3)) << Log();
    ASSERT_TRUE(LinkedToANewChild(beforeRestart)) << Log();

    // A wrong password: the session answers 0 before the check; trkctl reads
    // the service's verdict of its command and ends with it, long before its
    // 60 s wait for an effect.
    const std::set<int> before = ServerPids();
    const auto asked = std::chrono::steady_clock::now();
    int rc = Trkctl({"server", "stop", host, guid.toStdString(), "--key", keyFile, "--password-file", bad}, &out);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("refused: wrong password"), std::string::npos) << out;
    EXPECT_LT(tookMs, 20000) << "ended by the verdict, not by the wait";
    ASSERT_TRUE(waitCount(log, "Указан не верный пароль для остановки сервера: ", 1)) << Log();
    EXPECT_EQ(ServerPids(), before);

    // The same as one JSON document.
    rc = Trkctl({"server", "stop", host, guid.toStdString(), "--key", keyFile, "--password-file", bad, "--json"}, &out);
    EXPECT_EQ(rc, 1) << out;
    // The document on standard output; warnings (the password file's mode) go before it.
    auto document = [](const std::string &text) {
        const size_t brace = text.find('{');
        return QJsonDocument::fromJson(QByteArray::fromStdString(brace == std::string::npos ? "" : text.substr(brace)))
            .object();
    };
    const QJsonObject verdict = document(out);
    EXPECT_EQ(verdict.value("verdict").toString(), "wrong-password") << out;
    EXPECT_EQ(verdict.value("state").toString(), "running") << out;
    EXPECT_FALSE(verdict.value("ok").toBool(true)) << out;

    // A good one with --json: done, and the server is down.
    rc = Trkctl({"server", "stop", host, guid.toStdString(), "--json"}, &out, true);
    EXPECT_EQ(rc, 0) << out;
    const QJsonObject done = document(out);
    EXPECT_EQ(done.value("verdict").toString(), "done") << out;
    EXPECT_EQ(done.value("state").toString(), "stopped") << out;
    EXPECT_TRUE(ServerPids().empty());
    ASSERT_EQ(Trkctl({"server", "start", host, guid.toStdString()}, &out, true), 0) << out;
    EXPECT_NE(out.find(": running"), std::string::npos) << out;
    ASSERT_TRUE(LinkedToANewChild(0)) << Log();

    ASSERT_EQ(Trkctl({"user", "disconnect", host, guid.toStdString(), "255"}, &out, true), 0) << out;
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "disconnect user 255", kWaitMs));
    EXPECT_EQ(Trkctl({"user", "disconnect", host, guid.toStdString(), "255", "--key", keyFile, "--password-file", bad}, &out), 1);
    EXPECT_NE(out.find("Ошибка отключения пользователя"), std::string::npos) << out;
}

// Results name the target as the operator typed it, with its GUID; a stop
// of a stopped server and a start of a running one have nothing to do and
// exit 0 without sending anything; a server named to a program command (or
// the other way round) is refused with the command that fits.
TEST_F(ControlCommandsTest, TrkctlNamesTargetsAsTypedAndTellsWhatIsAlreadyDone)
{
    const std::string host = "127.0.0.1";
    const std::string server = set.serverGuids.at(0).toStdString();
    const std::string program = set.programGuids.at(0).toStdString();
    const QString stopArrivals = "Пришла команда на остановку сервера";
    struct Step {
        std::vector<std::string> line;
        bool password;           // the complex's password given (else its key only)
        int rc;
        std::string says;
        int stopArrivals;        // stop commands the service has had after it
    };
    const std::vector<Step> steps = {
        // Told from the names alone, before any password is asked for.
        {{"program", "start", host, "SRV-1"}, false, 1,
         "SRV-1 is a server, not a program; use: trkctl server start 127.0.0.1 SRV-1", 0},
        {{"server", "restart", host, "trk-demo-server"}, false, 1,
         "trk-demo-server is a program, not a server; use: trkctl program restart 127.0.0.1 trk-demo-server", 0},
        {{"user", "disconnect", host, "trk-demo-server", "7"}, false, 1, "trk-demo-server is a program, not a server", 0},
        // A GUID is told from the service's own list of its children.
        {{"program", "stop", host, server}, true, 1, server + " is a server, not a program; use: trkctl server stop", 0},
        {{"server", "stop", host, program}, true, 1, program + " is a program, not a server; use: trkctl program stop", 0},
        {{"server", "stop", host, "Srv-1"}, true, 0, "server Srv-1 (" + server + "): stopped", 1},
        {{"server", "stop", host, "srv-1"}, true, 0, "server srv-1 (" + server + "): already stopped; nothing sent", 1},
        {{"server", "start", host, server}, true, 0, "server srv-1 (" + server + "): running", 1},
        {{"server", "start", host, "SRV-1"}, true, 0, "server SRV-1 (" + server + "): already running; nothing sent", 1},
        {{"program", "start", host, program}, true, 0,
         "program trk-demo-server (" + program + "): already running; nothing sent", 1},
    };
    for (const Step &step : steps) {
        std::vector<std::string> line = step.line;
        if (!step.password)
            line.insert(line.end(), {"--key", (dir.path() + "/complex.pem").toStdString()});
        std::string out;
        EXPECT_EQ(Trkctl(line, &out, step.password), step.rc) << step.says << "\n" << out;
        EXPECT_NE(out.find(step.says), std::string::npos) << out;
        EXPECT_EQ(trktest::countText(log, stopArrivals), step.stopArrivals) << step.says << "\n" << Log();
    }

    // With --json: the name as typed beside the GUID, and a stop with
    // nothing to do is a success.
    std::string out;
    ASSERT_EQ(Trkctl({"server", "stop", host, "srv-1"}, &out, true), 0) << out;
    ASSERT_EQ(Trkctl({"server", "stop", host, "SRV-1", "--json"}, &out, true), 0) << out;
    const QJsonObject j = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(out.find('{')))).object();
    EXPECT_EQ(j.value("name").toString(), "SRV-1") << out;
    EXPECT_EQ(j.value("target").toString().toStdString(), server) << out;
    EXPECT_TRUE(j.value("ok").toBool()) << out;
    EXPECT_EQ(j.value("state").toString(), "stopped") << out;
    EXPECT_EQ(trktest::countText(log, stopArrivals), 2) << Log();
}

// Demo children that linger after their stop message, so that a stop takes
// a while.
class SlowStopTest : public ControlCommandsTest {
protected:
    std::vector<std::string> ServiceEnv() const override { return {"TRK_DEMO_STOP_DELAY_MS=4000"}; }
};

// A restart whose stop part is still running when the service is told to
// stop: the stop finishes, the start is refused, and no child outlives the
// service.
TEST_F(SlowStopTest, RestartDuringShutdownStartsNothing)
{
    const QString guid = set.serverGuids.at(0);
    ASSERT_EQ(Command("RESTART_SERVER", Args(complexKey, "complex-secret", guid)), 0);
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "stop message", kWaitMs)) << Log();
    ASSERT_TRUE(svc.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(svc.waitExit(kWaitMs * 3, &st)) << Log();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(trktest::countText(log, "отменён: служба останавливается."), 1) << Log();
    EXPECT_EQ(trktest::countText(log, "запущен с параметрами:"), 1) << Log();
    EXPECT_TRUE(ServerPids().empty());
    EXPECT_TRUE(pidsMentioning(set.programEvents.at(0)).empty());
}

// The configuration is deleted while a restart is in its stop half: the
// start half must not start a server of a configuration that is gone.
TEST_F(SlowStopTest, RestartRacingADeleteStartsNothingOfTheDeletedConfiguration)
{
    const QString guid = set.serverGuids.at(0);
    const std::string keyFile = (dir.path() + "/complex.pem").toStdString();
    ASSERT_TRUE(trktest::writeFile(QString::fromStdString(keyFile), QByteArray::fromStdString(complexKey.pem)));
    ASSERT_EQ(Command("RESTART_SERVER", Args(complexKey, "complex-secret", guid)), 0);
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "stop message", kWaitMs)) << Log();

    std::string out;
    ASSERT_EQ(trktest::runProgram({TRKCTL_BIN, "repo", "delete", "127.0.0.1", (set.dir + "/" + set.file).toStdString(),
                                   "--key", keyFile, "--password", "repo-secret"},
                                  120000, &out),
              0)
        << out;
    ASSERT_TRUE(waitCount(log, "Перезапуск службы...", 1)) << Log();
    ASSERT_TRUE(waitCount(log, "отменён: сервер удалён из конфигурации.", 1)) << Log();
    EXPECT_EQ(trktest::countText(log, "запущен с параметрами:"), 1) << Log();
    EXPECT_EQ(trktest::countText(set.demoLog(1), "started id"), 1);
    EXPECT_TRUE(ServerPids().empty());
    EXPECT_EQ(trktest::countText(log, "Неожиданное исключение"), 0) << Log();
}

// The configuration is deleted while a stop command is still waiting for its
// server: the removal waits for the command before it frees the server.
TEST_F(SlowStopTest, ConfigurationDeletedDuringAStopIsFreedAfterIt)
{
    const QString guid = set.serverGuids.at(0);
    const std::string keyFile = (dir.path() + "/complex.pem").toStdString();
    ASSERT_TRUE(trktest::writeFile(QString::fromStdString(keyFile), QByteArray::fromStdString(complexKey.pem)));
    ASSERT_EQ(Command("STOP_SERVER", Args(complexKey, "complex-secret", guid)), 0);
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "stop message", kWaitMs)) << Log();

    std::string out;
    ASSERT_EQ(trktest::runProgram({TRKCTL_BIN, "repo", "delete", "127.0.0.1", (set.dir + "/" + set.file).toStdString(),
                                   "--key", keyFile, "--password", "repo-secret"},
                                  120000, &out),
              0)
        << out;
    ASSERT_TRUE(waitCount(log, "Перезапуск службы...", 1)) << Log();
    ASSERT_TRUE(waitCount(log, "остановлен штатно.", 1)) << Log();
    ASSERT_TRUE(waitCount(log, "остановлена через событие останова.", 1)) << Log();
    EXPECT_TRUE(svc.running());
    EXPECT_EQ(trktest::countText(log, "не освобождён"), 0) << Log();
    EXPECT_EQ(trktest::countText(log, "Неожиданное исключение"), 0) << Log();
    EXPECT_TRUE(ServerPids().empty());
    EXPECT_TRUE(pidsMentioning(set.programEvents.at(0)).empty());
    // The service still answers its Monitor clients.
    std::string text;
    EXPECT_EQ(Command("STOP_SERVER", "", &text), -2);
}

}  // namespace
