// The child watcher: one thread sees the end of every watched process
// through its pidfd and hands each end to a thread of its owner; joining an
// owner waits for both. Real processes throughout; programs under su and
// without pidfds through the whole program life cycle.
#include <gtest/gtest.h>

#include <pwd.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FakeSysCalls.h"
#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ChildWatcher.h"
#include "supervision/Process.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ThreadRegistry.h"
#include "support/TestSupport.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

using trktest::waitFor;

// A child of ours that runs until it is killed.
pid_t spawnSleeper()
{
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "600";
    char *argv[] = {sleepPath, seconds, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void reap(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends handled so far, by owner index.
class EndLog {
public:
    void add(int owner)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ends[owner];
    }
    int owners()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_ends.size());
    }
    int of(int owner)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ends.find(owner);
        return it == m_ends.end() ? 0 : it->second;
    }

private:
    std::mutex m_mutex;
    std::map<int, int> m_ends;   // guarded by m_mutex
};

TEST(ChildWatcher, ManyChildrenEndingAtOnceAllGetTheirEndHandlingAndASlowOneDelaysNone)
{
    constexpr int kChildren = 24;
    ChildWatcher &watcher = ChildWatcher::instance();
    int owners[kChildren];
    std::vector<pid_t> pids;
    EndLog ends;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = spawnSleeper();
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        ASSERT_TRUE(watcher.watch(&owners[i], pid, [i, pid, released, &ends]() {
            // The first end handling is slow: it must hold up no other.
            if (i == 0)
                released.wait_for(std::chrono::seconds(60));
            reap(pid);
            ends.add(i);
        }));
    }
    for (int i = 0; i < kChildren; ++i)
        EXPECT_EQ(watcher.count(&owners[i]), 1);
    // No thread waits beside a running child.
    for (int i = 0; i < kChildren; ++i)
        EXPECT_EQ(ThreadRegistry::instance().pending(&owners[i]), 0);

    for (pid_t pid : pids)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return ends.owners() == kChildren - 1; }, 30000)) << ends.owners();
    EXPECT_EQ(ends.of(0), 0);
    // The slow one's registration is gone, its thread still works: not joined.
    EXPECT_EQ(watcher.count(&owners[0]), 0);
    EXPECT_FALSE(ChildWatcher::joinOwner(&owners[0], 100));

    release.set_value();
    EXPECT_TRUE(ChildWatcher::joinOwner(&owners[0], 30000));
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(ends.of(i), 1) << i;
        EXPECT_TRUE(ChildWatcher::joinOwner(&owners[i], 30000)) << i;
        EXPECT_EQ(watcher.count(&owners[i]), 0) << i;
    }
}

TEST(ChildWatcher, JoinWhileTheChildRunsIsFalseWithinItsBoundAndTrueOnceItsEndWasHandled)
{
    const int owner = 0;
    const pid_t pid = spawnSleeper();
    ASSERT_GT(pid, 0);
    std::atomic<bool> handled{false};
    ASSERT_TRUE(ChildWatcher::instance().watch(&owner, pid, [pid, &handled]() {
        // The join must wait for the end handling, not only for the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reap(pid);
        handled = true;
    }));
    EXPECT_FALSE(ChildWatcher::joinOwner(&owner, 300));
    EXPECT_EQ(ChildWatcher::instance().count(&owner), 1);
    EXPECT_FALSE(handled.load());

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(ChildWatcher::joinOwner(&owner, 30000));
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(ChildWatcher::instance().count(&owner), 0);
    EXPECT_EQ(ThreadRegistry::instance().pending(&owner), 0);
}

TEST(ChildWatcher, ProcessThatIsNotOurChildIsSeenWhenItEnds)
{
    // The shell ends at once; its background sleep is left to init.
    std::string out;
    ASSERT_EQ(trktest::runProgram({"/bin/sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"}, 10000, &out),
              0);
    const pid_t orphan = atoi(out.c_str());
    ASSERT_GT(orphan, 0);
    const int owner = 0;
    std::atomic<bool> handled{false};
    ASSERT_TRUE(ChildWatcher::instance().watch(&owner, orphan, [&handled]() { handled = true; }));
    EXPECT_FALSE(ChildWatcher::joinOwner(&owner, 200));
    ASSERT_EQ(kill(orphan, SIGKILL), 0);
    EXPECT_TRUE(ChildWatcher::joinOwner(&owner, 30000));
    EXPECT_TRUE(handled.load());
}

