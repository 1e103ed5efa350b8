// The service's own files under a hostile environment: plain settings never
// leave the service directory and leftovers of a killed service are removed
// at start, backups are bounded, and a delete that cannot rewrite the index
// (full disk) keeps the index and the files in agreement.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/TestSupport.h"

using trktest::ChildProcess;

namespace {

struct ToolRun {
    int rc;
    std::string output;
};

ToolRun trkctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{TRKCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.rc = trktest::runProgram(argv, 60000, &r.output);
    return r;
}

// A configuration with no server of its own: installs and loads fast.
QByteArray settingsText(const QString &file, const QString &guid)
{
    return "[Common]\nServiceNum=1\nFile=" + file.toUtf8() + "\n[System]\nGUID=" + guid.toUtf8() +
           "\nGroupNum=1\nSrvNum=0\nProgNum=0\n[Groups]\nGroup_1=G\n[Group_1]\nGUID=grp-1\n"
           "[Service_1]\nGUID=node-1\nComputer=" +
           QHostInfo::localHostName().toUtf8() + "\n";
}

// The service directory on a small tmpfs in this test's own mount namespace.
class SmallTmpfs {
public:
    SmallTmpfs(const QString &dir, const char *size) : m_dir(dir.toStdString())
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", m_dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            m_error = strerror(errno);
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

bool fillDisk(const QString &path)
{
    int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static char block[65536];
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

class RepositoryFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_keys.isValid());
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_EQ(trkctl({"key", "new", key()}).rc, 0);
    }
    void TearDown() override { stop(); }
    void start(const QString &dir)
    {
        m_serviceDir = dir;
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), dir.toStdString()},
                                    {"TMPDIR=" + missingTmp().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000));
    }
    void stop()
    {
        if (m_service.pid() <= 0 || !m_service.running())
            return;
        m_service.signal(SIGTERM);
        int st = 0;
        EXPECT_TRUE(m_service.waitExit(60000, &st));
    }
    QString logPath() const { return m_serviceDir + "/TrkService.log"; }
    // The system's temporary folder as the service sees it: one that does
    // not exist, so any use of it fails loudly.
    QString missingTmp() const { return m_tmp.path() + "/missing"; }
    QString index() const { return m_serviceDir + "/SrvCfg.ini"; }
    std::string key() const { return (m_keys.path() + "/k.pem").toStdString(); }
    void setPassword()
    {
        const ToolRun r = trkctl({"repo", "passwd", "127.0.0.1", "--key", key(), "--password", "secret"});
        ASSERT_EQ(r.rc, 0) << r.output;
    }
    ToolRun upload(const QString &file, const QString &guid = "cfg-0001")
    {
        const QString p = m_keys.path() + "/up.ini";
        EXPECT_TRUE(trktest::writeFile(p, settingsText(file, guid)));
        return trkctl({"repo", "upload", "127.0.0.1", p.toStdString(), "--key", key()});
    }
    // Waits until the n-th install has restarted its configuration and its
    // handler has let go of its settings file (an install answers before that).
    bool waitInstalled(int n) const
    {
        for (int i = 0; i < 400; ++i) {
            const int loaded = QString::fromUtf8(trktest::readFile(logPath())).count("+ Загружена конфигурация");
            const QStringList temps = QDir(m_serviceDir).entryList({".trk-tmp-cfg-*"}, QDir::Files | QDir::Hidden);
            if (loaded >= n && temps.isEmpty())
                return true;
            usleep(50000);
        }
        return false;
    }
    QStringList listed() const
    {
        QSettings ini(index(), QSettings::IniFormat);
        QStringList out;
        for (int i = 1; i <= ini.value("Common/NumConf").toInt(); ++i)
            out << ini.value(QString("Common/Path_%1").arg(i)).toString();
        return out;
    }

    QTemporaryDir m_dir, m_keys, m_tmp;
    QString m_serviceDir;
    ChildProcess m_service;
};

TEST_F(RepositoryFilesTest, PlainSettingsStayInTheServiceDirectoryAndLeftoversGoAtStart)
{
    const QString dir = m_dir.path();
    ASSERT_TRUE(trktest::writeFile(dir + "/SrvCfg.ini", ""));
    // What a killed service leaves: unpacked settings and a half-written index copy.
    const QStringList stale = {".trk-tmp-cfg-Ab12Cd.ini", "SrvCfg.ini.Qw34Er"};
    for (const QString &n : stale)
        ASSERT_TRUE(trktest::writeFile(dir + "/" + n, "[Password]\n1=plain\n"));
    ASSERT_TRUE(trktest::writeFile(dir + "/notes.txt", "kept"));
    start(dir);
    for (const QString &n : stale)
        EXPECT_FALSE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir + "/notes.txt"));

    setPassword();
    ToolRun r = upload("plant.cfg");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(waitInstalled(1));
    // A restart of the whole set loads the repository again (a delete of a
    // second configuration).
    r = upload("other.cfg", "cfg-0002");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(waitInstalled(2));
    r = trkctl({"repo", "delete", "127.0.0.1", (dir + "/other.cfg").toStdString(), "--key", key(), "--password",
                "secret"});
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(trktest::waitForText(logPath(), "    + Загружена \n", 20000));
    stop();
    const QString log = QString::fromUtf8(trktest::readFile(logPath()));
    EXPECT_FALSE(log.contains("Ошибка создания временного файла")) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(missingTmp()));
    const QStringList hidden = QDir(dir).entryList({".trk-tmp-*"}, QDir::Files | QDir::Hidden);
    EXPECT_EQ(hidden, QStringList());
}

