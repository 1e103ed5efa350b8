// The life of Monitor sessions: closing, deletion by DelSesClosed, many
// clients coming and going.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <QRegularExpression>

#include "MonitorTestFixture.h"
#include "RVXServer/AnonymousLogGate.h"
#include "core/LogOrigin.h"
#include "support/TestSupport.h"

using namespace rvxtest;

namespace {

// The lines the log's summaries say were left out, added up.
long leftOutLines(const QString &logPath)
{
    static const QRegularExpression kSummary("пропущено:? (\\d+)");
    long sum = 0;
    auto it = kSummary.globalMatch(QString::fromUtf8(trktest::readFile(logPath)));
    while (it.hasNext())
        sum += it.next().captured(1).toLong();
    return sum;
}

TEST_F(MonitorTest, SessionsClosedTogetherAreDeletedOnOnePassOpenOnesStay)
{
    auto a = Connect();
    auto b = Connect();
    auto open = Connect();
    ASSERT_EQ(server.SessionCount(), 3);
    a.reset();
    b.reset();
    ASSERT_TRUE(WaitClosedCount(2));
    EXPECT_TRUE(WaitLog("Сессия Монитора"));

    server.DelSesClosed();
    EXPECT_EQ(server.SessionCount(), 1);
    EXPECT_EQ(server.ClosedSessionCount(), 0u);
    EXPECT_EQ(LogCount("Закрытая сессия"), 2);
    server.DelSesClosed();   // nothing closed: nothing happens
    EXPECT_EQ(server.SessionCount(), 1);
    EXPECT_EQ(LogCount("Закрытая сессия"), 2);
}

TEST_F(MonitorTest, CloseOfSessionIsLoggedWithPeer)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    RVXCliClose(cli.get(), 0);
    ASSERT_TRUE(WaitClosedCount(1));
    EXPECT_TRUE(WaitLog("закрыта пользователем."));
    EXPECT_TRUE(WaitLog("Host/IP:"));
    EXPECT_TRUE(WaitLog("/127.0.0.1"));
}

TEST_F(MonitorTest, OpenSessionIsNotDeleted)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    server.DelSesClosed();
    EXPECT_EQ(server.SessionCount(), 1);
    EXPECT_TRUE(RVXCliIsOpen(cli.get()));
}

TEST_F(MonitorTest, ServerCloseIsLoggedAndEndsClients)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    server.Close();
    EXPECT_TRUE(WaitLog("закрыт пользователем"));
    EXPECT_EQ(server.SessionCount(), 0);
    for (int i = 0; i < 300 && RVXCliIsOpen(cli.get()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(RVXCliIsOpen(cli.get()));
}

TEST_F(MonitorTest, ManyClientsComingAndGoingLeaveNothingBehind)
{
    constexpr int kClients = 100;
    constexpr int kRounds = 3;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    // The supervision loop's part: delete closed sessions while clients come and go.
    std::thread reaper([&] {
        while (!stop.load()) {
            if (server.ClosedSessionCount() > 0)
                server.DelSesClosed();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = t; i < kClients; i += 4) {
                    CliPtr cli = Login();
                    if (!cli)
                        ++failures;
                }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    const bool drained = WaitSessions(0, 20000);
    stop = true;
    reaper.join();
    EXPECT_TRUE(drained) << "sessions left: " << server.SessionCount();
    EXPECT_EQ(server.ClosedSessionCount(), 0u);
    // Lines of one peer are limited: every open and close is either in the
    // log or counted in a summary line of what was left out.
    // Summaries are written for windows that have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LogOriginFlush();
    AnonymousLogFlush();
    const int opened = LogCount("Открыта сессия Монитора"), closed = LogCount("Закрытая сессия");
    EXPECT_LE(opened, kClients * kRounds);
    EXPECT_LE(closed, kClients * kRounds);
    EXPECT_GT(opened, 0);
    EXPECT_GE(opened + closed + leftOutLines(LogPath()), 2 * kClients * kRounds)
        << trktest::readFile(LogPath()).right(3000).toStdString();
}

}  // namespace

namespace {

// The service's shutdown: sessions closed, then the library released, then
// the server freed.
TEST_F(MonitorTest, ShutdownOrderOfTheServiceLeavesNothingRunning)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    server.CloseSes();
    ASSERT_TRUE(WaitClosedCount(1));
    cli.reset();
    RVSockFree();
    EXPECT_TRUE(server.IsClosedMark());
    EXPECT_FALSE(server.SubscriptionRunning());
    EXPECT_TRUE(WaitLog("Закрыт поток передачи событий по подписке"));
    server.Close();
    EXPECT_EQ(server.SessionCount(), 0);
    EXPECT_EQ(server.PortNo(), 0);
    ASSERT_EQ(RVSockInit(4), 0);
}

}  // namespace
