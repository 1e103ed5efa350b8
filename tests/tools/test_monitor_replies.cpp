// trkctl's parsing of Monitor replies: well-formed ones and damaged ones.
#include <gtest/gtest.h>

#include "MonitorReplies.h"
#include "core/Repository.h"

using namespace trkctl;

namespace {

// The parts of a block before its records: service name, a field the tests leave as "{id}", the
// log list and the versions, each ended by "~|~". The blocks below append a record count and the
// records to it.
const QByteArray kHead = "svc~|~{id}~|~g1#a.log,g1#b.log,~|~g1=1:2:3:4~|~";

TEST(FileBlockParse, RecordsWithAnyBytesAndUnreadableOnes)
{
    // Nine bytes, with the length given so the NUL is kept. They hold the separator and a CR LF,
    // so the parser has to take a record's bytes by its size and not split on "~|~".
    const QByteArray content("x~|~y\r\n\0z", 9);
    // Three records: the nine bytes of content, one of size -1 naming gone.cfg, and one of size 0,
    // then the closing CR LF.
    const QByteArray block = kHead + "3~|~9~|~" + content + "~|~-1~|~gone.cfg~|~~|~0~|~~|~\r\n";
    FileBlock f;
    QString error;
    ASSERT_TRUE(ParseFileBlock(block, &f, &error)) << error.toStdString();
    EXPECT_EQ(f.service, "svc");
    // The trailing comma in "g1#a.log,g1#b.log," yields no third, empty log, and a log's name is
    // the text after "#".
    ASSERT_EQ(f.logs.size(), 2u);
    EXPECT_EQ(f.logs[1].name, "b.log");
    // "g1=1:2:3:4" becomes the list 1, 2, 3, 4 under the key g1.
    EXPECT_EQ(f.versions.value("g1"), (QStringList{"1", "2", "3", "4"}));
    ASSERT_EQ(f.configs.size(), 3u);
    EXPECT_TRUE(f.configs[0].bytes == content);
    // Size -1 marks a file that could not be read; its name still comes through.
    EXPECT_EQ(f.configs[1].size, -1);
    EXPECT_EQ(f.configs[1].name, "gone.cfg");
    EXPECT_EQ(f.configs[2].size, 0);
}

struct BadBlock {
    const char *name;
    QByteArray block;
};

// Each block must be refused, and the parser must leave a reason in error.
class FileBlockRefused : public ::testing::TestWithParam<BadBlock> {};

TEST_P(FileBlockRefused, WithAReason)
{
    FileBlock f;
    QString error;
    EXPECT_FALSE(ParseFileBlock(GetParam().block, &f, &error));
    EXPECT_FALSE(error.isEmpty());
}

// SizeShort gives size 2 for "abc", leaving "c" where a separator is due. FewerRecordsThanCounted
// promises 2 records and gives 1. NoEnd lacks the CR LF, and TrailingBytes has bytes after it. The
// last argument names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileBlockRefused,
    ::testing::Values(BadBlock{"Empty", ""}, BadBlock{"NoCount", kHead + "x~|~\r\n"},
                      BadBlock{"SizePastTheEnd", kHead + "1~|~999~|~abc~|~\r\n"},
                      BadBlock{"SizeShort", kHead + "1~|~2~|~abc~|~\r\n"},
                      BadBlock{"FewerRecordsThanCounted", kHead + "2~|~1~|~a~|~\r\n"},
                      BadBlock{"NoEnd", kHead + "0~|~"}, BadBlock{"TrailingBytes", kHead + "0~|~\r\nmore"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StatusParse, SectionsServersProgramsAndTexts)
{
    // Nine sections: service, servers, figures with volumes, a time, a directory, sessions,
    // programs, one the test leaves unchecked, and status texts.
    const QString text = "svc~|~A=1:3|B=0:0~|~7|25|1024|768|/ [\\ext4]=10.00#1.50|/d [x\\xfs]=0.00#0.00~|~"
                         "2026.01.02 03:04:05~|~/srv/~|~2~|~P=1~|~no-ne~|~A|a|1|2|3|4|5|6#junk";
    StatusReport r;
    QString error;
    ASSERT_TRUE(ParseStatusReport(text, &r, &error));
    ASSERT_EQ(r.servers.size(), 2u);
    // In "A=1:3" the first number 1 marks the server running, and the second is its status 3.
    EXPECT_TRUE(r.servers[0].running);
    EXPECT_EQ(r.servers[0].status, 3);
    EXPECT_FALSE(r.servers[1].running);
    EXPECT_EQ(r.cpu, 7);
    EXPECT_EQ(r.memPercent, 25);
    ASSERT_EQ(r.volumes.size(), 2u);
    // From "/ [\\ext4]=10.00#1.50" the free size is the number after "#". From "/d [x\\xfs]" the
    // name is the text in the brackets before the backslash.
    EXPECT_DOUBLE_EQ(r.volumes[0].freeGiB, 1.5);
    EXPECT_EQ(r.volumes[1].name, "x");
    EXPECT_EQ(r.sessions, 2);
    ASSERT_EQ(r.programs.size(), 1u);
    EXPECT_TRUE(r.programs[0].running);
    EXPECT_EQ(r.statusTexts.size(), 1);
    // In "A|a|1|2|3|4|5|6#junk" the key is "a" and item 7 is "6", so "#junk" does not end up in
    // that item.
    EXPECT_EQ(r.statusTexts.value("a").value(7), "6");
    // This text of eight sections must be refused.
    EXPECT_FALSE(ParseStatusReport("svc~|~~|~~|~~|~~|~~|~~|~other", &r, &error));
}

TEST(Names, FromPackedConfigurationsWithAmbiguity)
{
    const QByteArray ini = "[System]\nSrvNum=2\nProgNum=1\n[Groups]\nGroup_1=Цех 1\n[Group_1]\nGUID=G\n"
                           "[Server_1]\nGUID=S1\nName=alpha\nGroup=g\nServerPort=21001\n"
                           "[Server_2]\nGUID=S2\nName=Alpha\n[Server_11]\nGUID=S11\nName=beyond\n"
                           "[Program_1]\nGUID=P1\nPathProg=/opt/bin/logger\n";
    FileBlock f;
    f.configs.push_back({0, {}, {}});
    ASSERT_TRUE(PackConfigureData(ini, &f.configs[0].bytes));
    f.configs[0].size = f.configs[0].bytes.size();
    const Names n = NamesFromConfigs(f);
    // Server_11 lies past SrvNum=2 and is not read, so only S1, S2 and P1 are listed; the keys are
    // the GUIDs in lower case.
    EXPECT_EQ(n.byGuid.size(), 3);
    // Server_1's Group=g matches GUID=G in [Group_1] despite the case, and takes its name from
    // Group_1 under [Groups].
    EXPECT_EQ(n.byGuid.value("s1").group, "Цех 1");
    EXPECT_EQ(n.byGuid.value("s1").port, 21001);
    // The program has no Name, so it is named after the last part of PathProg.
    EXPECT_EQ(n.byGuid.value("p1").name, "logger");
    QString guid, error;
    // "alpha" and "Alpha" both match "ALPHA" with letter case ignored, so the lookup refuses it as
    // ambiguous.
    EXPECT_FALSE(n.resolve("ALPHA", &guid, &error));
    EXPECT_TRUE(error.contains("ambiguous"));
    EXPECT_TRUE(n.resolve("LOGGER", &guid, &error));
    // The GUID comes back in its original case.
    EXPECT_EQ(guid, "P1");
    EXPECT_TRUE(n.resolve("s2", &guid, &error));
    EXPECT_EQ(guid, "S2");
    EXPECT_FALSE(n.resolve("beyond", &guid, &error));
}

// A control command wants a server or a program: a name (or GUID) is looked
// up among that kind only, and one of the other kind is named as such.
TEST(Names, ResolveByKind)
{
    Names n;
    n.byGuid["s1"] = {"S1", "demo-1", "", "server"};
    n.byGuid["s2"] = {"S2", "shared", "", "server"};
    n.byGuid["p1"] = {"P1", "shared", "", "program"};
    n.byGuid["p2"] = {"P2", "logger", "", "program"};
    // The text typed, the kind wanted ("" for either), the expected outcome, and a text that the
    // GUID (on success) or the error (on failure) must contain.
    const struct {
        const char *typed, *kind;
        bool ok;
        const char *guidOrError;
    } cases[] = {
        {"DEMO-1", "server", true, "S1"},
        {"demo-1", "program", false, "demo-1 is a server, not a program"},
        {"s1", "program", false, "s1 is a server, not a program"},
        {"shared", "program", true, "P1"},
        {"shared", "server", true, "S2"},
        {"shared", "", false, "ambiguous"},
        {"logger", "server", false, "logger is a program, not a server"},
        {"nothing", "server", false, "no server or program is named \"nothing\""},
        {"6f1f3c1e-5a0b-4f7e-9d3c-000000000011", "program", true, "6f1f3c1e-5a0b-4f7e-9d3c-000000000011"},
    };
    // The last case shows that a GUID-shaped text no entry holds is accepted as the GUID itself.
    for (const auto &c : cases) {
        QString guid, error;
        EXPECT_EQ(n.resolve(c.typed, &guid, &error, c.kind), c.ok) << c.typed << " " << c.kind;
        EXPECT_TRUE((c.ok ? guid : error).contains(c.guidOrError)) << c.typed << ": " << guid.toStdString() << error.toStdString();
    }
}

}  // namespace
