// The watcher at fleet scale, against a fleet answered from a table: each
// computer asked through a bounded pool with its own time-out, so one that
// hangs or has gone away delays no other; a late answer shows the card as
// late (not down); a computer silent for the time set is dropped; the
// descriptor limit is raised for the pool's sessions.
#include <gtest/gtest.h>

#include <QDateTime>
#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeFleet.h"
#include "FleetPool.h"
#include "support/TestSupport.h"
#include "web/FleetWatcher.h"
#include "web/WebServer.h"

using namespace trkweb;

namespace {

ComputerStatus plainStatus()
{
    ComputerStatus s;
    s.service = "svc";
    s.cpu = 12;
    SupervisedRow row;
    row.guid = "6f1f3c1e-5a0b-4f7e-9d3c-000000000011";
    row.running = true;
    s.servers = {row};
    return s;
}

// The descriptor limit is raised for the sessions asked for, up to the hard
// limit; beyond that the pool is told how many fit and why. Each case runs in
// a child process, since a lowered hard limit cannot be raised again.
TEST(DescriptorLimit, RaisedForTheSessionsOrTheShortfallSaid)
{
    const struct {
        const char *name;
        rlim_t soft, hard;
        int sessions;
        int fits;           // what RaiseDescriptorLimit returns
        rlim_t softAfter;
        bool said;          // a reason is given
    } cases[] = {
        {"raised", 256, 4096, 500, 500, 500 * trkctl::kDescriptorsPerSession + trkctl::kDescriptorReserve, false},
        {"already enough", 4096, 4096, 100, 100, 4096, false},
        {"held by the hard limit", 256, 1000, 1000, (1000 - trkctl::kDescriptorReserve) / trkctl::kDescriptorsPerSession,
         1000, true},
    };
    for (const auto &c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit r{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &r) != 0)
                _exit(10);
            QString why;
            const int fits = trkctl::RaiseDescriptorLimit(c.sessions, &why);
            getrlimit(RLIMIT_NOFILE, &r);
            _exit(fits != c.fits ? 11 : r.rlim_cur != c.softAfter ? 12 : why.isEmpty() == c.said ? 13 : 0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st)) << c.name;
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.name << " (10 setrlimit, 11 count, 12 limit, 13 reason)";
    }
}

// A fleet whose computers can hang (their status request waits until
// released) or go away (no answer of any kind).
class UnevenFleet : public webtest::FakeFleet {
public:
    bool discoverKnown(const QStringList &, std::vector<FoundService> *found, QString *error) override
    {
        return discover(found, error);
    }
    bool status(const QString &host, ComputerStatus *s, QString *error) override
    {
        {
            std::unique_lock<std::mutex> lock(m_hangMutex);
            if (m_hung.contains(host)) {
                ++m_hanging;
                // Bounded: a test that forgets to release still ends.
                m_released.wait_for(lock, std::chrono::seconds(60), [this] { return m_release; });
                --m_hanging;
                *error = "no answer in time";
                return false;
            }
        }
        return FakeFleet::status(host, s, error);
    }
    void hang(const QString &host)
    {
        std::lock_guard<std::mutex> lock(m_hangMutex);
        m_hung << host;
    }
    void releaseAll()
    {
        {
            std::lock_guard<std::mutex> lock(m_hangMutex);
            m_release = true;
        }
        m_released.notify_all();
    }
    void goAway(const QString &host)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.erase(host);
        for (auto it = services.begin(); it != services.end();)
            it = it->address == host ? services.erase(it) : it + 1;
    }
    void forget(const QString &host) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        forgotten << host;
    }

    QStringList forgotten;   // guarded by FakeFleet::mutex

private:
    std::mutex m_hangMutex;   // guards m_hung, m_release, m_hanging
    std::condition_variable m_released;
    QStringList m_hung;
    bool m_release = false;
    int m_hanging = 0;
};

class WatcherPeriod : public ::testing::Test {
protected:
    static constexpr int kComputers = 12;
    static constexpr int kPeriodMs = 300;

    void SetUp() override
    {
        for (int i = 1; i <= kComputers; ++i) {
            const QString address = QStringLiteral("198.18.1.%1").arg(i);
            fleet.services.push_back({address, QStringLiteral("plant-%1").arg(i), "run", "2.2.0.0"});
            fleet.statuses[address] = plainStatus();
        }
    }
    void TearDown() override
    {
        fleet.releaseAll();
        if (watcher)
            watcher->stop();
    }

    // Waits until every card other than `except` has a status newer than `since`.
    bool othersUpdatedAfter(qint64 since, const QStringList &except, int boundMs)
    {
        return trktest::waitFor(
            [&] {
                for (const ComputerCard &c : watcher->snapshot()) {
                    if (!except.contains(c.service.address) && c.updatedMs <= since)
                        return false;
                }
                return true;
            },
            boundMs);
    }

