// /metrics in the Prometheus text format: each computer and each server and
// program with its labels, taken from the rows the status document fills;
// Prometheus's own promtool accepts the text and checks and tests the example
// alert rules.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/TestSupport.h"
#include "web/Metrics.h"
#include "web/SupervisorDocument.h"
#include "FakeFleet.h"

using namespace trkweb;

namespace {

using webtest::kServerGuid;
using webtest::kSecondServerGuid;

// As docs/monitor-extensions.md shows it, with one server in back-off after
// an exit, one killed by a signal, and a program.
const char kDocument[] = R"({
  "version": 1,
  "service": {"pid": 4711, "version": "2.2.0.0", "started": "2026-12-13T09:12:44.120Z", "computer": "vm",
              "run": "d8e8d7bb-f94d-41e6-af45-c3f76801aad3", "directory": "/var/lib/trkservice/",
              "configurations": ["demo.cfg"], "stopping": false},
  "children": [
    {"kind": "server", "name": "demo-1", "guid": "6f1f3c1e-5a0b-4f7e-9d3c-000000000011",
     "group": "Группа \"А\"\\1", "port": 21001, "autostart": true, "state": "backoff", "pid": 12353,
     "restarts": 3, "crashStreak": 3, "lastEnd": {"at": "2026-12-13T09:14:05.002Z", "exitStatus": 7},
     "nextTryInSeconds": 8},
    {"kind": "server", "name": "demo-2", "guid": "6f1f3c1e-5a0b-4f7e-9d3c-000000000012", "port": 21002,
     "state": "running", "pid": 12360, "restarts": 1, "crashStreak": 0,
     "lastEnd": {"at": "2026-12-13T09:15:05.002Z", "signal": "SIGKILL"}},
    {"kind": "program", "name": "helper", "guid": "7a1f3c1e-5a0b-4f7e-9d3c-000000000021", "state": "stopped",
     "restarts": 0, "crashStreak": 0}
  ],
  "control": []
})";

// The figures of GET_STATUS; rows by GUID only (a service without the document).
ComputerStatus demoStatus()
{
    // Rows carry only a GUID and a running flag, with no name, state or restart count, like a
    // service that answers GET_STATUS but sends no status document. The "old" card keeps exactly
    // this, so its metrics must show child rows without restarts.
    ComputerStatus s;
    s.service = "svc";
    s.cpu = 12;
    s.memUsedPercent = 40;
    // The expected trk_computer_memory_total_bytes of 2097152 is these 2048 KiB × 1024.
    s.memTotalKiB = 2048;
    s.memFreeKiB = 1024;
    s.sessions = 2;
    // The expected disk free sample of 2684354560 is 2.5 × 1024³, so the last figure becomes bytes
    // by a GiB factor; "/" becomes the root label and "ext4" the fstype label.
    s.volumes.push_back({"/", "root", "ext4", 10.0, 2.5});
    SupervisedRow one;
    one.guid = kServerGuid;
    one.running = false;
    SupervisedRow two;
    two.guid = kSecondServerGuid;
    two.running = true;
    // The program row sets no running flag, so it takes the struct's default, yet it still counts
    // as one of the three trk_child_up rows expected for 198.18.0.2.
    SupervisedRow program;
    program.guid = "7a1f3c1e-5a0b-4f7e-9d3c-000000000021";
    s.servers = {one, two};
    s.programs = {program};
    return s;
}

