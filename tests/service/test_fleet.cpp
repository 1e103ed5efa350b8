// trkctl status --all over a fleet of three computers made of namespaces on
// this machine (scripts/demo-fleet): every computer with its servers, and an
// address that answers nothing listed as such.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <unistd.h>

#include "support/TestSupport.h"

namespace {

TEST(Fleet, StatusAllListsEveryComputerAndTheSilentOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making namespaces, veth pairs and a bridge needs root";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    std::string out;
    // The script's namespaces end with it, also when the bound kills it.
    const int rc = trktest::runProgram({TRK_SOURCE_DIR "/scripts/demo-fleet", TRK_BUILD_DIR, "--check"}, 240000, &out,
                                       {"FLEET_WORK=" + work.path().toStdString()});
    ASSERT_EQ(rc, 0) << out;
    const size_t start = out.find("{\n");
    ASSERT_NE(start, std::string::npos) << out;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(start)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << out;
    const QJsonArray computers = doc.object()["computers"].toArray();
    ASSERT_EQ(computers.size(), 4) << out;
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
    const QJsonObject silent = computers[3].toObject();
    EXPECT_EQ(silent["address"].toString(), "198.18.0.4");
    EXPECT_FALSE(silent["answered"].toBool());
    EXPECT_EQ(silent["error"].toString(), "no answer");
}

}  // namespace
