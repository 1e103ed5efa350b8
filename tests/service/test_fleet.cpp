// trkctl status --all over a fleet made of namespaces on this machine
// (scripts/demo-fleet): three computers with their services and demo
// servers, an address that answers nothing, and computers whose Monitor
// sessions hang. Every computer that answers is listed with its servers; the
// silent and the hung ones are listed as such and cost only their own
// time-out; the exit status and the counts say that some are missing.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <sched.h>
#include <unistd.h>

#include "FleetDiscovery.h"
#include "support/TestSupport.h"

namespace {

constexpr int kFleetMs = 300000;   // namespaces, services and demo servers on a loaded machine
constexpr int kWaitS = 3;          // the discovery window the script asks for
constexpr int kTimeoutS = 8;       // each Monitor request's bound
constexpr int kHung = 3;

struct FleetRun {
    int rc = -1;
    std::string out;
    QJsonObject doc;
    int statusExit = -1;
    int tookMs = -1;
};

// Runs the fleet once in --check mode with `env` and reads what it printed.
void runFleet(const std::vector<std::string> &env, FleetRun *run)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    std::vector<std::string> all = env;
    all.push_back("FLEET_WORK=" + work.path().toStdString());
    // The script's namespaces end with it, also when the bound kills it.
    run->rc = trktest::runProgram({TRK_SOURCE_DIR "/scripts/demo-fleet", TRK_BUILD_DIR, "--check"}, kFleetMs,
                                  &run->out, all);
    ASSERT_EQ(run->rc, 0) << run->out;
    const size_t start = run->out.find("{\n");
    const size_t end = run->out.find("\n}\n", start);
    ASSERT_NE(start, std::string::npos) << run->out;
    ASSERT_NE(end, std::string::npos) << run->out;
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(run->out.substr(start, end + 3 - start)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run->out;
    run->doc = doc.object();
    const QString text = QString::fromStdString(run->out);
    const auto exitMatch = QRegularExpression("status --all exit status: (\\d+)").match(text);
    const auto tookMatch = QRegularExpression("status --all took: (\\d+) ms").match(text);
    ASSERT_TRUE(exitMatch.hasMatch() && tookMatch.hasMatch()) << run->out;
    run->statusExit = exitMatch.captured(1).toInt();
    run->tookMs = tookMatch.captured(1).toInt();
}

void expectComputersListed(const QJsonArray &computers, const std::string &out)
{
    for (int i = 0; i < 3; ++i) {
        const QJsonObject c = computers[i].toObject();
        EXPECT_EQ(c["address"].toString(), QString("198.18.0.%1").arg(i + 1));
        EXPECT_TRUE(c["answered"].toBool());
        const QJsonObject status = c["status"].toObject();
        EXPECT_EQ(status["computer"].toString(), QString("fleet-%1").arg(i + 1)) << out;
        const QJsonArray servers = status["servers"].toArray();
        ASSERT_EQ(servers.size(), 2) << out;
        EXPECT_EQ(servers[0].toObject()["name"].toString(), "demo-1");
        EXPECT_EQ(servers[1].toObject()["name"].toString(), "demo-2");
        EXPECT_TRUE(servers[0].toObject()["running"].toBool()) << out;
    }
}

TEST(Fleet, StatusAllListsEveryComputerAndExitsNonZeroForTheSilentOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making namespaces, veth pairs and a bridge needs root";
    FleetRun run;
    ASSERT_NO_FATAL_FAILURE(runFleet({}, &run));
    const QJsonArray computers = run.doc["computers"].toArray();
    ASSERT_EQ(computers.size(), 4) << run.out;
    expectComputersListed(computers, run.out);
    const QJsonObject silent = computers[3].toObject();
    EXPECT_EQ(silent["address"].toString(), "198.18.0.4");
    EXPECT_FALSE(silent["answered"].toBool());
    EXPECT_EQ(silent["error"].toString(), "no answer");
    // The named computer did not answer: the command says so.
    EXPECT_EQ(run.statusExit, 1) << run.out;
    EXPECT_EQ(run.doc["expected"].toInt(), 4);
    EXPECT_EQ(run.doc["answered"].toInt(), 3);
    EXPECT_EQ(run.doc["missing"].toInt(), 1);
    EXPECT_NE(run.out.find("3 of 4 computers expected gave their status (1 missing)"), std::string::npos) << run.out;
}

TEST(Fleet, HungComputersCostOnlyTheirOwnTimeOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making namespaces, veth pairs and a bridge needs root";
    FleetRun run;
    ASSERT_NO_FATAL_FAILURE(runFleet({"FLEET_HUNG=" + std::to_string(kHung),
                                      "FLEET_STATUS_ARGS=--timeout " + std::to_string(kTimeoutS)},
                                     &run));
    const QJsonArray computers = run.doc["computers"].toArray();
    ASSERT_EQ(computers.size(), 4 + kHung) << run.out;
    expectComputersListed(computers, run.out);
    for (int k = 0; k < kHung; ++k) {
        const QJsonObject hung = computers[4 + k].toObject();
        EXPECT_EQ(hung["address"].toString(), QString("198.18.0.%1").arg(5 + k));
        EXPECT_TRUE(hung["answered"].toBool()) << run.out;   // it answered discovery...
        EXPECT_EQ(hung["computer"].toString(), QString("hung-%1").arg(k + 1));
        EXPECT_EQ(hung["error"].toString(), "no answer in time") << run.out;   // ...but not its session
        EXPECT_FALSE(hung.contains("status"));
    }
    EXPECT_EQ(run.statusExit, 1) << run.out;
    EXPECT_EQ(run.doc["expected"].toInt(), 4 + kHung);
    EXPECT_EQ(run.doc["answered"].toInt(), 3);
    // Asked one after another the hung computers would take a time-out each,
    // after the window; asked side by side they take one together. The bound
    // leaves a whole time-out of room for a loaded machine.
    EXPECT_LT(run.tookMs, (kWaitS + 2 * kTimeoutS) * 1000) << run.out;
}

// A network of its own for this test process (root): an interface
// holding `count` addresses from 10.77.0.1 on, answered by one
// trk-fleet-answerer. Broadcasts to 10.77.255.255 reach it locally.
class ManyAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a network namespace of its own needs root";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(trktest::runProgram({"ip", "link", "set", "lo", "up"}, 30000), 0);
        // A veth pair (dummy interfaces need a module not every kernel has).
        ASSERT_EQ(trktest::runProgram({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}, 30000), 0);
        ASSERT_EQ(trktest::runProgram({"ip", "addr", "add", "10.77.0.1/16", "brd", "10.77.255.255", "dev", "d0"}, 30000),
                  0);
        ASSERT_EQ(trktest::runProgram({"ip", "link", "set", "d0", "up"}, 30000), 0);
        ASSERT_EQ(trktest::runProgram({"ip", "link", "set", "d1", "up"}, 30000), 0);
    }
    void TearDown() override
    {
        if (answerer.pid() > 0) {
            answerer.signal(SIGTERM);
            int st = 0;
            answerer.waitExit(30000, &st);
        }
    }

    void startAnswerer(int count)
    {
        QString batch;
        for (int i = 1; i < count; ++i)
            batch += QStringLiteral("addr add 10.77.%1.%2/32 dev d0\n").arg((i + 1) / 256).arg((i + 1) % 256);
        ASSERT_TRUE(dir.isValid());
        QFile f(dir.path() + "/batch");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(batch.toLatin1());
        f.close();
        if (count > 1) {
            ASSERT_EQ(trktest::runProgram({"ip", "-batch", (dir.path() + "/batch").toStdString()}, 120000), 0);
        }
        const QString out = dir.path() + "/answerer.out";
        ASSERT_TRUE(answerer.start({TRK_FLEET_ANSWERER_BIN, "--first", "10.77.0.1", "--count", std::to_string(count)},
                                   {}, out.toStdString()));
        ASSERT_TRUE(trktest::waitForText(out, "answering", 30000));
    }

    QTemporaryDir dir;
    trktest::ChildProcess answerer;
};

