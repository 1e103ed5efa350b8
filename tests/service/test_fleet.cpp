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
#include <QRegularExpression>
#include <QTemporaryDir>
#include <unistd.h>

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

}  // namespace