TEST(ChildWatcher, ProcessAlreadyGoneIsNotRegistered)
{
    const pid_t pid = spawnSleeper();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    reap(pid);
    const int owner = 0;
    bool called = false;
    EXPECT_FALSE(ChildWatcher::instance().watch(&owner, pid, [&called]() { called = true; }));
    EXPECT_FALSE(ChildWatcher::instance().watch(&owner, 0, [&called]() { called = true; }));
    EXPECT_EQ(ChildWatcher::instance().count(&owner), 0);
    EXPECT_TRUE(ChildWatcher::joinOwner(&owner, 1000));
    EXPECT_FALSE(called);
}

TEST(ChildWatcher, StopEndsTheThreadAndKeepsWhatIsWatchedForTheNextOne)
{
    ChildWatcher &watcher = ChildWatcher::instance();
    const int first = 0, second = 0;
    const pid_t a = spawnSleeper();
    const pid_t b = spawnSleeper();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::atomic<int> ends{0};
    ASSERT_TRUE(watcher.watch(&first, a, [a, &ends]() { reap(a); ++ends; }));
    EXPECT_TRUE(watcher.running());
    watcher.stop();
    EXPECT_FALSE(watcher.running());
    // The end of a child while nobody watches is not lost.
    ASSERT_EQ(kill(a, SIGKILL), 0);
    EXPECT_EQ(watcher.count(&first), 1);
    ASSERT_TRUE(watcher.watch(&second, b, [b, &ends]() { reap(b); ++ends; }));
    EXPECT_TRUE(watcher.running());
    EXPECT_TRUE(ChildWatcher::joinOwner(&first, 30000));
    EXPECT_EQ(ends.load(), 1);
    ASSERT_EQ(kill(b, SIGKILL), 0);
    EXPECT_TRUE(ChildWatcher::joinOwner(&second, 30000));
    EXPECT_EQ(ends.load(), 2);
}

// --- the watcher in the life of servers and programs ---

class WatchedServers : public ServerFixture {};

TEST_F(WatchedServers, ServersKilledAtOnceAreAllReapedAndRestarted)
{
    constexpr int kServers = 6;
    std::vector<SSrvDescr *> servers;
    for (int id = 1; id <= kServers; ++id)
        servers.push_back(addServer(id));
    for (SSrvDescr *s : servers)
        ASSERT_EQ(_startServer(s), 1);
    std::vector<int> victims;
    for (int id = 1; id <= kServers; ++id) {
        ASSERT_TRUE(waitDemoCount(id, "event opened", 1, 10000)) << id;
        victims.push_back(demoPids(id).at(0));
    }
    EXPECT_TRUE(waitFor([&] { return ChildWatcher::instance().count(nullptr) == kServers; }, 10000));

    for (int pid : victims)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int id = 1; id <= kServers; ++id)
        EXPECT_TRUE(waitDemoCount(id, "event opened", 2, 20000)) << id;
    EXPECT_EQ(logCount("Аварийное завершение работы сервера: "), kServers);
    for (int pid : victims)
        EXPECT_TRUE(waitFor([pid] { return !ProcessExists(pid); }, 10000)) << "reaped: " << pid;
    EXPECT_TRUE(waitFor([&] { return ChildWatcher::instance().count(nullptr) == kServers; }, 10000));
    for (SSrvDescr *s : servers) {
        EXPECT_TRUE(s->started.load());
        EXPECT_EQ(_stopServer(s), 1);
    }
    EXPECT_EQ(logCount("остановлен штатно."), kServers);
    EXPECT_EQ(ChildWatcher::instance().count(nullptr), 0);
}

class WatchedPrograms : public ProgramFixture {};

Process *runnerOf(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner;
}

