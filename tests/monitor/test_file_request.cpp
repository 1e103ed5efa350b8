// FILE_REQUEST over a real Monitor session.
#include <gtest/gtest.h>

#include "MonitorCallFixture.h"
#include "core/Repository.h"
#include "monitor/FileRequest.h"

using namespace rvxtest;

namespace {

using rvxtest::kSrv;
using rvxtest::kMiB;

using FileRequestTest = MonitorCallTest;

// With no configuration files, the block has six sections: the service GUID, a 38-character braced
// identifier, two further sections, the count "0" and a closing "\r\n".
TEST_F(FileRequestTest, EmptyConfigurationListEndsAfterItsCount)
{
    SetConfigList({});
    RecPtr reply = Call("FILE_REQUEST");
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(FieldString(reply.get(), 1), "FILE_REQUEST");
    const std::string block = FieldString(reply.get(), 2);
    const QStringList s = QString::fromUtf8(block.c_str()).split("~|~");
    ASSERT_EQ(s.size(), 6);
    EXPECT_EQ(s[0], ServiceGUID());
    EXPECT_TRUE(s[1].startsWith('{') && s[1].endsWith('}') && s[1].size() == 38) << s[1].toStdString();
    EXPECT_EQ(s[4], "0");
    EXPECT_EQ(s[5], "\r\n");
    RecPtr again = Call("FILE_REQUEST");
    ASSERT_TRUE(again);
    // Each reply carries a new identifier.
    EXPECT_NE(Sections(again).value(1), s[1]);
}

TEST_F(FileRequestTest, ConfigurationRecordsAndUnreadableOne)
{
    // The explicit length of 30 keeps the embedded NUL. The content also contains the "~|~"
    // separator, which checks that files are sent by length rather than by splitting on it.
    const QByteArray content("[Common]\r\nName=a~|~b\r\n\0binary", 30);
    const QString good = serviceDir.path() + "/one.cfg";
    ASSERT_TRUE(WriteFile(good, content));
    const QString missing = serviceDir.path() + "/gone.cfg";
    SetConfigList({good, missing});
    SSrvDescr *s = AddServer(kSrv, serviceDir.path());
    std::strcpy(s->version.versionText[0], "1.2.3.4");
    for (int i = 1; i < SrvVersionInfo::kTexts; ++i)
        std::strcpy(s->version.versionText[i], "-.-.-.-");

    RecPtr reply = Call("FILE_REQUEST", std::string("64"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(FieldInt(reply.get(), 0), 0);
    const std::string block = FieldString(reply.get(), 2);
    // Expected tail: the server's four version texts joined by ':', the count 2, then size and
    // content for each file. The unreadable file shows as size -1 with its name and empty content.
    const std::string want = std::string("~|~") + kSrv + "=1.2.3.4:-.-.-.-:-.-.-.-:-.-.-.-~|~2~|~" +
                             std::to_string(content.size()) + "~|~" + content.toStdString() +
                             "~|~-1~|~gone.cfg~|~~|~\r\n";
    ASSERT_GE(block.size(), want.size());
    // Compared as a suffix, because the leading sections hold the GUID and a new identifier on
    // each call.
    EXPECT_EQ(block.substr(block.size() - want.size()), want);
    EXPECT_EQ(LogCount("Невозможно открыть конфигурационный файл: " + missing), 1);
}

TEST_F(FileRequestTest, MoreThan128ServersAreAllListed)
{
    constexpr int kServers = 150;
    for (int i = 0; i < kServers; ++i) {
        const QString dir = serviceDir.path() + QString("/s%1").arg(i);
        ASSERT_TRUE(QDir().mkpath(dir));
        ASSERT_TRUE(WriteFile(dir + "/own.log", "x\n"));
        // Each GUID ends in the index padded to 12 digits, so server 149 ends in 000000000149.
        AddServer(QString("00000000-0000-0000-0000-%1").arg(i, 12, 10, QChar('0')).toLatin1().constData(), dir);
    }
    RecPtr reply = Call("FILE_REQUEST");
    ASSERT_TRUE(reply);
    QStringList entries = Sections(reply).value(2).split(',');
    // The list ends with a comma, which leaves one empty element after splitting.
    ASSERT_EQ(entries.takeLast(), "");
    ASSERT_EQ(entries.size(), kServers);
    // 150 servers, more than 128, are all listed, and the last one added comes last with its log
    // file.
    EXPECT_EQ(entries.last(), QString("00000000-0000-0000-0000-%1#own.log").arg(kServers - 1, 12, 10, QChar('0')));
}

TEST_F(FileRequestTest, StoppingServiceAnswersMinusTwo)
{
    g_aIsStoping = true;
    RecPtr reply = Call("FILE_REQUEST");
    // Reset before any ASSERT, so a failing check cannot leave the flag set for later tests.
    g_aIsStoping = false;
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), -2);
    EXPECT_EQ(FieldString(reply.get(), 1), "FILE_REQUEST");
}

// The limit a FILE_REQUEST sets shows in what GET_LOG_DATA reads of a 5 MiB log.
struct FileLimitCase {
    const char *name;
    const char *data;   // null: no _Data field
    int bytes;
};

class FileRequestLimitTest : public MonitorCallTest, public ::testing::WithParamInterface<FileLimitCase> {};

// Section 5 of the GET_LOG_DATA reply reports how much of the 5 MiB log was read. The file is
// larger than every limit tested, so the reported figure is the limit itself.
TEST_P(FileRequestLimitTest, SetsTheLogReadLimit)
{
    AddServer(kSrv, serviceDir.path());
    QByteArray data(5 * kMiB, 'z');
    ASSERT_TRUE(WriteFile(serviceDir.path() + "/five.log", data));
    // A different limit first, so each case shows its own effect.
    ASSERT_TRUE(Call("FILE_REQUEST", std::string("2")));
    // Used only when the case has data.
    std::string arg = GetParam().data ? GetParam().data : "";
    RecPtr set = GetParam().data ? Call("FILE_REQUEST", arg) : Call("FILE_REQUEST");
    ASSERT_TRUE(set);
    ASSERT_EQ(FieldInt(set.get(), 0), 0);
    RecPtr reply = Call("GET_LOG_DATA", std::string(kSrv) + "#five.log");
    ASSERT_TRUE(reply);
    EXPECT_EQ(Sections(reply).value(5), QString::number(GetParam().bytes));
}

// Zero, negative, empty and absent arguments all give 1 MiB. "4096" gives 4096 × 1024 bytes, which
// is 4 MiB.
INSTANTIATE_TEST_SUITE_P(Cases, FileRequestLimitTest,
                         ::testing::Values(FileLimitCase{"Zero", "0", 1024 * 1024}, FileLimitCase{"Negative", "-5", 1024 * 1024},
                                           FileLimitCase{"Empty", "", 1024 * 1024}, FileLimitCase{"Absent", nullptr, 1024 * 1024},
                                           FileLimitCase{"FourMiB", "4096", 4 * 1024 * 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ParseCase {
    const char *name;
    const char *text;
    bool present;
    uint32_t limit;
};

class ParseLimitTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLimitTest, Value)
{
    // Absent or non-numeric text gives 1024, "1" gives 1, and a value beyond 32 bits is clamped to
    // 4294967295.
    EXPECT_EQ(ParseLogDataLimit(GetParam().text, GetParam().present), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLimitTest,
                         ::testing::Values(ParseCase{"Absent", "", false, 1024}, ParseCase{"Text", "abc", true, 1024},
                                           ParseCase{"One", "1", true, 1},
                                           ParseCase{"TooBig", "99999999999", true, 4294967295u}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
