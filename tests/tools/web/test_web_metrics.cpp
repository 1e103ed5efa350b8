// The fleet for engines that watch many plants: the supervisor's status
// document read into rows, /metrics in the Prometheus text format (checked by
// Prometheus's own promtool), the example alert rules, and the watcher's
// period with a computer that hangs and one that goes away.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeFleet.h"
#include "FleetPool.h"
#include "SupervisorDocument.h"
#include "support/TestSupport.h"
#include "web/FleetWatcher.h"
#include "web/Metrics.h"
#include "web/Supervision.h"

using namespace trkweb;

namespace {

const char kGuid1[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000011";
const char kGuid2[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000012";
const char kProgramGuid[] = "7a1f3c1e-5a0b-4f7e-9d3c-000000000021";

// As docs/monitor-extensions.md shows it, with one server in back-off after
// an exit, one killed by a signal, and a program.
const char kDocument[] = R"({
  "version": 1,
  "service": {"pid": 4711, "version": "2.2.0.0", "started": "2026-12-13T09:12:44.120Z", "computer": "vm",
              "run": "d8e8d7bb-f94d-41e6-af45-c3f76801aad3", "directory": "/var/lib/trkservice/",
              "configurations": ["demo.cfg"], "stopping": false, "futureField": [1, 2]},
  "children": [
    {"kind": "server", "name": "demo-1", "guid": "6F1F3C1E-5A0B-4F7E-9D3C-000000000011",
     "group": "Демонстрационная группа", "port": 21001, "autostart": true, "state": "backoff", "pid": 12353,
     "restarts": 3, "crashStreak": 3, "lastEnd": {"at": "2026-12-13T09:14:05.002Z", "exitStatus": 7},
     "nextTryInSeconds": 8},
    {"kind": "server", "name": "demo-2", "guid": "6f1f3c1e-5a0b-4f7e-9d3c-000000000012", "port": 21002,
     "state": "running", "pid": 12360, "restarts": 1, "crashStreak": 0,
     "lastEnd": {"at": "2026-12-13T09:15:05.002Z", "signal": "SIGKILL"}},
    {"kind": "program", "name": "helper", "guid": "7a1f3c1e-5a0b-4f7e-9d3c-000000000021", "state": "stopped",
     "restarts": 0, "crashStreak": 0},
    {"kind": "lamp", "guid": "x"},
    "not an object"
  ],
  "control": []
})";

TEST(SupervisorDocument, DocumentedFieldsAreRead)
{
    trkctl::SupervisorDocument doc;
    QString error;
    ASSERT_TRUE(trkctl::ParseSupervisorDocument(kDocument, &doc, &error)) << error.toStdString();
    EXPECT_EQ(doc.version, 1);
    EXPECT_EQ(doc.pid, 4711);
    EXPECT_EQ(doc.computer, "vm");
    ASSERT_EQ(doc.children.size(), 3u);   // the unknown kind and the non-object are left out
    const trkctl::SupervisedChild &a = doc.children[0];
    EXPECT_EQ(a.state, "backoff");
    EXPECT_EQ(a.restarts, 3);
    EXPECT_EQ(a.crashStreak, 3);
    EXPECT_TRUE(a.ended && a.exited);
    EXPECT_EQ(a.exitStatus, 7);
    EXPECT_EQ(a.nextTryInSeconds, 8);
    EXPECT_EQ(a.group, "Демонстрационная группа");
    const trkctl::SupervisedChild &b = doc.children[1];
    EXPECT_TRUE(b.ended);
    EXPECT_FALSE(b.exited);
    EXPECT_EQ(b.signal, "SIGKILL");
    EXPECT_EQ(b.nextTryInSeconds, -1);
    EXPECT_EQ(doc.children[2].kind, "program");
    EXPECT_FALSE(doc.children[2].ended);
}

TEST(SupervisorDocument, WhatIsNotSuchADocumentIsRefused)
{
    const struct {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "version 1"},
        {"an array", "[1]"},
        {"no version", R"({"children": []})"},
        {"version as text", R"({"version": "1"})"},
        {"cut short", QByteArray(kDocument).left(200)},
        {"too large", "{\"version\":1,\"x\":\"" + QByteArray(17 * 1024 * 1024, 'a') + "\"}"},
    };
    for (const auto &c : cases) {
        trkctl::SupervisorDocument doc;
        QString error;
        EXPECT_FALSE(trkctl::ParseSupervisorDocument(c.text, &doc, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

ComputerStatus demoStatus()
{
    ComputerStatus s;
    s.service = "svc";
    s.cpu = 12;
    s.memUsedPercent = 40;
    s.memTotalKiB = 2048;
    s.memFreeKiB = 1024;
    s.sessions = 2;
    s.volumes.push_back({"/", "root", "ext4", 10.0, 2.5});
    SupervisedRow one;
    one.guid = kGuid1;
    one.name = "demo-1";
    one.group = "Группа \"А\"\\1";
    one.running = false;
    SupervisedRow two;
    two.guid = kGuid2;
    two.name = "demo-2";
    two.running = true;
    SupervisedRow program;
    program.guid = kProgramGuid;
    s.servers = {one, two};
    s.programs = {program};
    return s;
}

TEST(SupervisorDocument, RowsTakeTheirChildByGuidAndKind)
{
    trkctl::SupervisorDocument doc;
    QString error;
    ASSERT_TRUE(trkctl::ParseSupervisorDocument(kDocument, &doc, &error));
    ComputerStatus s = demoStatus();
    SupervisedRow stranger;
    stranger.guid = "00000000-0000-0000-0000-000000000000";
    s.servers.push_back(stranger);
    JoinSupervision(doc, &s);
    EXPECT_TRUE(s.supervised);
    EXPECT_TRUE(s.servers[0].supervised);   // the document's GUID in capitals
    EXPECT_EQ(s.servers[0].state, "backoff");
    EXPECT_EQ(s.servers[0].restarts, 3);
    EXPECT_EQ(s.servers[1].endSignal, "SIGKILL");
    EXPECT_FALSE(s.servers[2].supervised);
    EXPECT_EQ(s.programs[0].name, "helper");   // named by the document when the configuration did not
    EXPECT_EQ(s.programs[0].state, "stopped");
}

// Lines of `text` that begin with `prefix`.
std::vector<std::string> linesWith(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

std::vector<ComputerCard> demoCards()
{
    ComputerCard up;
    up.service = {"198.18.0.1", "fleet-1", "run", "2.2.0.0"};
    up.answering = true;
    up.hasStatus = true;
    up.updatedMs = 1765617000123;
    up.status = demoStatus();
    trkctl::SupervisorDocument doc;
    QString error;
    trkctl::ParseSupervisorDocument(kDocument, &doc, &error);
    JoinSupervision(doc, &up.status);
    ComputerCard old;   // GET_STATUS only
    old.service = {"198.18.0.2", "fleet-2", "run", "2.1.0.0"};
    old.answering = true;
    old.late = true;
    old.hasStatus = true;
    old.status = demoStatus();
    ComputerCard gone;
    gone.service = {"198.18.0.3", "fleet-3", "run", "2.2.0.0"};
    gone.hasStatus = true;
    gone.status = demoStatus();
    ComputerCard never;
    never.service.address = "198.18.0.4";
    return {up, old, gone, never};
}

TEST(Metrics, EachComputerAndChildWithItsLabels)
{
    const std::string text = RenderMetrics(demoCards(), 3012);
    const std::string c1 = "address=\"198.18.0.1\",computer=\"fleet-1\"";
    const std::string row1 = c1 + ",kind=\"server\",name=\"demo-1\",guid=\"" + kGuid1 + "\",group=\"Группа \\\"А\\\"\\\\1\"";
    const struct {
        const char *name;
        std::string line;
    } expected[] = {
        {"fleet size", "trk_fleet_computers 4"},
        {"period", "trk_fleet_round_period_seconds 3.012"},
        {"up", "trk_computer_up{" + c1 + "} 1"},
        {"late", "trk_computer_late{address=\"198.18.0.2\",computer=\"fleet-2\"} 1"},
        {"gone", "trk_computer_up{address=\"198.18.0.3\",computer=\"fleet-3\"} 0"},
        {"never answered", "trk_computer_up{address=\"198.18.0.4\",computer=\"\"} 0"},
        {"cpu", "trk_computer_cpu_percent{" + c1 + "} 12"},
        {"memory", "trk_computer_memory_total_bytes{" + c1 + "} 2097152"},
        {"disk", "trk_computer_disk_free_bytes{" + c1 + ",root=\"/\",fstype=\"ext4\"} 2684354560"},
        {"sessions", "trk_computer_monitor_sessions{" + c1 + "} 2"},
        {"child up", "trk_child_up{" + row1 + "} 0"},
        {"restarts", "trk_child_restarts_total{" + row1 + "} 3"},
        {"crash streak", "trk_child_crash_streak{" + row1 + "} 3"},
        {"backing off", "trk_child_backing_off{" + row1 + "} 1"},
        {"state", "trk_child_state{" + row1 + ",state=\"backoff\"} 1"},
        {"exit status", "trk_child_last_exit_status{" + row1 + "} 7"},
        {"signal", "trk_child_last_exit_signal{" + c1 + ",kind=\"server\",name=\"demo-2\",guid=\"" + kGuid2 +
                       "\",group=\"\",signal=\"SIGKILL\"} 1"},
        {"timestamp", "trk_computer_status_timestamp_seconds{" + c1 + "} 1765617000.123"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(linesWith(text, e.line).size(), 1u) << e.name << "\n" << text;
    // A computer gone shows no stale figures; without the document no restarts are made up.
    EXPECT_TRUE(linesWith(text, "trk_computer_cpu_percent{address=\"198.18.0.3\"").empty());
    EXPECT_TRUE(linesWith(text, "trk_child_restarts_total{address=\"198.18.0.2\"").empty());
    EXPECT_EQ(linesWith(text, "trk_child_up{address=\"198.18.0.2\"").size(), 3u);
    EXPECT_EQ(linesWith(text, "trk_computer_supervisor_status{address=\"198.18.0.2\"")[0].back(), '0');
    // Each family once, its samples together.
    EXPECT_EQ(linesWith(text, "# TYPE trk_child_up gauge").size(), 1u);
    EXPECT_EQ(linesWith(text, "# TYPE trk_child_restarts_total counter").size(), 1u);
}

TEST(Metrics, LabelValuesAreEscaped)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"Группа", "Группа"}};
    for (const auto &c : cases)
        EXPECT_EQ(EscapeLabel(QString::fromUtf8(c.in)), c.out) << c.in;
}

// Prometheus's own checker, as Debian installs it.
bool havePromtool()
{
    return QFile::exists("/usr/bin/promtool");
}

TEST(Metrics, PromtoolAcceptsTheText)
{
    if (!havePromtool())
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + "/metrics.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(RenderMetrics(demoCards(), 3000)));
    f.close();
    std::string out;
    // promtool reads the text on its standard input.
    const int rc = trktest::runProgram({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < \"$0\"",
                                        file.toStdString()},
                                       60000, &out);
    EXPECT_EQ(rc, 0) << out;
}

TEST(AlertRules, PromtoolChecksAndTestsThem)
{
    if (!havePromtool())
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    const std::string dir = TRK_SOURCE_DIR "/docs/examples/prometheus/";
    std::string out;
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "check", "rules", dir + "trk-alerts.yml"}, 60000, &out), 0)
        << out;
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "check", "config", dir + "prometheus.yml"}, 60000, &out), 0)
        << out;
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "test", "rules", dir + "trk-alerts.test.yml"}, 60000, &out),
              0)
        << out;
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
            fleet.statuses[address] = demoStatus();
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

}  // namespace
