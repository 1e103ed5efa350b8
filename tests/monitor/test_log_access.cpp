// GET_LOGS, GET_LOG_DATA and LOG_REQUEST_UPDATE over a real Monitor session.
#include <gtest/gtest.h>

#include <unistd.h>

#include "MonitorCallFixture.h"
#include "monitor/LogAccess.h"

using namespace rvxtest;

namespace {

using rvxtest::kSrv;
// A second server GUID; one test adds it with kSrv's directory but the host name "another-host",
// so it is not a server of this computer.
const char kRemote[] = "bbbbbbbb-0000-0000-0000-000000000002";
using rvxtest::kMiB;

// Numbered lines, so any cut shows.
QByteArray Lines(int bytes)
{
    // Lines are 10 bytes each, nine zero-padded digits and a line feed, and are added until there
    // are at least `bytes` bytes. The data is then cut to bytes - 1 and given a line feed, so it
    // ends in one even when the cut falls mid-line. Lines(25): three lines make 30 bytes, the cut
    // to 24 leaves "…\n0000", and the final '\n' gives 25.
    QByteArray data;
    for (int i = 0; data.size() < bytes; ++i)
        data += QByteArray::number(i).rightJustified(9, '0') + '\n';
    data.truncate(bytes - 1);
    return data + '\n';
}

class LogAccessTest : public MonitorCallTest {
protected:
    void SetUp() override
    {
        MonitorCallTest::SetUp();
        // The server directory must exist before AddServer registers kSrv with it.
        ASSERT_TRUE(QDir().mkpath(srvDir()));
        AddServer(kSrv, srvDir());
    }
    QString srvDir() const { return serviceDir.path() + "/srv"; }
    static std::string Pair(const char *name, const char *guid = kSrv) { return std::string(guid) + "#" + name; }
    bool Append(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        // True only when the file opened for appending and every byte was written; a short write
        // counts as failure.
        return f.open(QIODevice::Append) && f.write(data) == data.size();
    }
};

TEST_F(LogAccessTest, TailOfLargeLogWithDefaultLimit)
{
    // Three MiB and 17 bytes, well past the default one-MiB limit, so only a tail can come back.
    const QByteArray data = Lines(3 * kMiB + 17);
    ASSERT_TRUE(WriteFile(srvDir() + "/big.log", data));
    RecPtr reply = Call("GET_LOG_DATA", Pair("big.log"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(FieldString(reply.get(), 1), "LOG_REQUEST_SET");
    // The eight sections are the service GUID, the pair, the answer kind, the file size, two
    // values that both equal the limit here, the text's length and the text.
    const QStringList s = Sections(reply);
    ASSERT_EQ(s.size(), 8);
    EXPECT_EQ(s[0], ServiceGUID());
    EXPECT_EQ(s[1].toStdString(), Pair("big.log"));
    EXPECT_EQ(s[2], "0");
    EXPECT_EQ(s[3], QString::number(data.size()));
    EXPECT_EQ(s[4], QString::number(kMiB));
    EXPECT_EQ(s[5], QString::number(kMiB));
    // The expected text is the last kMiB bytes with their final line feed dropped, so s[6] is kMiB
    // - 1.
    const QByteArray tail = data.right(kMiB).chopped(1);
    EXPECT_EQ(s[6], QString::number(tail.size()));
    EXPECT_TRUE(s[7].toUtf8() == tail);
}

TEST_F(LogAccessTest, FinalLineFeedIsDroppedAndCounted)
{
    ASSERT_TRUE(WriteFile(srvDir() + "/small.log", "строка 1\nline 2\n"));
    RecPtr reply = Call("GET_LOG_DATA", Pair("small.log"));
    ASSERT_TRUE(reply);
    const QStringList s = Sections(reply);
    ASSERT_EQ(s.size(), 8);
    // s[3] counts the file's bytes: each Cyrillic letter takes two in UTF-8, so the 16-character
    // text is 22 bytes.
    EXPECT_EQ(s[3], QString::number(QByteArray("строка 1\nline 2\n").size()));
    EXPECT_EQ(s[7], "строка 1\nline 2");
    // s[6] counts the characters of the text sent, final line feed removed: 15 here, not its 21
    // bytes.
    EXPECT_EQ(s[6], QString::number(QString("строка 1\nline 2").size()));
}

TEST_F(LogAccessTest, UpdateOfUnchangedThenGrownFile)
{
    const QString path = srvDir() + "/follow.log";
    ASSERT_TRUE(WriteFile(path, "first\n"));
    // Both positions are 6, the size of "first\n", so the file has not changed since them.
    RecPtr none = Call("LOG_REQUEST_UPDATE", Pair("follow.log") + "|6|6");
    ASSERT_TRUE(none);
    EXPECT_EQ(FieldInt(none.get(), 0), 0);
    // The no-change answer is read raw rather than through Sections so its trailing "~|~$@$" can
    // be checked. Split on the separator, it still has eight parts, with kind 3 and length 0.
    const QString noData = QString::fromUtf8(FieldString(none.get(), 2).c_str());
    EXPECT_TRUE(noData.endsWith("~|~$@$")) << noData.toStdString();
    QStringList s = noData.split("~|~");
    ASSERT_EQ(s.size(), 8);
    EXPECT_EQ(s[2], "3");
    EXPECT_EQ(s[6], "0");

    // Seven more bytes make the size 13. The answer is kind 2 with exactly the added text, and its
    // final line feed is kept, unlike in the kind 0 answers.
    ASSERT_TRUE(Append(path, "second\n"));
    RecPtr grown = Call("LOG_REQUEST_UPDATE", Pair("follow.log") + "|6|6");
    ASSERT_TRUE(grown);
    s = Sections(grown);
    ASSERT_EQ(s.size(), 8);
    EXPECT_EQ(s[2], "2");
    EXPECT_EQ(s[3], "13");
    EXPECT_EQ(s[7], "second\n");
    EXPECT_EQ(s[6], "7");
}

// A follower further behind than the limit cannot get all it missed: it is
// answered as for a cut file (the tail, kind 0), so it redraws instead of
// appending text with a silent gap before it. Within the limit it gets
// exactly what was added.
TEST_F(LogAccessTest, UpdateFurtherBehindThanTheLimitIsAnsweredAsACutFile)
{
    const QByteArray data = Lines(3 * kMiB);
    ASSERT_TRUE(WriteFile(srvDir() + "/huge.log", data));
    // Position 0 is 3 MiB behind, and size - kMiB - 1 is kMiB + 1 bytes behind, one past the
    // limit. Both get the whole-tail answer of kind 0.
    for (const qint64 from : {qint64(0), qint64(data.size() - kMiB - 1)}) {
        const std::string at = std::to_string(from);
        RecPtr reply = Call("LOG_REQUEST_UPDATE", Pair("huge.log") + "|" + at + "|" + at);
        ASSERT_TRUE(reply);
        const QStringList s = Sections(reply);
        ASSERT_EQ(s.size(), 8);
        EXPECT_EQ(s[2], "0") << from;
        EXPECT_EQ(s[3], QString::number(data.size()));
        EXPECT_EQ(s[4], QString::number(kMiB));
        EXPECT_EQ(s[5], QString::number(kMiB));
        EXPECT_TRUE(s[7].toUtf8() == data.right(kMiB).chopped(1)) << from;
    }

    // Being 1000 bytes behind is within the limit, so kind 2 returns just those bytes, the file's
    // final line feed included, and s[5] counts them.
    const qint64 near = data.size() - 1000;
    const std::string at = std::to_string(near);
    RecPtr reply = Call("LOG_REQUEST_UPDATE", Pair("huge.log") + "|" + at + "|" + at);
    ASSERT_TRUE(reply);
    const QStringList s = Sections(reply);
    ASSERT_EQ(s.size(), 8);
    EXPECT_EQ(s[2], "2");
    EXPECT_EQ(s[5], "1000");
    EXPECT_TRUE(s[7].toUtf8() == data.right(1000));
}

TEST_F(LogAccessTest, PositionsPastTheEndAreACutFile)
{
    ASSERT_TRUE(WriteFile(srvDir() + "/cut.log", "after cut\n"));
    ASSERT_TRUE(WriteFile(srvDir() + "/cutbig.log", Lines(2 * kMiB)));
    // One position lies past the end of a 10-byte file and one far past a 2 MiB file. Each is
    // answered as a cut file, kind 0, with some tail text.
    for (const std::string &arg : {Pair("cut.log") + "|5000|5000", Pair("cutbig.log") + "|99999999999|99999999999"}) {
        RecPtr reply = Call("LOG_REQUEST_UPDATE", arg);
        ASSERT_TRUE(reply);
        const QStringList s = Sections(reply);
        ASSERT_EQ(s.size(), 8) << arg;
        EXPECT_EQ(s[2], "0") << arg;
        EXPECT_FALSE(s[7].isEmpty()) << arg;
    }
}

TEST_F(LogAccessTest, UpdateWithTooFewPartsCountsTheLimit)
{
    // The pair and one position make two '|' parts, yet the logged count is 3.
    RecPtr reply = Call("LOG_REQUEST_UPDATE", Pair("x.log") + "|5");
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), -2);
    // The reply carries only a generic error naming the handler; the count appears in the log
    // line.
    EXPECT_EQ(FieldString(reply.get(), 1), "ERROR: ошибка выполнения SrvUPDATE_LOGDATA_T_COMMAND");
    EXPECT_EQ(LogCount("Ошибка запроса LOG_REQUEST_UPDATE. Не верное кол-во аргументов: 3"), 1);
}

TEST_F(LogAccessTest, EmptyArgumentsAreRefused)
{
    const std::string empty;
    // GET_LOG_DATA gets an empty data field and LOG_REQUEST_UPDATE none at all; both are refused
    // with -2.
    RecPtr data = Call("GET_LOG_DATA", empty);
    ASSERT_TRUE(data);
    EXPECT_EQ(FieldInt(data.get(), 0), -2);
    EXPECT_EQ(FieldString(data.get(), 1), "ERROR: RVX_NAME_GET_LOG_DATA incorrect arg");
    RecPtr update = Call("LOG_REQUEST_UPDATE");
    ASSERT_TRUE(update);
    EXPECT_EQ(FieldInt(update.get(), 0), -2);
    EXPECT_EQ(FieldString(update.get(), 1), "ERROR: RVX_NAME_LOG_REQUEST_UPDATE incorrect arg");
}

// Pairs that name something other than a listed log: nothing is read.
TEST_F(LogAccessTest, PairsOutsideTheListReadNothing)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QByteArray secret = "SECRET-CONTENT\n";
    ASSERT_TRUE(WriteFile(outside.path() + "/secret.log", secret));
    ASSERT_TRUE(WriteFile(srvDir() + "/ok.log", "fine\n"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path() + "/secret.log").constData(),
                        QFile::encodeName(srvDir() + "/link.log").constData()),
              0);
    // A path relative to the server directory that climbs out of it to the secret file.
    const QByteArray rel = QDir(srvDir()).relativeFilePath(outside.path() + "/secret.log").toUtf8();
    // In order: the climbing relative path, a path through "..", an absolute path, a file that
    // does not exist, the planted symlink, ok.log under a GUID never added as a server, and a pair
    // with an extra '#' part.
    const std::vector<std::string> pairs = {
        Pair(rel.constData()),
        Pair("../srv/ok.log"),
        std::string(kSrv) + "#" + (outside.path() + "/secret.log").toStdString(),
        Pair("absent.log"),
        Pair("link.log"),
        Pair("ok.log", "00000000-0000-0000-0000-000000000000"),
        Pair("ok.log") + "#x",
    };
    for (const std::string &pair : pairs) {
        RecPtr data = Call("GET_LOG_DATA", pair);
        ASSERT_TRUE(data) << pair;
        EXPECT_EQ(FieldInt(data.get(), 0), -2) << pair;
        EXPECT_EQ(FieldString(data.get(), 2).find("SECRET"), std::string::npos) << pair;
        RecPtr update = Call("LOG_REQUEST_UPDATE", pair + "|0|0");
        ASSERT_TRUE(update) << pair;
        const std::string text = FieldString(update.get(), 2);
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << pair;
        // An update may still be answered 0, but then only as kind 3, the no-change answer, which
        // carries no file text.
        if (FieldInt(update.get(), 0) == 0) {
            EXPECT_NE(text.find("~|~3~|~"), std::string::npos) << pair;
        }
    }
    // The planted link is not offered either.
    RecPtr list = Call("GET_LOGS");
    ASSERT_TRUE(list);
    EXPECT_EQ(FieldString(list.get(), 2).find("link.log"), std::string::npos);
}

