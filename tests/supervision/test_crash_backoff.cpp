// A server in a crash loop: restarted at once after the first two crashes, then
// held back longer and longer; the crash lines name the pid and the signal,
// the status report shows the held-back restart, and a stop ends the wait.

#include <gtest/gtest.h>

#include <QStringList>
#include <chrono>
#include <thread>

#include "ServerFixture.h"
#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "monitor/StatusReport.h"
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

    // The status report: no process while the restart waits, and a record
    // that readers of eight-field status texts pass over.
    const QString records = BackoffRecords();
    EXPECT_TRUE(records.startsWith("BACKOFF|" + guid + "|5|")) << records.toStdString();
    const int seconds = records.section('|', 3, 3).toInt();
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 4);
    QString status;
    g_aIsDisconnectByAllMonitors = 0;
    ASSERT_TRUE(SrvSTATUS_RVX(&status, nullptr));
    EXPECT_EQ(status.split("~|~").at(1), guid + "=0:0");

    // A stop ends the wait: the held-back restart never runs.
    StopAllServers();
    EXPECT_TRUE(BackoffRecords().isEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(demoPids(1).size(), 5u);
    EXPECT_EQ(logCount("Ошибка перезапуска сервера"), 0);
}

}  // namespace
