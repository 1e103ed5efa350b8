// Restarting the supervised set in place: a whole new run after a delete, one
// configuration replaced after an install, and nothing left behind by either.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mqueue.h>
#include <thread>
#include <unistd.h>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "service/ServiceRun.h"
#include "supervision/ChildWatcher.h"
#include "supervision/ServerPrograms.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kComputer = "trktesthost";

int threadCount() { return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); }

// Processes whose command line mentions `text`, wherever they were reparented.
std::vector<int> processesMentioning(const QString &text)
{
    std::vector<int> pids;
    const QByteArray needle = text.toLocal8Bit();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric || pid == getpid())
            continue;
        QByteArray cmd = trktest::readFile("/proc/" + entry + "/cmdline");
        cmd.replace('\0', ' ');
        if (cmd.contains(needle))
            pids.push_back(pid);
    }
    return pids;
}

// Children of this process, zombies included.
// The /proc stat lines of this process's children, to tell what is left.
std::string childList()
{
    std::string out;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = trktest::readFile("/proc/" + entry + "/stat");
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            out += stat.left(close + 4).toStdString() + "\n";
    }
    return out;
}

int childCount()
{
    int n = 0;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = trktest::readFile("/proc/" + entry + "/stat");
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            ++n;
    }
    return n;
}

bool queueExists(const QString &name)
{
    mqd_t q = mq_open(("/" + name).toLocal8Bit().constData(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

using trktest::waitFor;

class SupervisedRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        g_aIsStoping = false;
        g_sCompName = kComputer;
        g_sDirPath = m_dir.path() + "/";
        ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
        ASSERT_EQ(QDir::setCurrent(m_dir.path()), true);
        if (RVSockIsActive() == RVX_ERR_INACTIVE) {
            ASSERT_EQ(RVSockInit(4), 0);
        }
        ASSERT_EQ(RVXInit(), 0);
        m_set.dir = m_dir.path();
        m_set.computer = kComputer;
        m_set.demoBinary = TRK_DEMO_SERVER_BIN;
        const int base = 40000 + (getpid() % 2000) * 10;
        m_set.serverPorts = {base + 1, base + 2};
        m_set.programs = 2;
    }
    void TearDown() override
    {
        UninitAllDedicatedService();
        EXPECT_TRUE(g_SrvList.isEmpty());
        EXPECT_TRUE(g_ProgList.isEmpty());
        EXPECT_TRUE(g_ConfigList.isEmpty());
        EXPECT_TRUE(processesMentioning(m_dir.path()).empty());
        EXPECT_EQ(queuesLeft(), 0);
    }

    // Stop events of the set that exist now.
    int queuesLeft() const
    {
        int n = 0;
        for (const QString &guid : m_set.serverGuids)
            n += queueExists(QString("StopTrkSrvNOVRA14_%1_%2").arg(kComputer, guid));
        for (const QString &event : m_set.programEvents)
            n += queueExists(event);
        return n;
    }
    int filledStatusTexts() const
    {
        std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
        int n = 0;
        for (SSrvDescr *s : g_SrvList) {
            ReadLocker read(s->lock);
            n += !s->statusText.isEmpty();
        }
        return n;
    }
    // Two servers and two programs running, with their events and links.
    bool waitRunUp(int timeoutMs) const
    {
        return waitFor(
            [&] {
                return processesMentioning(m_dir.path()).size() == 4 && queuesLeft() == 4 &&
                       filledStatusTexts() == 2;
            },
            timeoutMs);
    }
    int logCount(const QString &text) const { return trktest::countText(m_dir.path() + "/TrkService.log", text); }

    QTemporaryDir m_dir;
    trktest::SupervisedSet m_set;
};

TEST_F(SupervisedRestart, HundredNewRunsLeaveNoProcessThreadOrQueueBehind)
{
    ASSERT_TRUE(m_set.writeRepository());
    const int baseThreads = threadCount();
    InitDedicatedService();
    ASSERT_TRUE(waitRunUp(60000)) << trktest::readFile(m_dir.path() + "/TrkService.log").toStdString();
    // Threads of a run: two start threads, one thread for the links of all
    // servers and the one child watcher; no thread per running child (the
    // short threads that announce the starts end once they handed their
    // child to the watcher).
    const int runThreads = 4;
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseThreads + runThreads; }, 30000))
        << threadCount() - baseThreads << " threads of the run";
    EXPECT_EQ(ChildWatcher::instance().count(nullptr), 4);

    const char *env = getenv("TRK_RESTART_ROUNDS");
    const int rounds = env ? atoi(env) : 100;
    for (int i = 0; i < rounds; ++i) {
        UninitAllDedicatedService();
        InitDedicatedService();
    }
    ASSERT_TRUE(waitRunUp(60000)) << processesMentioning(m_dir.path()).size() << " " << queuesLeft() << " " << filledStatusTexts() << "\n" << trktest::readFile(m_dir.path() + "/TrkService.log").right(6000).toStdString();
    EXPECT_EQ(processesMentioning(m_dir.path()).size(), 4u);
    // Children of the earlier runs are reaped, and their threads end, by
    // their own monitor threads: wait for that rather than catch it midway.
    EXPECT_TRUE(waitFor([] { return childCount() == 4; }, 30000)) << childList();
    EXPECT_EQ(queuesLeft(), 4);
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseThreads + runThreads; }, 30000))
        << threadCount() << " threads, expected " << baseThreads + runThreads;
    EXPECT_EQ(g_SrvList.size(), 2);
    EXPECT_EQ(g_ProgList.size(), 2);
    EXPECT_EQ(g_ConfigList.size(), 1);
    EXPECT_EQ(g_GroupList.size(), 1);
    EXPECT_EQ(g_ServiceList.size(), 1);
    EXPECT_EQ(logCount("Аварийное завершение"), 0);

    UninitAllDedicatedService();
    EXPECT_TRUE(processesMentioning(m_dir.path()).empty());
    EXPECT_TRUE(waitFor([] { return childCount() == 0; }, 30000)) << childList();
    EXPECT_EQ(queuesLeft(), 0);
    // Only the child watcher stays, idle, and it holds nothing any more.
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseThreads + 1; }, 30000)) << threadCount();
    EXPECT_EQ(ChildWatcher::instance().count(nullptr), 0);
}

