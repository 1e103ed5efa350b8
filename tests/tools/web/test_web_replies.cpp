// The dashboard's reading of what services answer: status texts, file
// blocks, log replies and configurations, including the malformed ones.
#include <gtest/gtest.h>

#include "TrkRvx.h"
#include "web/ConfigNames.h"
#include "web/ControlVerdict.h"
#include "web/MonitorReplies.h"
#include "web/UdpDiscovery.h"

using namespace trkweb;

namespace {

// The machine section: CPU 12, memory used 40 percent, total and free KiB, then one entry per
// volume as "root [name\type]=a#b". The second number is the free GiB, so /boot reads as name
// "boot", type "vfat", free 0.25, and the first volume has an empty name.
const char kMachine[] = "12|40|8388608|5033164|/ [\\ext4]=10.00#5.00|/boot [boot\\vfat]=0.50#0.25";

// Builds a status reply of eight sections joined by "~|~": service, servers, machine, a time
// stamp, "/srv", sessions (2), programs and the end mark "no-ne". A ninth section is added only
// for a non-null texts, so passing "" still adds an empty ninth section.
QString statusText(const QString &servers, const QString &programs, const QString &texts = QString())
{
    // The three-string arg fills %1, %2 and %3 in a single pass, so "%" or separators inside the
    // arguments are never substituted again.
    QString t = QStringLiteral("svc-1~|~%1~|~%2~|~2026.12.12 21:00:00~|~/srv~|~2~|~%3~|~no-ne")
                    .arg(servers, QString::fromLatin1(kMachine), programs);
    return texts.isNull() ? t : t + "~|~" + texts;
}

// Servers are "name=flag:statusByte" and programs "name=flag", each list split on "|"; "b=0:3"
// gives a stopped server with status byte 3.
TEST(WebStatusText, EightSectionsGiveMachineServersAndPrograms)
{
    ComputerStatus s;
    QString error;
    ASSERT_TRUE(ParseStatusText(statusText("a=1:0|b=0:3", "p=1|q=0"), &s, &error)) << error.toStdString();
    EXPECT_EQ(s.service, "svc-1");
    EXPECT_EQ(s.cpu, 12);
    EXPECT_EQ(s.memUsedPercent, 40);
    EXPECT_EQ(s.memTotalKiB, 8388608);
    EXPECT_EQ(s.memFreeKiB, 5033164);
    ASSERT_EQ(s.volumes.size(), 2u);
    EXPECT_EQ(s.volumes[1].root, "/boot");
    EXPECT_EQ(s.volumes[1].name, "boot");
    EXPECT_EQ(s.volumes[1].type, "vfat");
    EXPECT_DOUBLE_EQ(s.volumes[1].freeGiB, 0.25);
    EXPECT_EQ(s.sessions, 2);
    ASSERT_EQ(s.servers.size(), 2u);
    EXPECT_TRUE(s.servers[0].running);
    EXPECT_FALSE(s.servers[1].running);
    EXPECT_EQ(s.servers[1].statusByte, 3);
    ASSERT_EQ(s.programs.size(), 2u);
    EXPECT_TRUE(s.programs[0].running);
    EXPECT_FALSE(s.programs[1].running);
}

// The ninth section's first field is "B", yet it lands on the server named "b", so the match
// ignores case; the empty programs section gives no programs at all.
TEST(WebStatusText, NinthSectionGoesToTheServerItNames)
{
    ComputerStatus s;
    QString error;
    ASSERT_TRUE(ParseStatusText(statusText("a=1:0|b=1:0", "", "B|demo|running|42|21002|host|7|x"), &s, &error));
    EXPECT_TRUE(s.servers[0].statusFields.isEmpty());
    EXPECT_EQ(s.servers[1].statusFields,
              (QStringList{"B", "demo", "running", "42", "21002", "host", "7", "x"}));
    EXPECT_TRUE(s.programs.empty());
}

// name only labels the case: the lambda in the instantiation turns it into the test's suffix.
struct BadStatus {
    const char *name;
    QString text;
};

class WebStatusTextBad : public ::testing::TestWithParam<BadStatus> {};

TEST_P(WebStatusTextBad, IsRefusedWithAReason)
{
    ComputerStatus s;
    QString error;
    EXPECT_FALSE(ParseStatusText(GetParam().text, &s, &error));
    EXPECT_FALSE(error.isEmpty());
}

// Each bad text starts from a valid one and changes a single spot. "~|~2~|~" occurs only around
// the sessions count and "12|40" only at the start of the machine section, so every replace
// touches just that field.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebStatusTextBad,
    ::testing::Values(
        BadStatus{"SevenSections", "svc~|~a=1:0~|~1|2|3|4~|~t~|~d~|~0~|~p=1"},
        BadStatus{"NoEndMark", QString(statusText("a=1:0", "")).replace("no-ne", "none")},
        BadStatus{"ServerWithoutStatusByte", statusText("a=1", "")},
        BadStatus{"ServerFlagNotZeroOrOne", statusText("a=2:0", "")},
        BadStatus{"ProgramWithStatusByte", statusText("a=1:0", "p=1:0")},
        BadStatus{"MachineNotNumbers", QString(statusText("", "")).replace("12|40", "x|40")},
        BadStatus{"VolumeWithoutSizes", QString(statusText("", "")).replace("=0.50#0.25", "")},
        BadStatus{"SessionsNotANumber", QString(statusText("", "")).replace("~|~2~|~", "~|~two~|~")}),
    [](const auto &info) { return std::string(info.param.name); });

