// A server in a crash loop: restarted at once after the first two crashes, then
// held back longer and longer; the crash lines name the pid and the signal,
// the supervisor's status shows the held-back restart, GET_STATUS keeps its
// eight sections, and a stop ends the wait. A replacement that ends within
// its start probe is one more crash of the streak, never the end of the
// supervision.

#include <gtest/gtest.h>

#include <QStringList>
#include <csignal>
#include <sys/wait.h>
#include <chrono>
#include <thread>

#include "ServerFixture.h"
#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "monitor/StatusReport.h"
#include "supervision/ChildHistory.h"
#include "support/TestSupport.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerShutdown.h"
#include "supervision/SystemMetrics.h"

namespace {

using CrashBackoff = ServerFixture;

TEST_F(CrashBackoff, QuickCrashesHoldTheRestartBackLongerEachTime)
{
    // Past the 500 ms start probe, so every run counts as started.
    SSrvDescr *s = addServer(1, {{"DemoCrashAfterMs", "700"}}, true, 0);
    const QString guid = QString::fromUtf8(s->GUID);
    AutoStartServer();

    // Crashes 1 and 2 restart at once, 3 after 1 s, 4 after 2 s, 5 after 4 s.
    ASSERT_TRUE(waitLog("Сервер trktesthost:20001: аварийных завершений подряд: 5, перезапуск через 4 с.", 30000))
        << trktest::readFile(logPath()).toStdString();
    EXPECT_EQ(logCount("аварийных завершений подряд: 3, перезапуск через 1 с."), 1);
    EXPECT_EQ(logCount("аварийных завершений подряд: 4, перезапуск через 2 с."), 1);
    EXPECT_EQ(logCount("аварийных завершений подряд: 1"), 0) << "the first crash restarts at once";
    EXPECT_EQ(logCount("аварийных завершений подряд: 2"), 0) << "and the second";
    const std::vector<int> pids = demoPids(1);
    ASSERT_EQ(pids.size(), 5u);
    const QString command = QString::fromLocal8Bit(s->startCommand);
    for (int pid : pids)
        EXPECT_EQ(logCount("Аварийное завершение работы сервера: " + command + QString(" (pid %1, сигнал 6)").arg(pid)), 1)
            << pid;

    // The supervisor's status: backing off, with the streak and the delay;
    // GET_STATUS shows no process and nothing beyond its eight sections.
    const history::ChildStatus held = history::snapshot(*s);
    EXPECT_STREQ(held.state, "backoff");
    EXPECT_EQ(held.crashStreak, 5);
    EXPECT_GE(held.nextTrySeconds, 1);
    EXPECT_LE(held.nextTrySeconds, 4);
    EXPECT_EQ(held.pid, 0);
    EXPECT_EQ(held.restarts, 4);
    ASSERT_TRUE(WIFSIGNALED(held.lastEndWaitStatus));
    EXPECT_EQ(WTERMSIG(held.lastEndWaitStatus), SIGABRT);
    QString status;
    g_aIsDisconnectByAllMonitors = 0;
    ASSERT_TRUE(SrvSTATUS_RVX(&status, nullptr));
    EXPECT_EQ(status.split("~|~").size(), 8);
    EXPECT_EQ(status.split("~|~").at(1), guid + "=0:0");
    EXPECT_TRUE(ServerStatusTexts().isEmpty());

    // A stop ends the wait: the held-back restart never runs.
    _stopServer(s);
    EXPECT_STREQ(history::snapshot(*s).state, "stopped");
    EXPECT_EQ(history::snapshot(*s).nextTrySeconds, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(demoPids(1).size(), 5u);
    EXPECT_EQ(logCount("Ошибка перезапуска сервера"), 0);
}

// The steps of one crash loop whose replacements end within their probe:
// which run ends how, and what the streak asks for after it.
struct CrashStepCase {
    const char *what;
    int run;             // the demo server's run, 1 = the first
    const char *end;     // its end in the crash line
    bool withinProbe;    // ended within its start probe: a failed restart
};

TEST_F(CrashBackoff, ReplacementsEndingWithinTheirProbeAreCrashesOfTheStreak)
{
    SSrvDescr *s = addServer(1, {}, true, 0);
    const QString command = QString::fromLocal8Bit(s->startCommand);
    AutoStartServer();
    ASSERT_TRUE(waitLog("Сервер trktesthost:20001 запущен с параметрами", 20000))
        << trktest::readFile(logPath()).toStdString();
    ASSERT_EQ(demoPids(1).size(), 1u);

    // From now on every run aborts at once, inside its 500 ms probe.
    m_entries[0].demo["DemoCrashAfterMs"] = "0";
    writeSettings();
    ASSERT_EQ(::kill(demoPids(1).at(0), SIGKILL), 0);

    // Crash 1 (the kill) and 2 restart at once; the third, a replacement
    // that ended in its probe like the second, holds the next try back 1 s.
    ASSERT_TRUE(waitLog("Сервер trktesthost:20001: аварийных завершений подряд: 3, перезапуск через 1 с.", 20000))
        << trktest::readFile(logPath()).toStdString();
    const std::vector<CrashStepCase> steps = {
        {"the running server killed", 1, "сигнал 9", false},
        {"its replacement, aborted in the probe", 2, "сигнал 6", true},
        {"the next one, aborted in the probe", 3, "сигнал 6", true},
    };
    const std::vector<int> pids = demoPids(1);
    ASSERT_GE(pids.size(), steps.size());
    for (const CrashStepCase &c : steps) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logCount("Аварийное завершение работы сервера: " + command +
                           QString(" (pid %1, %2)").arg(pids.at(c.run - 1)).arg(QString::fromUtf8(c.end))),
                  1);
    }
    EXPECT_EQ(logCount("Ошибка перезапуска сервера: " + command), 2) << "one line per replacement ended in its probe";

