// The service log: item formats, the line prefix, the size limit and whole lines
// under concurrent writers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "RVXServer/RecordTypes.h"
#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"

namespace {

using trktest::kLogPrefixLen;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
        // The Monitor framework registers its record names when a server is
        // made; these tests make none.
        SetLogRecordNamer(&RvxTypeLogName);
        g_aIsStoping = false;
    }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    QStringList lines() const
    {
        QString text = QString::fromLocal8Bit(trktest::readFile(logPath()));
        QStringList l = text.split('\n');
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
    QTemporaryDir m_dir;
};

struct ItemCase {
    const char *name;
    std::function<void(CLogDebug &)> write;
    const char *expected;   // the line without its prefix
};

RVRFieldVal textField(int kind, const char *text)
{
    RVRFieldVal v{};
    v.Kind = kind;
    v.Text = text;
    v.TextLen = static_cast<uint32_t>(strlen(text));
    return v;
}

class LogItemTest : public LogTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(LogItemTest, WritesItemAsSpecified)
{
    {
        CLogDebug line;
        GetParam().write(line);
    }
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 1);
    EXPECT_EQ(l[0].mid(kLogPrefixLen).toStdString(), std::string(GetParam().expected));
}

RVRRec recordOfType(int type)
{
    RVRRec r{};
    r.Hdr.Type = type;
    return r;
}

const std::string kLongText(200, 'x');

INSTANTIATE_TEST_SUITE_P(
    Items, LogItemTest,
    ::testing::Values(
        ItemCase{"QtStringFiveBlanks", [](CLogDebug &l) { l << QString("Сервер"); }, "Сервер     "},
        ItemCase{"CStringOneBlank", [](CLogDebug &l) { l << "abc"; }, "abc "},
        ItemCase{"StdStringNoBlank", [](CLogDebug &l) { l << std::string("abc"); }, "abc"},
        ItemCase{"NullCStringNothing", [](CLogDebug &l) { l << static_cast<const char *>(nullptr) << "x"; }, "x "},
        ItemCase{"Bools", [](CLogDebug &l) { l << true << false; }, "true false "},
        ItemCase{"Char", [](CLogDebug &l) { l << 'Z'; }, "Z "},
        ItemCase{"Ints", [](CLogDebug &l) { l << -5 << 7L << 3u << 4ul; }, "-5 7 3 4 "},
        ItemCase{"LongLongUnsigned", [](CLogDebug &l) { l << 42LL; }, "42 "},
        ItemCase{"Double", [](CLogDebug &l) { l << 1.5; }, "1.500000 "},
        ItemCase{"WideString", [](CLogDebug &l) { l << L"wide"; }, "wide "},
        ItemCase{"Chain", [](CLogDebug &l) { l << "Сервер" << QString("h:1") << "остановлен штатно."; },
                 "Сервер h:1     остановлен штатно. "},
        ItemCase{"FieldTypeNames",
                 [](CLogDebug &l) { l << CLogFieldType{rvr_TBool} << CLogFieldType{rvr_TBlob} << CLogFieldType{42}; },
                 "rvr_TBool rvr_TBlob rvr_TNone "},
        ItemCase{"FieldValueInt",
                 [](CLogDebug &l) { RVRFieldVal v{}; v.Kind = rvr_TInt32; v.V.i32 = -12; l << v; }, "-12 "},
        ItemCase{"FieldValueBool",
                 [](CLogDebug &l) { RVRFieldVal v{}; v.Kind = rvr_TBool; v.V.b = 1; l << v; }, "true "},
        ItemCase{"FieldValueMemoNoBlank", [](CLogDebug &l) { l << textField(rvr_TMemo, "memo"); }, "memo"},
        ItemCase{"FieldValueUnknownKind", [](CLogDebug &l) { RVRFieldVal v{}; v.Kind = 77; l << v; }, "No-Ne"},
        ItemCase{"RecordTypeName", [](CLogDebug &l) { RVRRec r = recordOfType(3); l << &r; }, "RVX_TYPE_CHANGE "},
        ItemCase{"RecordTypeDigits", [](CLogDebug &l) { RVRRec r = recordOfType(13); l << &r; }, "13 "},
        ItemCase{"RecordNullNothing", [](CLogDebug &l) { l << static_cast<const RVRRec *>(nullptr); }, ""}),
    [](const ::testing::TestParamInfo<ItemCase> &info) { return std::string(info.param.name); });