    UnevenFleet fleet;
    std::unique_ptr<FleetWatcher> watcher;
};

TEST_F(WatcherPeriod, HungAndVanishedComputersDelayNoOther)
{
    WatchLimits limits;
    limits.sessions = 4;
    watcher = std::make_unique<FleetWatcher>(fleet, QStringList{"198.18.1.200"}, kPeriodMs, 60000, limits);
    watcher->start();
    ASSERT_TRUE(trktest::waitFor([&] { return watcher->rounds() >= 1; }, 30000));
    fleet.hang("198.18.1.3");
    fleet.goAway("198.18.1.5");
    // Every other computer keeps being asked each period: several periods
    // pass with fresh statuses for all of them while one request hangs.
    for (int period = 0; period < 4; ++period) {
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(othersUpdatedAfter(since, {"198.18.1.3", "198.18.1.5", "198.18.1.200"}, 30000)) << period;
    }
    ComputerCard hung, gone, named;
    ASSERT_TRUE(watcher->find("198.18.1.3", &hung));
    EXPECT_TRUE(hung.late);
    EXPECT_TRUE(hung.answering);   // late, not down: its last status still stands
    EXPECT_TRUE(hung.hasStatus);
    ASSERT_TRUE(watcher->find("198.18.1.5", &gone));
    EXPECT_FALSE(gone.answering);
    EXPECT_FALSE(gone.late);
    ASSERT_TRUE(watcher->find("198.18.1.200", &named));
    EXPECT_FALSE(named.answering);
    // The beat is the period's, not the hung request's.
    EXPECT_GT(watcher->lastPeriodMs(), 0);
    EXPECT_LT(watcher->lastPeriodMs(), 60000);
}

TEST_F(WatcherPeriod, SilentComputersAreDroppedButNamedOnesStay)
{
    WatchLimits limits;
    limits.forgetAfterMs = 1500;
    watcher = std::make_unique<FleetWatcher>(fleet, QStringList{"198.18.1.200"}, kPeriodMs, 500, limits);
    watcher->start();
    ASSERT_TRUE(trktest::waitFor([&] { return watcher->snapshot().size() == kComputers + 1; }, 30000));
    fleet.goAway("198.18.1.5");
    ASSERT_TRUE(trktest::waitFor([&] { return watcher->snapshot().size() == kComputers; }, 30000));
    ComputerCard card;
    EXPECT_FALSE(watcher->find("198.18.1.5", &card));
    EXPECT_TRUE(watcher->find("198.18.1.200", &card));   // named: stays however silent
    EXPECT_TRUE(watcher->find("198.18.1.4", &card));
    std::lock_guard<std::mutex> lock(fleet.mutex);
    EXPECT_EQ(fleet.forgotten, QStringList{"198.18.1.5"});
}

// What the page and an engine read of a hung computer: late, not down, in the
// API's card and in /metrics.
TEST_F(WatcherPeriod, AHungComputerIsServedAsLate)
{
    watcher = std::make_unique<FleetWatcher>(fleet, QStringList{}, kPeriodMs, 60000);
    watcher->start();
    ASSERT_TRUE(trktest::waitFor([&] { return watcher->rounds() >= 1; }, 30000));
    fleet.hang("198.18.1.3");
    WebServerSettings settings;
    settings.port = 0;
    WebServer server(fleet, *watcher, settings);
    std::string error;
    ASSERT_TRUE(server.bind(&error)) << error;
    std::thread serving([&] { server.serve(); });
    struct Ending {
        WebServer &server;
        std::thread &serving;
        ~Ending()
        {
            server.stop();
            serving.join();
        }
    } ending{server, serving};
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    nlohmann::json hung;
    EXPECT_TRUE(trktest::waitFor(
        [&] {
            auto r = client.Get("/api/fleet");
            if (!r || r->status != 200)
                return false;
            const nlohmann::json fleetJson = nlohmann::json::parse(r->body, nullptr, false);
            if (!fleetJson.is_object())
                return false;
            for (const nlohmann::json &c : fleetJson["computers"])
                if (c.value("address", "") == "198.18.1.3")
                    hung = c;
            return hung.is_object() && hung.value("late", false);
        },
        30000));
    EXPECT_TRUE(hung.value("answering", false)) << hung.dump();
    EXPECT_TRUE(hung["status"].is_object()) << hung.dump();   // its last status still shown
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_NE(metrics->body.find("trk_computer_late{address=\"198.18.1.3\",computer=\"plant-3\"} 1"),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("trk_computer_up{address=\"198.18.1.3\",computer=\"plant-3\"} 1"),
              std::string::npos);
}

}  // namespace