    // While held back: the status names the reason of the last failed start.
    const history::ChildStatus held = history::snapshot(*s);
    EXPECT_STREQ(held.state, "backoff");
    EXPECT_EQ(held.crashStreak, 3);
    EXPECT_EQ(held.lastFailureReason, "ended within the start probe (signal SIGABRT)");
    EXPECT_EQ(held.restarts, 2);

    // The cause goes away: the next try, after the delay, runs and stays.
    m_entries[0].demo.remove("DemoCrashAfterMs");
    writeSettings();
    ASSERT_TRUE(trktest::waitFor([&]() { return std::string(history::snapshot(*s).state) == "running"; }, 20000))
        << trktest::readFile(logPath()).toStdString();
    const history::ChildStatus running = history::snapshot(*s);
    EXPECT_EQ(running.pid, demoPids(1).back());
    EXPECT_TRUE(ProcessExists(running.pid));
    EXPECT_EQ(running.restarts, 3);
    EXPECT_GT(running.startedAtMs, 0);
}

// A stop while a replacement is being probed, or held back, ends the cycle:
// nothing is started after it.
TEST_F(CrashBackoff, AStopEndsTheCycleOfFailedRestarts)
{
    SSrvDescr *s = addServer(1, {}, true, 0);
    AutoStartServer();
    ASSERT_TRUE(waitLog("Сервер trktesthost:20001 запущен с параметрами", 20000));
    m_entries[0].demo["DemoCrashAfterMs"] = "0";
    writeSettings();
    ASSERT_EQ(::kill(demoPids(1).at(0), SIGKILL), 0);
    ASSERT_TRUE(waitLog("аварийных завершений подряд: 3, перезапуск через 1 с.", 20000));
    _stopServer(s);
    EXPECT_STREQ(history::snapshot(*s).state, "stopped");
    const size_t runs = demoPids(1).size();
    // Longer than the 1 s delay and a probe: a try after the stop would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(demoPids(1).size(), runs);
    EXPECT_EQ(logCount("аварийных завершений подряд: 4"), 0);
}

}  // namespace