// Text fields are written up to 127 bytes.
TEST_F(LogTest, FieldTextIsCutAt127Bytes)
{
    { CLogDebug() << textField(rvr_TBlob, kLongText.c_str()); }
    EXPECT_EQ(lines().at(0).mid(kLogPrefixLen), QString(127, 'x'));
}

TEST_F(LogTest, PrefixHasDateTimeAndMilliseconds)
{
    { CLogDebug() << "x"; }
    const QRegularExpression re("^=> \\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d x $");
    EXPECT_TRUE(re.match(lines().at(0)).hasMatch()) << lines().at(0).toStdString();
}

TEST_F(LogTest, TooLongDirectoryIsRefusedAndPathKept)
{
    const std::string before = CLogDebug::path();
    EXPECT_FALSE(CLogDebug::_setPath(std::string(300, 'd').c_str()));
    EXPECT_EQ(CLogDebug::path(), before);
}

// Fills the log with numbered lines to just over the limit.
void fillLog(const QString &path, long size)
{
    FILE *f = fopen(path.toLocal8Bit().constData(), "wb");
    ASSERT_NE(f, nullptr);
    long written = 0;
    for (int i = 0; written < size; ++i) {
        char line[64];
        int n = snprintf(line, sizeof(line), "=> old line %09d ....................\n", i);
        if (written + n > size)
            n = static_cast<int>(size - written);
        fwrite(line, 1, static_cast<size_t>(n), f);
        written += n;
    }
    fclose(f);
}

TEST_F(LogTest, OversizeLogIsCutToItsTailStartingWithAWholeLine)
{
    fillLog(logPath(), CLogDebug::kMaxSize + 1);
    { CLogDebug() << "new line"; }
    const QByteArray data = trktest::readFile(logPath());
    EXPECT_LE(data.size(), CLogDebug::kKeepSize + 64);
    EXPECT_TRUE(data.startsWith("=> old line ")) << data.left(60).toStdString();
    const QList<QByteArray> l = data.split('\n');
    EXPECT_EQ(l.first().size(), QByteArray("=> old line 000000000 ....................").size());
    EXPECT_TRUE(data.endsWith("new line \n"));
    // Nothing but the log and its archive remain in the folder (the cut goes
    // through a renamed temporary file).
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{"TrkService.log", "TrkService.log.1"}));
}

// Appends numbered lines "=> line N" (N from *next on) until the file has
// more than `size` bytes.
void appendNumbered(const QString &path, long size, int *next)
{
    FILE *f = fopen(path.toLocal8Bit().constData(), "ab");
    ASSERT_NE(f, nullptr);
    long written = ftell(f);
    while (written <= size) {
        char line[64];
        const int n = snprintf(line, sizeof(line), "=> line %09d ..............................\n", (*next)++);
        fwrite(line, 1, size_t(n), f);
        written += n;
    }
    fclose(f);
}

