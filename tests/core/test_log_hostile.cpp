// The service log against hostile texts and a hostile disk: control
// characters of client texts cannot make or forge a line, a full disk does
// not make every line re-read the log, and a killed cut leaves nothing behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"

namespace {

using trktest::kLogPrefixLen;

QStringList linesOf(const QString &path)
{
    QStringList l = QString::fromUtf8(trktest::readFile(path)).split('\n');
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

struct HostileCase {
    const char *name;
    std::function<void(CLogDebug &)> write;
    const char *expected;   // the one line, without its prefix
};

class LogHostileTextTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LogHostileTextTest, ControlCharactersAreEscapedAndTheLineStaysOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(CLogDebug::_setPath(dir.path()));
    g_aIsStoping = false;
    {
        CLogDebug line;
        GetParam().write(line);
    }
    const QStringList l = linesOf(dir.path() + "/TrkService.log");
    ASSERT_EQ(l.size(), 1) << trktest::readFile(dir.path() + "/TrkService.log").toStdString();
    EXPECT_EQ(l[0].mid(kLogPrefixLen).toStdString(), std::string(GetParam().expected));
}

RVRFieldVal memoField(const char *text, uint32_t len)
{
    RVRFieldVal v{};
    v.Kind = rvr_TMemo;
    v.Text = text;
    v.TextLen = len;
    return v;
}

const char kForged[] = "GET_STATUS\n=> 01.01.26 00:00:00.000 Пароль успешно изменен.";

INSTANTIATE_TEST_SUITE_P(
    Texts, LogHostileTextTest,
    ::testing::Values(
        HostileCase{"CStringLineFeed", [](CLogDebug &l) { l << "Пакет:" << kForged; },
                    "Пакет: GET_STATUS\\n=> 01.01.26 00:00:00.000 Пароль успешно изменен. "},
        HostileCase{"QStringCarriageReturnAndEscape",
                    [](CLogDebug &l) { l << QString::fromUtf8("имя\r\x1b[2Jконец"); },
                    "имя\\r\\x1b[2Jконец     "},
        HostileCase{"StdStringDelAndBell", [](CLogDebug &l) { l << std::string("a\x7f" "b\x07" "c"); },
                    "a\\x7fb\\x07c"},
        HostileCase{"FieldTextLineFeed",
                    [](CLogDebug &l) {
                        static const char t[] = "login\nforged";
                        l << memoField(t, sizeof(t) - 1);
                    },
                    "login\\nforged"},
        HostileCase{"CharItem", [](CLogDebug &l) { l << '\n'; }, "\\n "},
        HostileCase{"TabAndRussianKept", [](CLogDebug &l) { l << "Сервер\tзапущен"; }, "Сервер\tзапущен "},
        HostileCase{"QStringAstralAndRussian",
                    [](CLogDebug &l) { l << QString::fromUtf8("Служба \xF0\x9F\x94\xA7 ок"); },
                    "Служба \xF0\x9F\x94\xA7 ок     "}),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

TEST(LogStaleFiles, SettingThePathRemovesWhatAKilledCutLeft)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList stale = {".trk-tmp-log-Ab12Cd", "TrkService.log.x9Y8z7"};
    const QStringList kept = {"TrkService.log", "TrkService.log.old", "TrkService.log.1", "plant.cfg",
                              ".trk-tmp-log-notours"};
    for (const QString &n : stale + kept)
        ASSERT_TRUE(trktest::writeFile(dir.path() + "/" + n, "x\n"));
    ASSERT_TRUE(CLogDebug::_setPath(dir.path()));
    for (const QString &n : stale)
        EXPECT_FALSE(QFile::exists(dir.path() + "/" + n)) << n.toStdString();
    for (const QString &n : kept)
        EXPECT_TRUE(QFile::exists(dir.path() + "/" + n)) << n.toStdString();
}

// A small tmpfs in a mount namespace of this test's own; the service
// directory's disk fills up there without touching the machine's.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const QString &dir, const char *size) : m_dir(dir.toStdString())
    {
        if (unshare(CLONE_NEWNS) != 0) {
            m_error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", m_dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            m_error = std::string("mount: ") + strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~SmallTmpfs()
    {
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_mounted; }
    const std::string &error() const { return m_error; }

private:
    std::string m_dir, m_error;
    bool m_mounted = false;
};

// Fills the file system of `path` up to its last byte.
bool fillDisk(const QString &path)
{
    int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static char block[65536];
    memset(block, 'f', sizeof(block));
    size_t chunk = sizeof(block);
    for (;;) {
        ssize_t n = write(fd, block, chunk);
        if (n > 0)
            continue;
        if (n < 0 && errno == ENOSPC && chunk > 1) {
            chunk /= 2;
            continue;
        }
        break;
    }
    close(fd);
    return errno == ENOSPC;
}

TEST(LogFullDisk, FailedCutIsNotRetriedOnEveryLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SmallTmpfs fs(dir.path(), "24m");
    if (!fs.ok())
        GTEST_SKIP() << "needs a private mount namespace (root or unshare -r): " << fs.error();
    const QString log = dir.path() + "/TrkService.log";
    {
        // Whole lines, past the limit.
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray line(99, 'z');
        QByteArray block;
        for (int i = 0; i < 1000; ++i)
            block += line + '\n';
        while (f.size() <= CLogDebug::kMaxSize + 100000)
            ASSERT_EQ(f.write(block), block.size());
    }
    ASSERT_TRUE(fillDisk(dir.path() + "/filler"));
    ASSERT_TRUE(CLogDebug::_setPath(dir.path()));
    g_aIsStoping = false;
    const unsigned long before = CLogDebug::cutAttempts();
    for (int i = 0; i < 200; ++i)
        CLogDebug() << "строка" << i;
    EXPECT_EQ(CLogDebug::cutAttempts() - before, 1u) << "one try, then a pause until the log grows or time passes";
    // The failed cut left no temporary file behind.
    QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    EXPECT_EQ(names, (QStringList{"TrkService.log", "filler"}));

    // Space again: the log grows by the retry margin, and the next cut succeeds.
    ASSERT_TRUE(QFile::remove(dir.path() + "/filler"));
    const QByteArray pad(1000, 'p');
    for (long grown = 0; grown <= CLogDebug::kCutRetryGrowth; grown += pad.size())
        CLogDebug() << pad.constData();
    EXPECT_EQ(CLogDebug::cutAttempts() - before, 2u);
    EXPECT_LE(QFileInfo(log).size(), CLogDebug::kKeepSize + 65536);
}

}  // namespace