TEST_F(LogAccessTest, ServiceDirectoryLogsOnlyForServersOfThisComputer)
{
    // TrkOwn.log exists only in the service directory; both.log exists in it and in the server
    // directory.
    ASSERT_TRUE(WriteFile(serviceDir.path() + "/TrkOwn.log", "service side\n"));
    ASSERT_TRUE(WriteFile(srvDir() + "/both.log", "server copy\n"));
    ASSERT_TRUE(WriteFile(serviceDir.path() + "/both.log", "service copy\n"));
    // kRemote shares kSrv's directory but has another host name, so service-directory files are
    // not offered for it.
    AddServer(kRemote, srvDir(), "another-host");

    RecPtr local = Call("GET_LOG_DATA", Pair("TrkOwn.log"));
    ASSERT_TRUE(local);
    ASSERT_EQ(FieldInt(local.get(), 0), 0);
    EXPECT_EQ(Sections(local).value(7), "service side");
    RecPtr remote = Call("GET_LOG_DATA", Pair("TrkOwn.log", kRemote));
    ASSERT_TRUE(remote);
    EXPECT_EQ(FieldInt(remote.get(), 0), -2);
    RecPtr both = Call("GET_LOG_DATA", Pair("both.log"));
    ASSERT_TRUE(both);
    // Where both directories hold the name, the server directory's copy is the one read.
    EXPECT_EQ(Sections(both).value(7), "server copy");

    RecPtr list = Call("GET_LOGS");
    ASSERT_TRUE(list);
    EXPECT_EQ(FieldInt(list.get(), 0), 0);
    EXPECT_EQ(FieldString(list.get(), 1), "GET_LOGS");
    const QStringList s = Sections(list);
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0], ServiceGUID());
    // The list puts a comma after every entry, so the last split part is empty.
    QStringList entries = s[1].split(',');
    ASSERT_EQ(entries.takeLast(), "");
    EXPECT_EQ(entries.count(QString("%1#both.log").arg(kSrv)), 1);
    EXPECT_EQ(entries.count(QString("%1#TrkOwn.log").arg(kSrv)), 1);
    EXPECT_EQ(entries.count(QString("%1#both.log").arg(kRemote)), 1);
    // kRemote lists both.log from the shared server directory, but not the service-directory file.
    EXPECT_EQ(entries.count(QString("%1#TrkOwn.log").arg(kRemote)), 0);
}