TEST_F(WatchedPrograms, JoinOfARunningProgramIsFalseAndTrueAfterItsStop)
{
    SProgDescr *p = addProgram(1, "EVENT_END=" + eventName("join"));
    ProcSrvStart(p);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 5000));
    ASSERT_TRUE(waitFor([&] { return ChildWatcher::instance().count(p) == 1; }, 5000));
    // Nothing waits beside the running program: the watcher holds it.
    EXPECT_TRUE(waitFor([&] { return ThreadRegistry::instance().pending(p) == 0; }, 5000));
    EXPECT_FALSE(JoinProgramThreads(p, 300));

    ProcSrvStop(p);
    EXPECT_TRUE(JoinProgramThreads(p, 10000));
    EXPECT_EQ(ChildWatcher::instance().count(p), 0);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
}

TEST_F(WatchedPrograms, WithoutPidfdTheProgramIsWaitedForOnItsOwnThreadAndStillRestarted)
{
    FakeSysCalls fake;
    fake.pidfdErrno = ENOSYS;
    const QString ev = eventName("nopidfd");
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev);
    ProcSrvStart(p);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 5000));
    ASSERT_TRUE(waitFor([&] { return fake.pidfdFailures.load() == 1; }, 5000));
    EXPECT_EQ(ChildWatcher::instance().count(p), 0);
    EXPECT_EQ(ThreadRegistry::instance().pending(p), 1);
    EXPECT_FALSE(JoinProgramThreads(p, 300));

    const int first = demoPids(1).at(0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitLog("Аварийное завершение работы серверной программы:", 5000));
    ASSERT_TRUE(waitDemoCount(1, "event opened " + ev, 2, 10000));
    ASSERT_TRUE(waitFor([&] { return fake.pidfdFailures.load() == 2; }, 5000));
    // Said once, not at every child.
    EXPECT_EQ(logCount("окончание процесса ожидает отдельный поток."), 1);

    ProcSrvStop(p);
    EXPECT_TRUE(JoinProgramThreads(p, 10000));
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
}

TEST_F(WatchedPrograms, ProgramUnderSuIsWatchedThroughItsOwnPidAndRestartedAfterItsEnd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "su to another account without its password needs root";
    ASSERT_NE(getpwnam("nobody"), nullptr) << "the program runs as \"nobody\"";
    SProgDescr *p = addProgram(1, "");
    CopyToField(p->PathProg, QByteArray("/bin/sleep"));
    CopyToField(p->Parameters, QByteArray("600"));
    p->Login = "nobody";
    p->Pass = "";
    ProcSrvStart(p);
    ASSERT_TRUE(waitLog("запущена от имени пользователя: nobody", 10000)) << trktest::readFile(logPath()).toStdString();
    Process *runner = runnerOf(p);
    ASSERT_NE(runner, nullptr);
    const int program = runner->GetPid();
    ASSERT_GT(program, 0);
    // The program is su's grandchild, not a child of ours, and it is watched
    // by the watcher, not polled by a thread of its own.
    std::string stat;
    ASSERT_TRUE(Sys().readFile("/proc/" + std::to_string(program) + "/stat", &stat, 1024));
    EXPECT_NE(stat.substr(stat.rfind(')') + 4).find(std::to_string(getpid()) + " "), 0u);
    EXPECT_TRUE(waitFor([&] { return ChildWatcher::instance().count(p) == 1; }, 5000));
    EXPECT_TRUE(waitFor([&] { return ThreadRegistry::instance().pending(p) == 0; }, 5000));

    ASSERT_EQ(kill(program, SIGKILL), 0);
    ASSERT_TRUE(waitLog("Аварийное завершение работы серверной программы:", 10000));
    EXPECT_TRUE(waitFor([&] { return logCount("запущена от имени пользователя: nobody") == 2; }, 15000))
        << trktest::readFile(logPath()).toStdString();

    ProcSrvStop(p);
    EXPECT_TRUE(JoinProgramThreads(p, 10000));
    EXPECT_EQ(ChildWatcher::instance().count(p), 0);
}

}  // namespace