TEST_F(RepositoryFilesTest, OnlyTheNewestBackupsOfAFileAreKept)
{
    const QString dir = m_dir.path();
    ASSERT_TRUE(trktest::writeFile(dir + "/SrvCfg.ini", ""));
    // Older backups of plant.cfg, and one of another file that must stay.
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(trktest::writeFile(dir + QString("/plant.cfg_old_2020010%1_120000.cfg").arg(i), "old"));
    ASSERT_TRUE(trktest::writeFile(dir + "/other.cfg_old_20190101_120000.cfg", "old"));
    start(dir);
    setPassword();
    ToolRun r = upload("plant.cfg");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(waitInstalled(1));
    r = upload("plant.cfg");   // replaces it: one more backup
    ASSERT_EQ(r.rc, 0) << r.output;
    QStringList backups = QDir(dir).entryList({"plant.cfg_old_*.cfg"}, QDir::Files, QDir::Name);
    ASSERT_EQ(backups.size(), 5) << backups.join(' ').toStdString();
    EXPECT_EQ(backups.first(), "plant.cfg_old_20200104_120000.cfg");
    EXPECT_FALSE(backups.last().startsWith("plant.cfg_old_2020")) << "the new backup is kept";
    EXPECT_TRUE(QFileInfo::exists(dir + "/other.cfg_old_20190101_120000.cfg"));
}

TEST_F(RepositoryFilesTest, DeleteOnAFullDiskKeepsFileAndIndexInAgreement)
{
    SmallTmpfs fs(m_dir.path(), "4m");
    if (!fs.ok())
        GTEST_SKIP() << "needs a private mount namespace (root or unshare -r): " << fs.error();
    const QString dir = m_dir.path();
    ASSERT_TRUE(trktest::writeFile(dir + "/SrvCfg.ini", ""));
    start(dir);
    setPassword();
    ToolRun r = upload("plant.cfg");
    ASSERT_EQ(r.rc, 0) << r.output;
    const QString stored = dir + "/plant.cfg";
    const QByteArray content = trktest::readFile(stored);
    ASSERT_TRUE(content.startsWith("#LZ2"));
    ASSERT_EQ(listed(), QStringList{stored});
    ASSERT_TRUE(waitInstalled(1));

    ASSERT_TRUE(fillDisk(dir + "/filler"));
    r = trkctl({"repo", "delete", "127.0.0.1", stored.toStdString(), "--key", key(), "--password", "secret"});
    EXPECT_NE(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("Ошибка записи хранилища конфигураций"), std::string::npos) << r.output;
    EXPECT_EQ(listed(), QStringList{stored});
    EXPECT_EQ(trktest::readFile(stored), content) << "the listed file is back in place";

    // With space again the same delete goes through.
    ASSERT_TRUE(QFile::remove(dir + "/filler"));
    r = trkctl({"repo", "delete", "127.0.0.1", stored.toStdString(), "--key", key(), "--password", "secret"});
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(listed(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(stored));
    EXPECT_EQ(QDir(dir).entryList({".trk-tmp-*"}, QDir::Files | QDir::Hidden), QStringList());
    stop();   // before the tmpfs goes
}

TEST_F(RepositoryFilesTest, DeleteInterruptedByAKillIsMendedAtStart)
{
    const QString dir = m_dir.path();
    ASSERT_TRUE(trktest::writeFile(dir + "/SrvCfg.ini", ""));
    start(dir);
    setPassword();
    ToolRun r = upload("plant.cfg");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(waitInstalled(1));
    r = upload("gone.cfg", "cfg-0002");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(waitInstalled(2));
    stop();
    // Killed after moving the file aside, before the index was rewritten;
    // and one killed after the rewrite, before the file was removed.
    const QString stored = dir + "/plant.cfg";
    ASSERT_TRUE(QFile::rename(stored, dir + "/.trk-tmp-del-plant.cfg"));
    ASSERT_TRUE(trktest::writeFile(dir + "/.trk-tmp-del-unlisted.cfg", "#LZ2"));
    QFile::remove(logPath());
    start(dir);
    EXPECT_TRUE(QFileInfo::exists(stored));
    EXPECT_FALSE(QFileInfo::exists(dir + "/.trk-tmp-del-plant.cfg"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/.trk-tmp-del-unlisted.cfg"));
    const QString log = QString::fromUtf8(trktest::readFile(logPath()));
    EXPECT_FALSE(log.contains("не найдена")) << log.toStdString();
    EXPECT_EQ(log.count("    + Загружена"), 2) << log.toStdString();
}

}  // namespace