// What a cut removes is not lost: it goes to "TrkService.log.1", with the
// log's mode; the archive followed by the log is exactly what was written.
TEST_F(LogTest, CutPartGoesToTheArchiveWithTheLogsMode)
{
    int next = 0;
    appendNumbered(logPath(), CLogDebug::kMaxSize, &next);
    ASSERT_EQ(chmod(logPath().toLocal8Bit().constData(), 0640), 0);
    const QByteArray before = trktest::readFile(logPath());
    { CLogDebug() << "new line"; }
    const QByteArray archive = trktest::readFile(logPath() + ".1");
    const QByteArray log = trktest::readFile(logPath());
    ASSERT_FALSE(archive.isEmpty());
    EXPECT_LE(log.size(), CLogDebug::kKeepSize + 64);
    EXPECT_TRUE(archive.endsWith('\n'));
    EXPECT_TRUE(log.startsWith("=> line "));
    const QByteArray whole = archive + log;
    EXPECT_TRUE(whole.startsWith(before));
    EXPECT_TRUE(whole.endsWith("new line \n"));
    EXPECT_EQ(whole.size() - before.size(), log.size() - log.lastIndexOf("\n=>") - 1);
    struct stat st;
    ASSERT_EQ(stat((logPath() + ".1").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Many cuts: the archive passes to a second generation before it would grow
// past the log's own limit; the three files hold one unbroken run of the
// newest lines.
TEST_F(LogTest, ArchiveKeepsTwoGenerationsWithoutAGap)
{
    int next = 0;
    for (int cut = 0; cut < 8; ++cut) {
        appendNumbered(logPath(), CLogDebug::kMaxSize, &next);
        CLogDebug() << "=> line" << QByteArray::number(next++).rightJustified(9, '0').constData();
    }
    ASSERT_GE(CLogDebug::cutAttempts(), 8u);
    const QByteArray second = trktest::readFile(logPath() + ".2");
    const QByteArray first = trktest::readFile(logPath() + ".1");
    ASSERT_FALSE(second.isEmpty());
    ASSERT_FALSE(first.isEmpty());
    EXPECT_LE(second.size(), CLogDebug::kMaxSize);
    EXPECT_LE(first.size(), CLogDebug::kMaxSize);
    EXPECT_FALSE(QFileInfo::exists(logPath() + ".3"));

    // Every line carries its number after "line "; they must follow each
    // other from the oldest archived one to the last written.
    const QList<QByteArray> all = (second + first + trktest::readFile(logPath())).split('\n');
    QRegularExpression number("line +(\\d{9})");
    int expected = -1;
    int seen = 0;
    for (const QByteArray &l : all) {
        if (l.isEmpty())
            continue;
        const QRegularExpressionMatch m = number.match(QString::fromLatin1(l));
        ASSERT_TRUE(m.hasMatch()) << l.left(80).toStdString();
        const int n = m.captured(1).toInt();
        if (expected >= 0)
            ASSERT_EQ(n, expected) << "a gap after line " << expected - 1;
        expected = n + 1;
        ++seen;
    }
    EXPECT_EQ(expected, next);
    EXPECT_GT(seen, 0);
    // Far more than the log alone keeps.
    EXPECT_GT(second.size() + first.size() + trktest::readFile(logPath()).size(),
              CLogDebug::kMaxSize + CLogDebug::kKeepSize);
}

// A text of any length costs the log at most kItemMax bytes of it.
TEST_F(LogTest, VeryLongItemsAreCutWithTheirSize)
{
    const std::string big(1 << 20, 'a');
    const QString bigQ(1 << 20, QChar(0x0436));
    { CLogDebug() << big.c_str() << bigQ << big; }
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 1);
    EXPECT_LT(l[0].toUtf8().size(), 3 * CLogDebug::kItemMax + 200);
    EXPECT_EQ(l[0].count(QString("…(%1 bytes)").arg(1 << 20)), 2);
    EXPECT_EQ(l[0].count(QString("…(%1 bytes)").arg(2 << 20)), 1);
}

TEST_F(LogTest, LogAtTheLimitIsNotCut)
{
    // The check runs before each item, after the prefix: a file that stays
    // within the limit is left whole.
    fillLog(logPath(), CLogDebug::kMaxSize - 100);
    { CLogDebug() << "x"; }
    EXPECT_EQ(trktest::readFile(logPath()).size(), CLogDebug::kMaxSize - 100 + kLogPrefixLen + 3);
}

TEST_F(LogTest, NoCutWhileStopping)
{
    fillLog(logPath(), CLogDebug::kMaxSize + 1);
    g_aIsStoping = true;
    { CLogDebug() << "x"; }
    g_aIsStoping = false;
    EXPECT_GT(trktest::readFile(logPath()).size(), CLogDebug::kMaxSize);
}

TEST_F(LogTest, KeptTailWithNulBytesIsWrittenWhole)
{
    // A NUL byte inside the kept part must not end the copy.
    fillLog(logPath(), CLogDebug::kMaxSize + 1);
    FILE *f = fopen(logPath().toLocal8Bit().constData(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, -1000, SEEK_END);
    fputc(0, f);
    fclose(f);
    { CLogDebug() << "after"; }
    const QByteArray data = trktest::readFile(logPath());
    EXPECT_TRUE(data.endsWith("after \n"));
    EXPECT_TRUE(data.contains('\0'));
    EXPECT_GT(data.size(), CLogDebug::kKeepSize - 1100);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                CLogDebug() << "thread" << t << "line" << i << QString("end");
        });
    for (auto &th : threads)
        th.join();
    const QStringList l = lines();
    ASSERT_EQ(l.size(), kThreads * kLines);
    const QRegularExpression re("^=> [0-9.: ]{21} thread (\\d+) line (\\d+) end     $");
    std::set<std::pair<int, int>> seen;
    for (const QString &line : l) {
        auto m = re.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        seen.insert({m.captured(1).toInt(), m.captured(2).toInt()});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