// A file block as the service builds it: five sections, then per file its
// size and raw bytes (or -1 and its name), then "~|~\r\n".
QByteArray fileBlock(const std::vector<QByteArray> &files, const QByteArray &tail = "~|~\r\n")
{
    // The five leading sections are service, a "{nonce}" placeholder, the log list with its
    // trailing comma, a G1 line and the file count taken from files.size().
    QByteArray b = "svc~|~{nonce}~|~G1#a.log,G2#b.log,~|~G1=-.-.-.-:-.-.-.-:-.-.-.-:-.-.-.-~|~" +
                   QByteArray::number(int(files.size()));
    for (const QByteArray &f : files) {
        // A null QByteArray stands for a missing file, written as size -1 and a name; an empty but
        // non-null one would be written as size 0 with no bytes.
        if (f.isNull())
            b += "~|~-1~|~gone.cfg~|~";
        else
            b += "~|~" + QByteArray::number(f.size()) + "~|~" + f;
    }
    // Callers pass a different tail to test what follows the last file.
    return b + tail;
}

TEST(WebFileRequest, ContentsAreCountedNotSplit)
{
    // The content holds both the separator and the block's own ending. Only the written size (9 +
    // 11 + 5 = 25 bytes) lets the parser step over it instead of splitting there.
    const QByteArray tricky = "[System]\nGUID=x~|~y\n~|~\r\n";
    FileRequestBlock block;
    QString error;
    // Three files go in but two configs come out: the size -1 entry is left out of configs.
    ASSERT_TRUE(ParseFileRequest(fileBlock({tricky, QByteArray(), "plain"}), &block, &error)) << error.toStdString();
    EXPECT_EQ(block.logs, (QStringList{"G1#a.log", "G2#b.log"}));
    ASSERT_EQ(block.configs.size(), 2u);
    EXPECT_EQ(block.configs[0], tricky);
    EXPECT_EQ(block.configs[1], "plain");
}

// With no files the block ends right after the count: "...~|~0~|~\r\n".
TEST(WebFileRequest, NoFilesEndsAfterTheCount)
{
    FileRequestBlock block;
    QString error;
    ASSERT_TRUE(ParseFileRequest(fileBlock({}), &block, &error)) << error.toStdString();
    EXPECT_TRUE(block.configs.empty());
}

TEST(WebFileRequest, BlocksThatDoNotAddUpAreRefused)
{
    FileRequestBlock block;
    QString error;
    QByteArray oversize = fileBlock({"abc"});
    // Declares 300 bytes where only 3 follow, so the size reaches past the end of the block.
    oversize.replace("~|~3~|~abc", "~|~300~|~abc");
    const QByteArray cases[] = {
        fileBlock({"abc"}).left(20),          // cut short
        fileBlock({"abc"}, "~|~\r\nmore"),    // trailing bytes
        oversize,                             // size beyond the block
        fileBlock({"abc", "def"}).replace("~|~2~|~", "~|~3~|~"),   // count says more
    };
    // The same block and error are reused for every case, so each case must fail by itself rather
    // than through leftover state.
    for (const QByteArray &c : cases)
        EXPECT_FALSE(ParseFileRequest(c, &block, &error)) << c.toStdString();
}