TEST_F(SupervisedRestart, ReinstallOfOneConfigurationNeverDuplicatesIt)
{
    const QString path = m_set.writePlain();
    ASSERT_FALSE(path.isEmpty());
    InitDedicatedService("plant", path);
    ASSERT_TRUE(waitRunUp(15000));
    for (int i = 0; i < 3; ++i) {
        UninitDedicatedService(m_set.configGuid.toUpper());
        EXPECT_TRUE(g_SrvList.isEmpty());
        EXPECT_TRUE(g_ProgList.isEmpty());
        EXPECT_TRUE(g_ConfigList.isEmpty());
        EXPECT_TRUE(g_GroupList.isEmpty());
        EXPECT_TRUE(g_ServiceList.isEmpty());
        EXPECT_TRUE(processesMentioning(m_dir.path()).empty());
        InitDedicatedService("plant", path);
    }
    ASSERT_TRUE(waitRunUp(15000));
    EXPECT_EQ(g_SrvList.size(), 2);
    EXPECT_EQ(g_ProgList.size(), 2);
    EXPECT_EQ(logCount("    + Загружена конфигурация plant"), 4);
}

TEST_F(SupervisedRestart, RemovingOneConfigurationKeepsTheOthersStartThreads)
{
    // A delayed program of configuration A is started after B was removed.
    trktest::SupervisedSet other = m_set;
    other.file = "other.cfg";
    other.serverPorts = {};
    other.programs = 0;
    other.configGuid.clear();
    const QString pathB = other.writePlain();
    m_set.serverPorts = {};
    m_set.programs = 1;
    QByteArray text = m_set.settings();
    text.replace("Autostart=1\n", "Autostart=1\nStartTimeout=2\n");
    ASSERT_TRUE(trktest::writeFile(m_dir.path() + "/" + m_set.file, text));

    InitDedicatedService("A", m_dir.path() + "/" + m_set.file);
    InitDedicatedService("B", pathB);
    UninitDedicatedService(other.configGuid);
    EXPECT_EQ(g_ConfigList.size(), 1);
    EXPECT_TRUE(waitFor([&] { return queuesLeft() == 1; }, 6000));
}

}  // namespace
