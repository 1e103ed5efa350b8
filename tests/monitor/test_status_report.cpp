// GET_STATUS over a real Monitor session.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "MonitorCallFixture.h"
#include "monitor/StatusReport.h"
#include "supervision/SystemMetrics.h"

using namespace rvxtest;

namespace {

const char kSrvA[] = "aaaaaaaa-0000-0000-0000-000000000001";
const char kSrvB[] = "bbbbbbbb-0000-0000-0000-000000000002";
const char kSrvC[] = "cccccccc-0000-0000-0000-000000000003";
const char kProgHere[] = "dddddddd-0000-0000-0000-000000000004";
const char kProgThere[] = "eeeeeeee-0000-0000-0000-000000000005";

using StatusReportTest = MonitorCallTest;

TEST_F(StatusReportTest, EightSectionsWithServersAndProgramsOfThisComputer)
{
    AddServer(kSrvA, serviceDir.path());
    AddServer(kSrvB, serviceDir.path());
    AddProgram(kProgHere, g_sCompName.toUpper());
    AddProgram(kProgThere, "another-host");

    RecPtr reply = Call("get_status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(FieldString(reply.get(), 1), "GET_STATUS");
    const QStringList s = Sections(reply);
    ASSERT_EQ(s.size(), 8) << s.join("\n").toStdString();
    EXPECT_EQ(s[0], ServiceGUID());
    EXPECT_EQ(s[1], QString("%1=0:0|%2=0:0").arg(kSrvA, kSrvB));
    EXPECT_TRUE(QRegularExpression("^\\d+\\|\\d+\\|\\d+\\|-?\\d+\\|").match(s[2]).hasMatch()) << s[2].toStdString();
    EXPECT_TRUE(QRegularExpression("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(s[3]).hasMatch());
    EXPECT_EQ(s[4], g_sDirPath);
    EXPECT_EQ(s[5], "1");
    EXPECT_EQ(s[6], QString("%1=0").arg(kProgHere));
    EXPECT_EQ(s[7], "no-ne");
}

TEST_F(StatusReportTest, StatusByteIsReportedOnce)
{
    AddServer(kSrvA, serviceDir.path());
    SSrvDescr *b = AddServer(kSrvB, serviceDir.path());
    b->runtimeStatus = 3;
    const std::vector<QString> expected = {QString("%1=0:0|%2=0:3").arg(kSrvA, kSrvB),
                                           QString("%1=0:0|%2=0:0").arg(kSrvA, kSrvB)};
    for (const QString &want : expected) {
        RecPtr reply = Call("GET_STATUS");
        ASSERT_TRUE(reply);
        const QStringList s = Sections(reply);
        ASSERT_GE(s.size(), 2);
        EXPECT_EQ(s[1], want);
    }
}

// The machine section is formatted again only when its figures change:
// each change must still show in the very next answer.
TEST_F(StatusReportTest, MachineFiguresShowTheirLatestValues)
{
    const int64_t cpu = lCPU.load(), used = dAvalMem.load(), total = dPhisMem.load();
    const struct {
        int64_t cpu, usedMiB, totalMiB;
        const char *head;
    } figures[] = {
        {7, 512, 1024, "7|50|1048576|524288|"},
        {7, 512, 1024, "7|50|1048576|524288|"},
        {8, 512, 1024, "8|50|1048576|524288|"},
        {8, 256, 1024, "8|25|1048576|786432|"},
        {8, 256, 2048, "8|12|2097152|1835008|"},
    };
    for (const auto &f : figures) {
        lCPU = f.cpu;
        dAvalMem = f.usedMiB;
        dPhisMem = f.totalMiB;
        RecPtr reply = Call("GET_STATUS");
        ASSERT_TRUE(reply);
        const QStringList s = Sections(reply);
        ASSERT_GE(s.size(), 3);
        EXPECT_TRUE(s[2].startsWith(QLatin1String(f.head))) << s[2].toStdString();
    }
    lCPU = cpu;
    dAvalMem = used;
    dPhisMem = total;
}

TEST_F(StatusReportTest, NinthSectionHoldsTheServersOwnTexts)
{
    AddServer(kSrvA, serviceDir.path())->statusText = QString("%1|demo-1|1|100|1400|h|5|0").arg(kSrvA);
    AddServer(kSrvB, serviceDir.path());
    AddServer(kSrvC, serviceDir.path())->statusText = QString("%1|Сервер-3|1|101|1401|h|6|2").arg(kSrvC);

    RecPtr reply = Call("GET_STATUS");
    ASSERT_TRUE(reply);
    const QStringList s = Sections(reply);
    ASSERT_EQ(s.size(), 9);
    EXPECT_EQ(s[7], "no-ne");
    EXPECT_EQ(s[8], QString("%1|demo-1|1|100|1400|h|5|0#%2|Сервер-3|1|101|1401|h|6|2").arg(kSrvA, kSrvC));
}

TEST_F(StatusReportTest, DisconnectCountdownGivesCodeZeroWithoutData)
{
    g_aIsDisconnectByAllMonitors = 5000;
    RecPtr reply = Call("GET_STATUS");
    g_aIsDisconnectByAllMonitors = 0;
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(FieldString(reply.get(), 1), "GET_STATUS");
    EXPECT_EQ(FieldString(reply.get(), 2), "");
}

struct MachineCase {
    const char *name;
    MachineSample sample;
    const char *expected;
};

class MachineSectionTest : public ::testing::TestWithParam<MachineCase> {};

TEST_P(MachineSectionTest, Text)
{
    EXPECT_EQ(MachineSection(GetParam().sample).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineSectionTest,
    ::testing::Values(
        MachineCase{"BeforeFirstSample", {0, 0, 0, {}}, "0|0|0|0|"},
        MachineCase{"NegativeCpuShownAsZero", {-1, 512, 2048, {}}, "0|25|2097152|1572864|"},
        MachineCase{"LargeMemoryDoesNotWrap", {7, 1, 4194304, {}}, "7|0|4294967296|4294966272|"},
        MachineCase{"Volumes",
                    {50, 100, 1000, {{"/", "", "ext4", int64_t(10) << 30, int64_t(3) << 29}, {"/data", "d", "xfs", 0, 0}}},
                    "50|10|1024000|921600|/ [\\ext4]=10.00#1.50|/data [d\\xfs]=0.00#0.00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MachineSectionLimit, ManyVolumesGiveWholeEntriesOnly)
{
    MachineSample sample{10, 100, 1000, {}};
    for (int i = 0; i < 300; ++i)
        sample.volumes.push_back({QString("/mnt/volume-%1").arg(i), QString("n%1").arg(i), "ext4",
                                  int64_t(i) << 30, int64_t(i) << 29});
    const QByteArray text = MachineSection(sample);
    EXPECT_LE(text.size(), kMachineSectionLimit);
    const QStringList parts = QString::fromUtf8(text).split('|');
    ASSERT_GT(parts.size(), 4 + 10);
    const QRegularExpression entry("^/mnt/volume-(\\d+) \\[n\\1\\\\ext4\\]=\\d+\\.\\d\\d#\\d+\\.\\d\\d$");
    for (int i = 4; i < parts.size(); ++i)
        EXPECT_TRUE(entry.match(parts[i]).hasMatch()) << parts[i].toStdString();
    // The volumes that fit come first, in order.
    EXPECT_TRUE(parts[4].startsWith("/mnt/volume-0 "));
}

}  // namespace