// reset, body and position are compared only when ok says the reply must parse.
struct LogCase {
    const char *name;
    QString text;
    bool ok;
    bool reset;
    QString body;
    qint64 position;
};

class WebLogReply : public ::testing::TestWithParam<LogCase> {};

TEST_P(WebLogReply, ReadsKindTextAndPosition)
{
    const LogCase &c = GetParam();
    LogChunk chunk;
    QString error;
    ASSERT_EQ(ParseLogReply(c.text, &chunk, &error), c.ok) << error.toStdString();
    if (!c.ok)
        return;
    EXPECT_EQ(chunk.reset, c.reset);
    EXPECT_EQ(chunk.text, c.body);
    EXPECT_EQ(chunk.position, c.position);
}

// A reply is service, log name, kind, four numbers and the text. Kind 0 sets reset and kind 2
// appends; kind 3 needs the "$@$" marker with size 0. The expected position is the fourth section
// in each accepted case. Because the text is the last section, "one~|~two" keeps its separators.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebLogReply,
    ::testing::Values(
        LogCase{"FullReadKeepsSeparatorsInText", "s~|~G#a.log~|~0~|~20~|~20~|~20~|~9~|~one~|~two", true, true,
                "one~|~two", 20},
        LogCase{"Appended", "s~|~G#a.log~|~2~|~31~|~1048576~|~11~|~6~|~line\n", true, false, "line\n", 31},
        LogCase{"NothingNew", "s~|~G#a.log~|~3~|~31~|~20~|~20~|~0~|~$@$", true, false, "", 31},
        LogCase{"NothingNewWithText", "s~|~G#a.log~|~3~|~31~|~20~|~20~|~0~|~x", false, false, "", 0},
        LogCase{"UnknownKind", "s~|~G#a.log~|~1~|~31~|~20~|~20~|~0~|~x", false, false, "", 0},
        LogCase{"SevenSections", "s~|~G#a.log~|~0~|~31~|~20~|~20~|~0", false, false, "", 0},
        LogCase{"NegativeSize", "s~|~G#a.log~|~0~|~-1~|~20~|~20~|~0~|~", false, false, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Entries come after the first separator, split on commas, and the trailing comma adds no empty
// entry. A text without a separator gives an empty list.
TEST(WebLogList, EntriesAfterTheServiceIdentifier)
{
    EXPECT_EQ(ParseLogList("svc~|~G1#a.log,G2#TrkService.log,"), (QStringList{"G1#a.log", "G2#TrkService.log"}));
    EXPECT_TRUE(ParseLogList("svc~|~").isEmpty());
    EXPECT_TRUE(ParseLogList("garbage").isEmpty());
}

// Group GUIDs differ in case from the servers' Group values, and Group_2's name is quoted. SrvNum
// says 3 but only two server sections exist, and Server_2 has neither Id nor ServerPort.
const char kSettings[] =
    "[Common]\nServiceNum=1\nFile=demo.cfg\n"
    "[System]\nGUID=cfg\nGroupNum=2\nSrvNum=3\nProgNum=1\n"
    "[Groups]\nGroup_1=Демонстрационная группа\nGroup_2=\"Вторая\"\n"
    "[Group_1]\nGUID=AAAA\n[Group_2]\nGUID=bbbb\n"
    "[Server_1]\nGUID=s1\nGroup=aaaa\nPathProg=/opt/bin/trk-demo-server\nId=1\nServerPort=21001\n"
    "[Server_2]\nGUID=s2\nGroup=BBBB\nPathProg=/opt/bin/other\n"
    "[Program_1]\nGUID=p1\nGroup=aaaa\nPathProg=/opt/bin/helper\n";

// Shared by the plain and the packed test so both paths must give the same three entries: servers
// first, then programs. A name is the PathProg file name plus " #Id" when Id is set.
void expectNames(const std::vector<ConfigEntry> &e)
{
    ASSERT_EQ(e.size(), 3u);   // Server_3 has no section, so no GUID: left out
    EXPECT_EQ(e[0].guid, "s1");
    EXPECT_EQ(e[0].name, "trk-demo-server #1");
    EXPECT_EQ(e[0].group, "Демонстрационная группа");
    EXPECT_EQ(e[0].port, 21001);
    EXPECT_EQ(e[1].name, "other");
    EXPECT_EQ(e[1].group, "Вторая");
    EXPECT_EQ(e[1].port, 1312);   // the settings default
    EXPECT_EQ(e[2].guid, "p1");
    EXPECT_EQ(e[2].name, "helper");
}

TEST(WebConfigNames, PlainSettings)
{
    expectNames(ReadConfigNames(QByteArray(kSettings)));
}

TEST(WebConfigNames, PackedSettingsAsTheRepositoryStoresThem)
{
    void *block = nullptr;
    uint32_t length = 0;
    // sizeof minus one leaves out the closing NUL; a result of 0 means success, and the block must
    // be freed with RVMemFree.
    ASSERT_EQ(LZOPCompress_(kSettings, uint32_t(sizeof(kSettings) - 1), &block, &length), 0);
    // The QByteArray constructor copies the bytes, so freeing block on the next line leaves packed
    // intact.
    const QByteArray packed(static_cast<const char *>(block), int(length));
    RVMemFree(block);
    // Checks the packed header so the next call really reads the packed form and not plain text.
    ASSERT_TRUE(packed.startsWith("#LZ2"));
    expectNames(ReadConfigNames(packed));
    // A damaged block gives nothing rather than half a list.
    EXPECT_TRUE(ReadConfigNames(packed.left(packed.size() / 2)).empty());
}

// Seven fields: the "RVXUDP" tag, the CONFIG_CONNECT_SET kind, computer, run, a number, a path and
// the version. A different kind or only six fields is refused.
TEST(WebDiscovery, ConnectAnswerHasSevenFields)
{
    FoundService s;
    ASSERT_TRUE(ParseConnectAnswer("RVXUDP~|~CONFIG_CONNECT_SET~|~plant-2~|~run-9~|~0~|~/srv~|~2.2.0.0", &s));
    EXPECT_EQ(s.computer, "plant-2");
    EXPECT_EQ(s.run, "run-9");
    EXPECT_EQ(s.version, "2.2.0.0");
    EXPECT_FALSE(ParseConnectAnswer("RVXUDP~|~CONFIG_STATUS_SET~|~a~|~b~|~0~|~c~|~d", &s));
    EXPECT_FALSE(ParseConnectAnswer("RVXUDP~|~CONFIG_CONNECT_SET~|~a~|~b~|~0~|~c", &s));
}

struct VerdictCase {
    const char *name;
    const char *log;
    ControlVerdict verdict;
};

class WebControlVerdict : public ::testing::TestWithParam<VerdictCase> {};

// The GUID is given in upper case while the logs carry it in lower case, so matching ignores case.
TEST_P(WebControlVerdict, FirstWordAfterTheArrivalCounts)
{
    EXPECT_EQ(ReadControlVerdict(QString::fromUtf8(GetParam().log), "6F1F3C1E-0000-4F7E-9D3C-000000000012"),
              GetParam().verdict);
}

// Only lines after the arrival line for this GUID count. That line may put the GUID in brackets or
// right after a colon, and an arrival for another GUID, here ending in 11, leaves the verdict
// Unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebControlVerdict,
    ::testing::Values(
        VerdictCase{"NothingYet", "12:00:00 Служба работает\n", ControlVerdict::Unknown},
        VerdictCase{"ArrivalOnly",
                    "12:00:00 Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n",
                    ControlVerdict::Unknown},
        VerdictCase{"Refused",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Указан не верный пароль\nУказан не верный пароль для остановки сервера: host:21002\n",
                    ControlVerdict::Refused},
        VerdictCase{"GroupPassword",
                    "Пришла команда на перезапуск сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Введен пароль для группы\n",
                    ControlVerdict::Accepted},
        VerdictCase{"ComplexPassword",
                    "Пришла команда на запуск серверной программы:6f1f3c1e-0000-4f7e-9d3c-000000000012 адрес\n"
                    "Введен пароль для комплекса (без проверки пароля группы)\n",
                    ControlVerdict::Accepted},
        VerdictCase{"NotFound",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Не найден останавливаемый сервер: 6f1f3c1e-0000-4f7e-9d3c-000000000012\n",
                    ControlVerdict::NotFound},
        // A refusal before our command arrived belongs to someone else's.
        VerdictCase{"RefusalOfAnEarlierCommand",
                    "Указан не верный пароль для остановки сервера: host:21001\n"
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n",
                    ControlVerdict::Unknown},
        VerdictCase{"OtherServersArrival",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000011] адрес\n"
                    "Указан не верный пароль\n",
                    ControlVerdict::Unknown}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