// The list holds every server's own files first, in server order, then the
// service directory's files for each server of this computer; a hidden file
// is nobody's log, and "*.log" ignores letter case.
TEST_F(LogAccessTest, ListHasAllServersOwnFilesFirstAndNoHiddenFiles)
{
    const char kSecond[] = "cccccccc-0000-0000-0000-000000000003";
    const QString secondDir = serviceDir.path() + "/srv2";
    ASSERT_TRUE(QDir().mkpath(secondDir));
    AddServer(kSecond, secondDir);
    ASSERT_TRUE(WriteFile(srvDir() + "/own.log", "first server\n"));
    // A file whose name starts with a dot must be neither listed nor readable.
    ASSERT_TRUE(WriteFile(srvDir() + "/.hidden.log", "not a log\n"));
    ASSERT_TRUE(WriteFile(secondDir + "/UPPER.LOG", "second server\n"));
    ASSERT_TRUE(WriteFile(serviceDir.path() + "/shared.log", "service side\n"));

    RecPtr list = Call("GET_LOGS");
    ASSERT_TRUE(list);
    const QStringList s = Sections(list);
    ASSERT_EQ(s.size(), 2);
    QStringList entries = s[1].split(',');
    ASSERT_EQ(entries.takeLast(), "");
    // Any other file of the service directory (the test's own log) comes
    // after the four; only the order of these matters.
    QStringList ours;
    for (const QString &e : entries)
        if (!e.endsWith("TrkService.log"))
            ours << e;
    EXPECT_EQ(ours, (QStringList{QString(kSrv) + "#own.log", QString(kSecond) + "#UPPER.LOG",
                                 QString(kSrv) + "#shared.log", QString(kSecond) + "#shared.log"}))
        << s[1].toStdString();

    // A file listed under the second server is readable under that server's GUID with its case
    // kept.
    RecPtr upper = Call("GET_LOG_DATA", Pair("UPPER.LOG", kSecond));
    ASSERT_TRUE(upper);
    EXPECT_EQ(Sections(upper).value(7), "second server");
    RecPtr hidden = Call("GET_LOG_DATA", Pair(".hidden.log"));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(FieldInt(hidden.get(), 0), -2);
}

// One limit case: a test name, the text given to LogReadLimitBytes, and the bytes it must return.
struct LogLimitCase {
    const char *name;
    const char *text;
    int64_t bytes;
};

class LogLimitTest : public ::testing::TestWithParam<LogLimitCase> {};

TEST_P(LogLimitTest, Bytes)
{
    // The limit text is in KiB, so "1" is 1024 bytes and "4096" is 4 MiB. Zero, negative or
    // non-numeric text falls back to one MiB, and anything above kMaxLogReadBytes is cut to it.
    EXPECT_EQ(LogReadLimitBytes(GetParam().text), GetParam().bytes);
}

// Each case takes its name field as its test name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, LogLimitTest,
                         ::testing::Values(LogLimitCase{"Zero", "0", kMiB}, LogLimitCase{"Negative", "-5", kMiB},
                                           LogLimitCase{"NotNumber", "abc", kMiB}, LogLimitCase{"One", "1", 1024},
                                           LogLimitCase{"FourMiB", "4096", 4 * kMiB},
                                           LogLimitCase{"Capped", "4294967295", kMaxLogReadBytes},
                                           LogLimitCase{"Huge", "99999999999999", kMaxLogReadBytes}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
