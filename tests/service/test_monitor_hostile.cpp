// The Monitor port against clients that never log in: connections opened and
// closed in a loop, frames that never complete, too many connections from one
// address. The service must keep its memory and its log bounded and go on
// serving clients that do log in.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/ConnectionLoad.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"

using trktest::ChildProcess;

namespace {

using trktest::kMonitorPort;

class MonitorHostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(trktest::writeFile(m_dir.path() + "/SrvCfg.ini", ""));
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), m_dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000));
    }
    void TearDown() override
    {
        m_service.signal(SIGTERM);
        int st = 0;
        EXPECT_TRUE(m_service.waitExit(60000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    long rss() const { return trktest::residentKiB(m_service.pid()); }
    // Polls until the service's memory is at most `kib`.
    bool waitRssAtMost(long kib, int timeoutMs) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (rss() > kib) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    bool pingWorks() const
    {
        std::string out;
        return trktest::runProgram({TRKCTL_BIN, "monitor", "ping", "127.0.0.1"}, 60000, &out) == 0;
    }
    // After an attack has ended, the service answers a login again once it
    // has worked through what the attack left queued: seconds under a
    // sanitizer on a loaded machine.
    bool pingWorksAfterwards() const { return trktest::waitFor([this] { return pingWorks(); }, 90000); }

    QTemporaryDir m_dir;
    ChildProcess m_service;
};

TEST_F(MonitorHostileTest, ConnectCloseChurnLeavesNoSessionsAndFewLogLines)
{
    // A first round settles the allocator; the measured round must not add.
    ASSERT_GT(trktest::churnConnections(kMonitorPort, 2000, 120, 16), 1000u);
    std::this_thread::sleep_for(std::chrono::seconds(3));   // deletion passes run about once a second
    const long settled = rss();
    ASSERT_GT(settled, 0);
    const int before = trktest::countText(logPath(), "Сессия Монитора");

    const size_t cycles = trktest::churnConnections(kMonitorPort, 20000, 180, 16);
    ASSERT_GT(cycles, 10000u);
    // Sessions kept after they closed would hold ~2 KB each: 20 MB and more.
    // A sanitizer's allocator keeps freed memory in quarantine and shadow, so
    // the resident size says nothing there.
#if !defined(TRK_TEST_ASAN) && !defined(TRK_TEST_TSAN)
    EXPECT_TRUE(waitRssAtMost(settled + 8 * 1024, 30000))
        << "resident " << rss() << " KiB after " << cycles << " cycles, " << settled << " KiB before";
#endif

    const int lines = trktest::countText(logPath(), "Сессия Монитора") - before;
    EXPECT_LT(lines, static_cast<int>(cycles / 10)) << lines << " close lines for " << cycles << " connections";
    EXPECT_TRUE(trktest::waitForText(logPath(), "Строк журнала о сессиях без входа пропущено:", 10000));
    EXPECT_TRUE(pingWorksAfterwards());
}

TEST_F(MonitorHostileTest, OversizedFramesBeforeLoginAreRefusedAtTheirHeader)
{
    const long before = rss();
    ASSERT_GT(before, 0);
    // 64 MiB announced, 256 KiB of it sent, on 300 connections.
    std::vector<int> fds = trktest::holdIncompleteFrames(kMonitorPort, 300, 16, 64u * 1024u * 1024u, 256 * 1024);
    ASSERT_EQ(fds.size(), 300u);
    EXPECT_EQ(trktest::countClosedByServer(fds, 30000), fds.size());
    EXPECT_LT(rss(), before + 32 * 1024) << "resident " << rss() << " KiB, " << before << " KiB before";
    trktest::closeAll(fds);
    EXPECT_TRUE(pingWorksAfterwards());
}

TEST_F(MonitorHostileTest, IncompleteLoginSizedFramesAreClosedAfterTheirTimeOut)
{
    // A login-sized frame that never completes holds at most its announced size.
    std::vector<int> fds = trktest::holdIncompleteFrames(kMonitorPort, 200, 16, 8 * 1024, 1024);
    ASSERT_EQ(fds.size(), 200u);
    EXPECT_TRUE(pingWorks());   // others are served meanwhile
    EXPECT_EQ(trktest::countClosedByServer(fds, 90000), fds.size());
    trktest::closeAll(fds);
    EXPECT_TRUE(trktest::waitForText(logPath(), "нет полного кадра", 10000));
}

TEST_F(MonitorHostileTest, ConnectionsWithoutLoginFromOneAddressAreCappedOnceTheySend)
{
    std::vector<int> fds = trktest::holdIncompleteFrames(kMonitorPort, 40, 1, 8 * 1024, 0);
    ASSERT_EQ(fds.size(), 40u);
    // Each sent a frame header. The time-out for an incomplete frame is far
    // longer than this wait: what closes here was refused at its first bytes.
    EXPECT_EQ(trktest::countClosedByServer(fds, 5000), 8u);
    EXPECT_TRUE(trktest::waitForText(logPath(), "отклонено", 10000));
    EXPECT_TRUE(pingWorks());   // another address, and a login, still get through
    trktest::closeAll(fds);
}

}  // namespace
