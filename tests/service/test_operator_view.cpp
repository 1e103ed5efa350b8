// What an operator sees of a real service with real demo servers, through
// trkctl status, logs and files (the JSON documents parsed here).
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "core/Repository.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"
#include "TrkctlRun.h"

namespace {

using trktest::ChildProcess;

// A service with three named demo servers ("alpha", and two "beta") writing
// a heartbeat into their logs in the service directory.
class OperatorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        // Each test process takes ten ports of its own from its pid: pid 3001 gives 3001 % 1500 =
        // 1, base 44010, and servers on 44011, 44012 and 44013.
        const int base = 44000 + (getpid() % 1500) * 10;
        set.serverPorts = {base + 1, base + 2, base + 3};
        QByteArray text = set.settings();
        // Each replace only matches a section header followed directly by a newline. If the header
        // is written any other way, no name or heartbeat is set and the name and log checks fail.
        // The 300 ms heartbeat goes to server 1 alone, whose log the follow test reads.
        text.replace("[Server_1]\n", "[Server_1]\nName=alpha\nDemoHeartbeatMs=300\n");
        text.replace("[Server_2]\n", "[Server_2]\nName=beta\n");
        // "beta" and "Beta" differ only in case, so a lookup by name that ignores case finds both.
        // The logs test relies on this for its ambiguous case.
        text.replace("[Server_3]\n", "[Server_3]\nName=Beta\n");
        QByteArray packed;
        // The packed bytes are the repository file as stored, and `stored` keeps them. The files
        // test compares the saved copy to them byte for byte.
        ASSERT_TRUE(PackConfigureData(text, &packed));
        ASSERT_TRUE(trktest::writeFile(dir.path() + "/" + set.file, packed));
        ASSERT_TRUE(WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {set.file}, "0123ABCD", "ABCDEF0123"));
        stored = packed;
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
        // On a failed start, the whole service log is printed with the assertion.
        ASSERT_TRUE(trktest::waitForText(log, "- запущен", 20000)) << trktest::readFile(log).toStdString();
    }

    void TearDown() override
    {
        svc.signal(SIGTERM);
        int st = 0;
        // Waits up to 60 s for the service to stop; unlike the other checks here, its exit status
        // is not asserted.
        svc.waitExit(60000, &st);
    }

    // trkctl status --json once every server's own status text is there
    // (the link asks every 2 s); bounded.
    QJsonObject StatusWithTexts()
    {
        // Polls every 500 ms for at most 40 s. It returns the last document parsed even if
        // incomplete, or an empty object when trkctl never succeeded, so the caller's size
        // assertion shows what was missing.
        QJsonObject status;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < until) {
            std::string out;
            if (Trkctl({"status", "127.0.0.1", "--json"}, &out) == 0) {
                status = JsonOf(out);
                // All three servers must be listed and each must carry an array under status_text.
                // A missing field is not an array, so the loop keeps polling.
                bool all = status["servers"].toArray().size() == 3;
                for (const QJsonValue &s : status["servers"].toArray())
                    all = all && s.toObject()["status_text"].isArray();
                if (all)
                    return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return status;
    }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    QByteArray stored;
    QString log;
    ChildProcess svc;
};

TEST_F(OperatorViewTest, StatusShowsNamedServersWithTheirOwnStatusTexts)
{
    const QJsonObject status = StatusWithTexts();
    const QJsonArray servers = status["servers"].toArray();
    ASSERT_EQ(servers.size(), 3) << QJsonDocument(status).toJson().toStdString();
    EXPECT_EQ(status["computer"].toString(), QHostInfo::localHostName());
    EXPECT_EQ(status["directory"].toString(), dir.path() + "/");
    EXPECT_GE(status["monitor_sessions"].toInt(), 1);
    EXPECT_GT(status["memory"].toObject()["total_kib"].toDouble(), 0);
    EXPECT_FALSE(status["disks"].toArray().isEmpty());
    const QStringList names{"alpha", "beta", "Beta"};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject s = servers[i].toObject();
        EXPECT_EQ(s["guid"].toString(), set.serverGuids[i]);
        EXPECT_EQ(s["name"].toString(), names[i]);
        EXPECT_EQ(s["group"].toString(), "Test");
        EXPECT_EQ(s["port"].toInt(), set.serverPorts[size_t(i)]);
        EXPECT_TRUE(s["running"].toBool());
        const QJsonArray text = s["status_text"].toArray();
        // Each status text has seven entries, and the fourth (index 3) is the server's own port
        // written as a number.
        ASSERT_EQ(text.size(), 7);
        EXPECT_EQ(text[3].toString(), QString::number(set.serverPorts[size_t(i)]));
    }

    std::string table;
    ASSERT_EQ(Trkctl({"status", "127.0.0.1"}, &table), 0) << table;
    EXPECT_NE(table.find("alpha"), std::string::npos) << table;
    // The GUIDs, which tell "beta" from "Beta", are in the wide table.
    ASSERT_EQ(Trkctl({"status", "127.0.0.1", "--wide"}, &table), 0) << table;
    EXPECT_NE(table.find(set.serverGuids[2].toStdString()), std::string::npos) << table;
}