// Lines of `text` that begin with `prefix`.
std::vector<std::string> linesWith(const std::string &text, const std::string &prefix)
{
    // A line matches when rfind(prefix, 0) finds the prefix at position 0, which is a starts-with
    // test. A last line without '\n' is taken whole through npos. A trailing '\n' ends the loop
    // with at == size, so no empty line is added.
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

// The four cards cover each case the renderer tells apart: answering with the document, answering
// late with GET_STATUS only, no longer answering with an old status, and never answered with only
// an address.
std::vector<ComputerCard> demoCards()
{
    ComputerCard up;
    up.service = {"198.18.0.1", "fleet-1", "run", "2.2.0.0"};
    up.answering = true;
    up.hasStatus = true;
    // Rendered as trk_computer_status_timestamp_seconds 1765617000.123, which is milliseconds /
    // 1000.
    up.updatedMs = 1765617000123;
    up.status = demoStatus();
    QString error;
    // The document is read over the GET_STATUS rows already in up.status, and supplies the names,
    // group, state, restarts and last ends that the expected lines for row1 and demo-2 name.
    EXPECT_TRUE(ReadSupervisorDocument(kDocument, &up.status, &error)) << error.toStdString();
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
    // Without a computer name the labels still appear, with computer="".
    never.service.address = "198.18.0.4";
    return {up, old, gone, never};
}

TEST(Metrics, EachComputerAndChildWithItsLabels)
{
    // A round period of 3012 ms appears as trk_fleet_round_period_seconds 3.012.
    const std::string text = RenderMetrics(demoCards(), 3012);
    const std::string c1 = "address=\"198.18.0.1\",computer=\"fleet-1\"";
    // The group read from JSON is Группа "А"\1. In the label its quotes become \" and its
    // backslash \\, written here with C++ escapes on top.
    const std::string row1 = c1 + ",kind=\"server\",name=\"demo-1\",guid=\"" + kServerGuid + "\",group=\"Группа \\\"А\\\"\\\\1\"";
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
        {"signal", "trk_child_last_exit_signal{" + c1 + ",kind=\"server\",name=\"demo-2\",guid=\"" + kSecondServerGuid +
                       "\",group=\"\",signal=\"SIGKILL\"} 1"},
        {"timestamp", "trk_computer_status_timestamp_seconds{" + c1 + "} 1765617000.123"},
    };
    // Each expected line is used as a prefix and must match exactly one line, so a duplicate
    // sample also fails.
    for (const auto &e : expected)
        EXPECT_EQ(linesWith(text, e.line).size(), 1u) << e.name << "\n" << text;
    // A computer gone shows no stale figures; without the document no restarts are made up.
    EXPECT_TRUE(linesWith(text, "trk_computer_cpu_percent{address=\"198.18.0.3\"").empty());
    EXPECT_TRUE(linesWith(text, "trk_child_restarts_total{address=\"198.18.0.2\"").empty());
    // Three rows: two servers and one program, all from GET_STATUS.
    EXPECT_EQ(linesWith(text, "trk_child_up{address=\"198.18.0.2\"").size(), 3u);
    // [0] relies on at least one such line existing. The sample value 0 marks a computer whose
    // status came without the document.
    EXPECT_EQ(linesWith(text, "trk_computer_supervisor_status{address=\"198.18.0.2\"")[0].back(), '0');
    // Each family once, its samples together.
    EXPECT_EQ(linesWith(text, "# TYPE trk_child_up gauge").size(), 1u);
    EXPECT_EQ(linesWith(text, "# TYPE trk_child_restarts_total counter").size(), 1u);
}

TEST(Metrics, LabelValuesAreEscaped)
{
    // Quote, backslash and newline are escaped, and Cyrillic text passes through unchanged as
    // UTF-8.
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
    // TRK_SOURCE_DIR is a string-literal macro joined to the suffix by literal concatenation.
    const std::string dir = TRK_SOURCE_DIR "/docs/examples/prometheus/";
    std::string out;
    // First the rule file's syntax, then the Prometheus configuration's syntax alone, then the
    // unit tests that feed series to the alert rules.
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "check", "rules", dir + "trk-alerts.yml"}, 60000, &out), 0)
        << out;
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "check", "config", "--syntax-only", dir + "prometheus.yml"}, 60000, &out), 0)
        << out;
    EXPECT_EQ(trktest::runProgram({"/usr/bin/promtool", "test", "rules", dir + "trk-alerts.test.yml"}, 60000, &out),
              0)
        << out;
}

}  // namespace
