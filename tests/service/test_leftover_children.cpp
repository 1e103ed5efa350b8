// A service killed outright (SIGKILL) leaves its servers and programs
// running. A new service on the same directory must stop them (their stop
// event, then the process group killed after the grace period) before it
// starts its own set: never two copies of a server, nothing of the old set
// left after the new service's shutdown.
#include <gtest/gtest.h>

#include <QHostInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

using trktest::kWaitMs;
// The leftover program's grace period (10 s) and the start-up after it.
constexpr int kGraceWaitMs = 60000;
const char kStarted[] = "Сервис NOVRA-14 Control - запущен";

using trktest::livePidsMentioning;

bool alive(int pid) { return trktest::processAlive(pid); }

// Pids that wrote `what` into a demo log ("<pid> <what>" lines).
std::set<int> pidsLogging(const QString &log, const QString &what)
{
    std::set<int> pids;
    for (const QString &line : QString::fromUtf8(trktest::readFile(log)).split('\n')) {
        const int blank = line.indexOf(' ');
        if (blank > 0 && line.mid(blank + 1) == what)
            pids.insert(line.left(blank).toInt());
    }
    return pids;
}

class LeftoverChildren : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        log = dir.path() + "/TrkService.log";
    }
    void TearDown() override
    {
        int st = 0;
        for (ChildProcess *svc : {&first, &second})
            if (svc->signal(SIGTERM))
                svc->waitExit(kGraceWaitMs * 2, &st);
        // Whatever a failed test left of either set.
        for (int pid : livePidsMentioning(dir.path()))
            kill(-pid, SIGKILL);
    }

    // The command line of the child with demo Id `id`.
    QString commandOf(int id) const { return QString("trk-demo-server %1 %2").arg(id).arg(set.dir); }

    // Exactly one live process for each demo Id of `ids`; their pids by Id.
    bool oneCopyEach(const std::vector<int> &ids, std::map<int, int> *pids) const
    {
        for (int id : ids) {
            const std::set<int> found = livePidsMentioning(commandOf(id) + "/");
            if (found.size() != 1)
                return false;
            (*pids)[id] = *found.begin();
        }
        return true;
    }

    bool startService(ChildProcess &svc, const std::vector<std::string> &env = {})
    {
        return svc.start({trktest::serviceBinary(), dir.path().toStdString()}, env);
    }

    bool waitStarted(int count, int timeoutMs = kWaitMs)
    {
        return trktest::waitFor([&]() { return trktest::countText(log, kStarted) >= count; }, timeoutMs);
    }

    // Kills the first service outright and waits until it is gone.
    void killFirst()
    {
        ASSERT_TRUE(first.signal(SIGKILL));
        int st = 0;
        ASSERT_TRUE(first.waitExit(kWaitMs, &st));
    }

    std::string Log() const { return trktest::readFile(log).toStdString(); }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    QString log;
    ChildProcess first, second;
};

TEST_F(LeftoverChildren, RestartAfterKillStopsTheOldSetThroughItsEventsFirst)
{
    const int base = 44000 + (getpid() % 2000) * 10;
    set.serverPorts = {base + 1, base + 2};
    set.programs = 1;
    ASSERT_TRUE(set.writeRepository());
    const std::vector<int> ids = {1, 2, 11};

    ASSERT_TRUE(startService(first));
    ASSERT_TRUE(waitStarted(1)) << Log();
    std::map<int, int> old;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            return oneCopyEach(ids, &old) && trktest::countText(set.demoLog(1), "listening") >= 1 &&
                   trktest::countText(set.demoLog(2), "listening") >= 1;
        },
        kWaitMs))
        << Log();

    killFirst();
    // The fault's precondition: the old set outlives its service.
    for (int id : ids)
        ASSERT_TRUE(alive(old[id])) << "Id " << id;

    ASSERT_TRUE(startService(second));
    ASSERT_TRUE(waitStarted(2)) << Log();
    // Before the new service reported itself started, every old child had
    // its stop event and ended through it.
    for (int id : ids) {
        EXPECT_FALSE(alive(old[id])) << "Id " << id << "\n" << Log();
        const QString demoLog = set.demoLog(id);
        EXPECT_EQ(pidsLogging(demoLog, "stop message").count(old[id]), 1u) << "Id " << id;
        EXPECT_EQ(pidsLogging(demoLog, "orderly stop").count(old[id]), 1u) << "Id " << id;
    }
    EXPECT_GE(trktest::countText(log, "завершился по событию останова."), 3) << Log();

    // One copy of each, a new one; the servers own their ports again.
    std::map<int, int> fresh;
    ASSERT_TRUE(trktest::waitFor([&]() { return oneCopyEach(ids, &fresh); }, kWaitMs)) << Log();
    for (int id : ids)
        EXPECT_NE(fresh[id], old[id]);
    for (int id : {1, 2}) {
        ASSERT_TRUE(trktest::waitFor(
            [&]() {
                return pidsLogging(set.demoLog(id), QString("listening %1").arg(set.serverPorts[size_t(id - 1)]))
                           .count(fresh[id]) == 1;
            },
            kWaitMs))
            << "Id " << id;
        EXPECT_EQ(trktest::countText(set.demoLog(id), "listen failed"), 0) << "Id " << id;
    }

    // The new service's shutdown leaves nothing of either set.
    ASSERT_TRUE(second.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(second.waitExit(kGraceWaitMs, &st));
    EXPECT_TRUE(livePidsMentioning(dir.path()).empty()) << Log();
}

