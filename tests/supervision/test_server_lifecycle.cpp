// The server life cycle with real demo servers: automatic start, the start
// probe, crash and restart, stop through the event or by force.
#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "ServerFixture.h"
#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerLifecycle.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

using trktest::secondsSince;

// Reads runner under runnerMutex. Tests expect false before a start, after a failed start and
// after a stop, and true while the server is watched.
bool hasRunner(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    return s->runner != nullptr;
}

// startCommand holds local 8-bit bytes; decoding it the same way lets the test build the exact log
// lines that quote the command.
QString command(const SSrvDescr *s) { return QString::fromLocal8Bit(s->startCommand); }

using ServerLifecycle = ServerFixture;

// Server 1 starts at once, server 2 after its 2 s StartTimeout, and server 3 never, because its
// autostart flag is clear.
TEST_F(ServerLifecycle, AutostartAtOnceAfterTimeoutAndNeverWhenClear)
{
    SSrvDescr *now = addServer(1, {}, true, 0);
    addServer(2, {}, true, 2);
    SSrvDescr *never = addServer(3, {}, false, 0);
    const auto start = Clock::now();
    AutoStartServer();
    EXPECT_TRUE(waitLog("Запуск потока стартов серверов", 1000));

    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 3000));
    EXPECT_TRUE(now->started.load());
    EXPECT_TRUE(waitLog("Сервер " + ServerDisplayName(now) + " запущен с параметрами: " + command(now) +
                            " от имени СЛУЖБЫ.",
                        1000));
    EXPECT_GT(now->startTime.load(), 0.0);
    // Right after server 1 is up, server 2 must still be waiting.
    EXPECT_TRUE(demoPids(2).empty()) << "the delayed server waits its StartTimeout";

    ASSERT_TRUE(waitDemoCount(2, "started id", 1, 5000));
    const double delay = secondsSince(start);
    // 1.5 to 4.0 s around the 2 s delay allows for scheduling.
    EXPECT_GE(delay, 1.5);
    EXPECT_LE(delay, 4.0);

    // The 1.5 s pause would reveal a late start of server 3 or a second start of 1 or 2.
    // StopServerStartThread then ends the start thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(demoPids(3).empty());
    EXPECT_FALSE(hasRunner(never));
    EXPECT_EQ(demoPids(1).size(), 1u) << "started once";
    EXPECT_EQ(demoPids(2).size(), 1u) << "started once";
    StopServerStartThread();
}

TEST_F(ServerLifecycle, ServerThatExitsWithinTheProbeIsAStartFailure)
{
    SSrvDescr *s = addServer(1, {{"DemoExitNow", "0"}});
    // DemoExitNow makes the demo end inside the start probe, so _startServer returns 0 and logs
    // the start error. Nothing is left watched: no "запущен" line, started false, no runner and no
    // event.
    EXPECT_EQ(_startServer(s), 0);
    EXPECT_EQ(demoCount(1, "exit now"), 1);
    EXPECT_EQ(logCount("Ошибка запуска серверной программы: " + command(s)), 1);
    EXPECT_EQ(logCount("запущен с параметрами"), 0) << "not watched";
    EXPECT_FALSE(s->started.load());
    EXPECT_FALSE(hasRunner(s));
    EXPECT_EQ(s->stopEvent.load(), 0);
}

TEST_F(ServerLifecycle, KilledServerIsRestartedAfterEveryCrash)
{
    SSrvDescr *s = addServer(1);
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 3000));
    const QString crash = "Аварийное завершение работы сервера: " + command(s);

    for (int round = 1; round <= 2; ++round) {
        // back() is the newest pid, the one running now. Each round kills it and expects one more
        // crash line, one more "event opened", a new live pid and the old one reaped.
        const int victim = demoPids(1).back();
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        ASSERT_TRUE(waitLog(crash, 3000)) << round;
        ASSERT_TRUE(waitDemoCount(1, "event opened", round + 1, 3000)) << round;
        EXPECT_EQ(logCount(crash), round);
        const std::vector<int> pids = demoPids(1);
        ASSERT_EQ(pids.size(), static_cast<size_t>(round + 1));
        EXPECT_NE(pids.back(), victim);
        EXPECT_TRUE(ProcessExists(pids.back()));
        EXPECT_FALSE(ProcessExists(victim)) << "reaped";
        EXPECT_TRUE(s->started.load());
        // started and a nonzero stopEvent show the restart went through the full start again.
        EXPECT_NE(s->stopEvent.load(), 0);
    }
    EXPECT_EQ(logCount("Ошибка перезапуска сервера"), 0);
    EXPECT_EQ(_stopServer(s), 1);
    EXPECT_EQ(logCount("остановлен штатно."), 1);
}