// All answer one broadcast at the same instant: a receive buffer of the
// default size keeps a few hundred of them.
TEST_F(ManyAnswers, EveryAnswerToOneBroadcastIsKept)
{
    constexpr int kCount = 3000;
    ASSERT_NO_FATAL_FAILURE(startAnswerer(kCount));
    trkctl::DiscoveryRequest request;
    request.broadcasts << "10.77.255.255";
    request.windowMs = 3000;
    int seen = 0;
    request.onAnswer = [&](const trkctl::FleetMember &) { ++seen; };
    trkctl::DiscoveryOutcome outcome;
    QString error;
    ASSERT_TRUE(trkctl::DiscoverFleet(request, &outcome, &error)) << error.toStdString();
    EXPECT_EQ(int(outcome.members.size()), kCount) << "receive buffer " << outcome.receiveBufferBytes;
    EXPECT_EQ(seen, kCount);
    EXPECT_EQ(outcome.members.front().address.toStdString(), "10.77.0.1");
    EXPECT_EQ(outcome.members.front().computer.toStdString(), "synthetic-1");
    EXPECT_EQ(outcome.members.back().computer.toStdString(), "synthetic-" + std::to_string(kCount));
}

// Once every address named has answered the ask ends, without its window.
TEST_F(ManyAnswers, AskEndsWhenEveryoneNamedAnswered)
{
    ASSERT_NO_FATAL_FAILURE(startAnswerer(3));
    trkctl::DiscoveryRequest request;
    request.named << "10.77.0.1" << "10.77.0.2";
    request.known << "10.77.0.3";
    request.windowMs = 60000;
    trkctl::DiscoveryOutcome outcome;
    QString error;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(trkctl::DiscoverFleet(request, &outcome, &error)) << error.toStdString();
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_EQ(outcome.members.size(), 3u);
    for (const trkctl::FleetMember &m : outcome.members)
        EXPECT_TRUE(m.answered) << m.address.toStdString();
    EXPECT_TRUE(outcome.members[0].named);
    EXPECT_FALSE(outcome.members[2].named);
    EXPECT_LT(took, std::chrono::milliseconds(request.windowMs / 2));
}

// A named address that stays silent is listed and asked again within the
// window; a known one that stays silent is not listed.
TEST_F(ManyAnswers, SilentAddressesAreAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(startAnswerer(1));
    trkctl::DiscoveryRequest request;
    request.named << "10.77.0.1" << "10.77.0.50";
    request.known << "10.77.0.60";
    request.windowMs = 2000;
    trkctl::DiscoveryOutcome outcome;
    QString error;
    ASSERT_TRUE(trkctl::DiscoverFleet(request, &outcome, &error)) << error.toStdString();
    ASSERT_EQ(outcome.members.size(), 2u);
    EXPECT_TRUE(outcome.members[0].answered);
    EXPECT_EQ(outcome.members[1].address, "10.77.0.50");
    EXPECT_FALSE(outcome.members[1].answered);
    // Three each at first, then the two silent ones at a quarter, half and
    // three quarters of the window.
    EXPECT_EQ(outcome.asked, 3 + 2 * 3);
}

}  // namespace