TEST_F(LeftoverChildren, LeftoverThatIgnoresItsEventIsKilledWithItsGroupAfterTheGrace)
{
    set.programs = 1;
    ASSERT_TRUE(set.writeRepository());
    const QString demoLog = set.demoLog(11);

    // The first set ignores its stop event and leaves a child that ignores
    // SIGTERM in its process group.
    ASSERT_TRUE(startService(first, {"TRK_DEMO_IGNORE_STOP=1", "TRK_DEMO_FORK_CHILD=2"}));
    ASSERT_TRUE(waitStarted(1)) << Log();
    int leader = 0, forked = 0;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            const std::set<int> started = pidsLogging(demoLog, "started id 11");
            const std::set<int> fork = pidsLogging(demoLog, "forked child");
            if (started.size() != 1 || fork.size() != 1)
                return false;
            leader = *started.begin();
            forked = *fork.begin();
            return true;
        },
        kWaitMs))
        << Log();

    killFirst();
    ASSERT_TRUE(alive(leader));
    ASSERT_TRUE(alive(forked));

    ASSERT_TRUE(startService(second));
    ASSERT_TRUE(waitStarted(2, kGraceWaitMs)) << Log();
    EXPECT_FALSE(alive(leader)) << Log();
    EXPECT_FALSE(alive(forked)) << Log();
    EXPECT_EQ(pidsLogging(demoLog, "stop message ignored").count(leader), 1u);
    EXPECT_EQ(trktest::countText(log, "остановлен принудительно."), 1) << Log();

    // The new program runs alone.
    ASSERT_TRUE(trktest::waitFor([&]() { return pidsLogging(demoLog, "started id 11").size() == 2; }, kWaitMs));
    std::set<int> leaders;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            leaders = livePidsMentioning(commandOf(11) + "/");
            return leaders.size() == 1;
        },
        kWaitMs));
    EXPECT_EQ(leaders.count(leader), 0u);
}

TEST_F(LeftoverChildren, SecondServiceOnTheSameDirectoryLeavesTheRunningSetAlone)
{
    // What the record names belongs to a live service here: a second one
    // must refuse before it touches any of it.
    set.programs = 1;
    ASSERT_TRUE(set.writeRepository());
    ASSERT_TRUE(startService(first));
    ASSERT_TRUE(waitStarted(1)) << Log();
    std::set<int> running;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            running = livePidsMentioning(commandOf(11) + "/");
            return running.size() == 1 && trktest::countText(log, "запущена от имени СЛУЖБЫ.") == 1;
        },
        kWaitMs));
    std::string out;
    EXPECT_EQ(trktest::runProgram({trktest::serviceBinary(), dir.path().toStdString()}, kWaitMs, &out), 255) << out;
    EXPECT_TRUE(alive(*running.begin()));
    EXPECT_EQ(trktest::countText(log, "Найден процесс, оставленный прежним запуском службы"), 0) << Log();
    EXPECT_EQ(pidsLogging(set.demoLog(11), "stop message").size(), 0u);
}

}  // namespace
