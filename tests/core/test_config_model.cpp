// The configuration model: look-ups by GUID, the command-line splitter and
// the fixed text fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "core/ConfigModel.h"

namespace {

using cfgtest::ModelTest;

class ModelLookup : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        for (const char *guid : {"11111111-aaaa-bbbb-cccc-000000000001", "11111111-AAAA-BBBB-CCCC-000000000002",
                                 "11111111-aaaa-bbbb-cccc-000000000001"}) {
            auto *node = new SNodeDescr;
            node->GUID = guid;
            node->Computer = QString("host-%1").arg(g_ServiceList.size());
            g_ServiceList.append(node);
            auto *group = new SGroupDescr;
            group->GUID = guid;
            group->Name = QString("group-%1").arg(g_GroupList.size());
            g_GroupList.append(group);
        }
    }
};

TEST_F(ModelLookup, FindsNodeIgnoringLetterCase)
{
    SNodeDescr *node = FindServiceByGUID("11111111-aaaa-bbbb-cccc-000000000002");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Computer, "host-1");
    EXPECT_EQ(FindServiceByGUID("11111111-AAAA-BBBB-CCCC-000000000001"), g_ServiceList[0]);
}

TEST_F(ModelLookup, FindsGroupIgnoringLetterCase)
{
    EXPECT_EQ(FindGroupByGUID("11111111-aaaa-bbbb-cccc-000000000002"), g_GroupList[1]);
}

TEST_F(ModelLookup, FirstOfDuplicateGuidsWins)
{
    EXPECT_EQ(FindServiceByGUID("11111111-aaaa-bbbb-cccc-000000000001"), g_ServiceList[0]);
    EXPECT_EQ(FindGroupByGUID("11111111-aaaa-bbbb-cccc-000000000001"), g_GroupList[0]);
}

TEST_F(ModelLookup, EmptyOrUnknownGuidFindsNothing)
{
    EXPECT_EQ(FindServiceByGUID(""), nullptr);
    EXPECT_EQ(FindGroupByGUID(QString()), nullptr);
    EXPECT_EQ(FindServiceByGUID("11111111-aaaa-bbbb-cccc-000000000009"), nullptr);
    EXPECT_EQ(FindGroupByGUID("11111111-aaaa-bbbb-cccc-00000000000"), nullptr);
}

TEST(ModelLookupEmpty, EmptyGuidMatchesNoRecordWithEmptyGuid)
{
    auto *node = new SNodeDescr;   // a record without GUID must not be found by ""
    g_ServiceList.append(node);
    EXPECT_EQ(FindServiceByGUID(""), nullptr);
    g_ServiceList.clear();
    delete node;
}

struct SplitCase {
    const char *name;
    std::string text;
    std::string delimiter;
    std::vector<std::string> pieces;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, CutsAtEveryDelimiter)
{
    EXPECT_EQ(split(GetParam().text, GetParam().delimiter), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase{"StartCommand", "/opt/srv 3 /var/trk//a.cfg", " ", {"/opt/srv", "3", "/var/trk//a.cfg"}},
        SplitCase{"EmptyPiecesKept", "a||b", "|", {"a", "", "b"}},
        SplitCase{"TrailingDelimiter", "a|", "|", {"a", ""}},
        SplitCase{"LeadingDelimiter", "|a", "|", {"", "a"}},
        SplitCase{"NoDelimiter", "abc", "|", {"abc"}},
        SplitCase{"EmptyText", "", "|", {""}},
        SplitCase{"LongDelimiter", "x~|~y~|~", "~|~", {"x", "y", ""}},
        SplitCase{"OverlappingDelimiter", "aaaa", "aa", {"", "", ""}},
        SplitCase{"EmptyDelimiterGivesWholeText", "a b", "", {"a b"}}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

TEST(FixedField, TakesTextThatFitsWithItsZero)
{
    char field[8];
    ASSERT_TRUE(CopyToField(field, QByteArray("1234567")));
    EXPECT_STREQ(field, "1234567");
    ASSERT_TRUE(CopyToField(field, QByteArray()));
    EXPECT_STREQ(field, "");
}

TEST(FixedField, RefusesTextOneByteTooLongAndLeavesFieldAlone)
{
    char field[8] = "keep";
    EXPECT_FALSE(CopyToField(field, QByteArray("12345678")));
    EXPECT_STREQ(field, "keep");
}

TEST(FixedField, CountsBytesOfLocal8BitText)
{
    char field[8];
    // Four Cyrillic letters are eight bytes in UTF-8: no room for the zero.
    EXPECT_FALSE(CopyToField(field, QString::fromUtf8("Цех1").toLocal8Bit() + "xxx"));
    EXPECT_TRUE(CopyToField(field, QString::fromUtf8("Цех").toLocal8Bit()));
    EXPECT_EQ(QString::fromLocal8Bit(field), QString::fromUtf8("Цех"));
}

TEST(ServerRecord, StartsWithTheDocumentedDefaults)
{
    SSrvDescr srv;
    EXPECT_TRUE(srv.Valid);
    EXPECT_STREQ(srv.IP_address_1, "localhost");
    EXPECT_STREQ(srv.IP_address_2, "localhost");
    EXPECT_EQ(srv.ServerPort, 1312);
    EXPECT_EQ(srv.SrvAlarmCPU, -1);
    EXPECT_EQ(srv.SrvAlarmMEM, -1);
    EXPECT_EQ(srv.spareState.load(), -1);
    EXPECT_FALSE(srv.started.load());
    EXPECT_EQ(srv.runner, nullptr);
    EXPECT_EQ(srv.clientLink.load(), nullptr);
    EXPECT_EQ(srv.stopEvent.load(), 0);
    EXPECT_EQ(srv.version.fileSize, 0);
}

}  // namespace