TEST_F(OperatorViewTest, WatchRefreshesUntilInterrupted)
{
    const QString watched = dir.path() + "/watch.out";
    ChildProcess watch;
    // The watcher's output goes to `watched`. Each refresh writes one whole document with one
    // "servers" key, so three occurrences mean at least three refreshes, about 3 s at one-second
    // intervals.
    ASSERT_TRUE(watch.start({TRKCTL_BIN, "status", "127.0.0.1", "--watch", "1", "--json"}, {}, watched.toStdString()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (trktest::countText(watched, "\"servers\"") < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(trktest::countText(watched, "\"servers\""), 3) << trktest::readFile(watched).toStdString();
    // An interrupt must end the watch loop cleanly, with exit status 0, after a document has been
    // written in full.
    ASSERT_TRUE(watch.signal(SIGINT));
    int st = 0;
    ASSERT_TRUE(watch.waitExit(15000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Each refresh is a whole document with a time of its own.
    EXPECT_GE(trktest::countText(watched, "\"time\""), 3);
}

TEST_F(OperatorViewTest, LogsListTailAndFollowByName)
{
    const QString demoLog = QString::fromLatin1("demo_1.log");
    // Waiting for the second heartbeat makes sure the demo log exists and has lines before it is
    // listed and tailed.
    ASSERT_TRUE(trktest::waitForText(set.demoLog(1), "heartbeat 2", 20000));

    std::string out;
    // "ALPHA" in upper case still resolves to "alpha", and every log listed must belong to that
    // server.
    ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "ALPHA", "--json"}, &out), 0) << out;
    const QJsonArray logs = JsonOf(out)["logs"].toArray();
    bool listed = false;
    for (const QJsonValue &l : logs) {
        EXPECT_EQ(l.toObject()["server"].toString(), "alpha");
        listed = listed || l.toObject()["file"].toString() == demoLog;
    }
    EXPECT_TRUE(listed) << out;

    // "beta" matches both beta and Beta and fails with exit status 1 naming the ambiguity. "gamma"
    // matches none and its error names it.
    EXPECT_EQ(Trkctl({"logs", "127.0.0.1", "beta"}, &out), 1);
    EXPECT_NE(out.find("ambiguous"), std::string::npos) << out;
    EXPECT_EQ(Trkctl({"logs", "127.0.0.1", "gamma"}, &out), 1);
    EXPECT_NE(out.find("gamma"), std::string::npos) << out;

    ASSERT_EQ(Trkctl({"logs", "127.0.0.1", "alpha", demoLog.toStdString(), "--json"}, &out), 0) << out;
    const QJsonObject tail = JsonOf(out);
    EXPECT_NE(tail["text"].toString().indexOf("started id 1"), -1) << out;

    // Following: a line the demo server appends after the start shows up.
    const QString followed = dir.path() + "/follow.out";
    ChildProcess follow;
    ASSERT_TRUE(follow.start({TRKCTL_BIN, "logs", "127.0.0.1", "alpha", demoLog.toStdString(), "-f"}, {},
                             followed.toStdString()));
    // The first heartbeat in the followed output shows the follow has begun before the file is
    // sampled below.
    ASSERT_TRUE(trktest::waitForText(followed, "heartbeat", 20000));
    const QByteArray before = trktest::readFile(set.demoLog(1));
    // The + 10 skips the ten characters of "heartbeat ". A log ending in "heartbeat 17" gives last
    // = 17 and next = "heartbeat 20". That line must be appended after the sample, about three
    // beats (0.9 s) later, so it can only reach the output through following.
    const int last = before.mid(before.lastIndexOf("heartbeat ") + 10).trimmed().toInt();
    const QString next = QString("heartbeat %1\n").arg(last + 3);
    EXPECT_TRUE(trktest::waitForText(followed, next, 20000)) << trktest::readFile(followed).toStdString();
    ASSERT_TRUE(follow.signal(SIGINT));
    int st = 0;
    ASSERT_TRUE(follow.waitExit(10000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Every heartbeat once, in order: nothing read twice or lost.
    const QByteArray seen = trktest::readFile(followed);
    // The first heartbeat line only sets `previous`. Every later one must be exactly one higher,
    // so a line read twice or skipped fails the check.
    int previous = 0;
    for (const QByteArray &line : seen.split('\n')) {
        const int at = line.indexOf("heartbeat ");
        if (at < 0)
            continue;
        const int n = line.mid(at + 10).toInt();
        if (previous) {
            EXPECT_EQ(n, previous + 1) << seen.toStdString();
        }
        previous = n;
    }
}

// The service's own error text reaches the operator unchanged, with its English.
TEST_F(OperatorViewTest, UnreadableLogIsExplainedInEnglish)
{
    std::string text;
    // A log file that does not exist makes trkctl exit with status 1. The service's own Russian
    // message must reach the operator whole, English explanation included.
    EXPECT_EQ(Trkctl({"logs", "127.0.0.1", "alpha", "absent.log"}, &text), 1) << text;
    EXPECT_NE(text.find("ERROR: ошибка выполнения SrvGET_LOGDATA_T_COMMAND (the service cannot read that log file"),
              std::string::npos)
        << text;
}

TEST_F(OperatorViewTest, FilesSavesTheStoredConfigurationAndVersions)
{
    const QString out = dir.path() + "/saved";
    std::string text;
    ASSERT_EQ(Trkctl({"files", "127.0.0.1", "--out", out.toStdString(), "--json"}, &text), 0) << text;
    const QJsonObject doc = JsonOf(text);
    const QJsonArray configs = doc["configs"].toArray();
    ASSERT_EQ(configs.size(), 1);
    EXPECT_EQ(configs[0].toObject()["file"].toString(), out + "/" + set.file);
    // The saved configuration must equal, byte for byte, the packed file written in SetUp.
    EXPECT_TRUE(trktest::readFile(out + "/" + set.file) == stored);
    // There is one version entry per demo server, and versions.txt must name every server GUID.
    EXPECT_EQ(doc["versions"].toArray().size(), 3);
    const QByteArray versions = trktest::readFile(out + "/versions.txt");
    for (const QString &guid : set.serverGuids)
        EXPECT_TRUE(versions.contains(guid.toLatin1())) << versions.toStdString();
}

}  // namespace