TEST_F(ServerLifecycle, StopHonouredWithinGracePeriodIsOrderly)
{
    // The demo takes 300 ms to end after the stop message, well within the grace period, so the
    // stop counts as orderly.
    SSrvDescr *s = addServer(1, {{"DemoStopDelayMs", "300"}});
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 3000));
    const int pid = demoPids(1).back();
    const auto start = Clock::now();
    EXPECT_EQ(_stopServer(s), 1);
    const double took = secondsSince(start);
    EXPECT_EQ(logCount("Сервер " + ServerDisplayName(s) + " остановлен штатно."), 1);
    EXPECT_EQ(logCount("принудительно"), 0);
    EXPECT_EQ(logCount("Аварийное"), 0) << "a requested end is no crash";
    EXPECT_EQ(demoCount(1, "orderly stop"), 1) << "ended itself, no SIGKILL";
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(s->started.load());
    EXPECT_FALSE(hasRunner(s));
    EXPECT_EQ(s->stopEvent.load(), 0);
    // No queue is left and the demo pid count stays 1, so a requested stop is neither logged as a
    // crash nor restarted.
    EXPECT_TRUE(leftQueues().isEmpty());
    EXPECT_EQ(demoPids(1).size(), 1u) << "not restarted";
}

TEST_F(ServerLifecycle, ServerIgnoringItsEventIsKilledAfterFortySeconds)
{
    // The demo logs the stop message and ignores it, so _stopServer waits out its 40 s before the
    // kill; 40 to 46 s brackets that wait.
    SSrvDescr *s = addServer(1, {{"DemoIgnoreStop", "1"}});
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 3000));
    const int pid = demoPids(1).back();
    const auto start = Clock::now();
    EXPECT_EQ(_stopServer(s), 1);
    const double took = secondsSince(start);
    EXPECT_EQ(logCount("Сервер " + ServerDisplayName(s) + " остановлен принудительно!"), 1);
    EXPECT_EQ(logCount("остановлен штатно."), 0);
    EXPECT_EQ(demoCount(1, "stop message ignored"), 1);
    EXPECT_EQ(demoCount(1, "orderly stop"), 0);
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_GE(took, 40.0);
    EXPECT_LT(took, 46.0);
    EXPECT_EQ(demoPids(1).size(), 1u) << "not restarted";
}

TEST_F(ServerLifecycle, ServerWithoutEventIsKilledAtOnce)
{
    // Too long for the event name's field: the event cannot be made.
    SSrvDescr *s = addServer(1, {}, false, 0, QString(120, 'g'));
    // The 120-character name makes creating the event fail. The error is logged with its text
    // exactly as matched and stopEvent stays 0, so the stop kills at once, under 4 s.
    ASSERT_EQ(_startServer(s), 1);
    EXPECT_EQ(logCount("Ошибка созлания системного события:StopTrkSrvNOVRA14_"), 1);
    EXPECT_EQ(s->stopEvent.load(), 0);
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 3000));
    const int pid = demoPids(1).back();
    const auto start = Clock::now();
    EXPECT_EQ(_stopServer(s), 1);
    EXPECT_LT(secondsSince(start), 4.0);
    EXPECT_EQ(logCount("Сервер " + ServerDisplayName(s) +
                       " остановлен принудительно! Нет системного события."),
              1);
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(demoCount(1, "orderly stop"), 0);
}

TEST_F(ServerLifecycle, OneChildPerServerUnderConcurrentStarts)
{
    SSrvDescr *s = addServer(1);
    std::atomic<int> ok{0};
    // Two starts race on one server: together they return 1 and log "already started" once, so
    // only one child is made. A later call on the running server also returns 1.
    std::thread a([&]() { ok += _startServer(s); });
    std::thread b([&]() { ok += _startServer(s); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(logCount("Этот сервер уже был запущен..."), 1);
    EXPECT_EQ(_startServer(s), 1) << "already started and watched";
    // 300 ms gives a stray second child time to appear in the demo log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(demoPids(1).size(), 1u);
}

TEST_F(ServerLifecycle, StopOfAServerThatDoesNotRunLogsNothing)
{
    SSrvDescr *s = addServer(1);
    // Comparing the log's byte size before and after proves that stopping a server that never ran
    // writes nothing, while still returning 1.
    const qint64 before = QFile(logPath()).size();
    EXPECT_EQ(_stopServer(s), 1);
    EXPECT_EQ(QFile(logPath()).size(), before);
}

TEST_F(ServerLifecycle, StopDuringTheStartProbeLeavesNothingRunning)
{
    SSrvDescr *s = addServer(1);
    std::atomic<int> started{-1};
    // The stop arrives while _startServer is still inside its probe, so the start returns 0 and
    // every pid it made is gone.
    std::thread starter([&]() { started = _startServer(s); });
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 3000));
    EXPECT_EQ(_stopServer(s), 1);
    starter.join();
    EXPECT_EQ(started.load(), 0);
    for (int pid : demoPids(1))
        EXPECT_FALSE(ProcessExists(pid));
    EXPECT_FALSE(hasRunner(s));
    EXPECT_FALSE(s->started.load());
    // The server can be started again afterwards.
    EXPECT_EQ(_startServer(s), 1);
    EXPECT_EQ(_stopServer(s), 1);
    EXPECT_EQ(logCount("остановлен штатно."), 1);
}

}  // namespace
