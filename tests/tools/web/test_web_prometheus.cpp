// A real Prometheus scraping the dashboard of the fleet of scripts/demo-fleet:
// the test joins the fleet's private network (the bridge's namespace), runs
// trkctl web and Prometheus there, and asks Prometheus what the dashboard
// shows: each computer's up-ness, and a server's restarts rising after the
// server was killed with SIGKILL.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "MonitorClient.h"
#include "SupervisorDocument.h"
#include "FleetInNamespace.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

constexpr int kFleetMs = 240000;   // three services and six demo servers on a loaded machine
constexpr int kSeeMs = 90000;      // a state to reach the dashboard and Prometheus
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr int kPrometheusPort = 19090;   // the fleet's own network: free
constexpr char kScrapeInterval[] = "1s";

json getJson(httplib::Client &c, const std::string &path)
{
    auto r = c.Get(path);
    if (!r || r->status != 200)
        return json();
    return json::parse(r->body, nullptr, false);
}

// The value of an instant query's single sample, or NaN when there is none.
double query(httplib::Client &prometheus, const std::string &expr)
{
    const json j = getJson(prometheus, "/api/v1/query?query=" + httplib::detail::encode_query_param(expr));
    if (!j.is_object() || j.value("status", "") != "success")
        return std::nan("");
    const json &result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1)
        return std::nan("");
    return std::stod(result[0]["value"][1].get<std::string>());
}

// The dashboard's card of `address` in /api/fleet.
json card(httplib::Client &web, const std::string &address)
{
    const json fleet = getJson(web, "/api/fleet");
    if (!fleet.is_object())
        return json();
    for (const json &c : fleet["computers"])
        if (c.value("address", "") == address)
            return c;
    return json();
}

// The host PID of the demo server with configuration Id `id` on computer
// `computer`: the service starts it as "trk-demo-server ID DIR/demo.cfg".
pid_t demoServerPid(const QString &work, const QString &computer, const QString &id)
{
    const QByteArray dir = (work + "/" + computer + "/").toLocal8Bit();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric || !trktest::readFile("/proc/" + entry + "/comm").startsWith("trk-demo-server"))
            continue;
        const QList<QByteArray> args = trktest::readFile("/proc/" + entry + "/cmdline").split('\0');
        if (args.size() >= 3 && args[1] == id.toLocal8Bit() && args[2].startsWith(dir))
            return pid;
    }
    return 0;
}

TEST(WebPrometheus, QueriesShowWhatTheDashboardShows)
{
    if (!QFile::exists(kPrometheus) || !QFile::exists(kPromtool))
        GTEST_SKIP() << "Prometheus is not installed (Debian package prometheus)";
    if (geteuid() != 0)
        GTEST_SKIP() << "the fleet's namespaces need root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString work = dir.path() + "/fleet";
    ASSERT_TRUE(QDir().mkpath(work));
    webtest::FleetWithDashboard f;
    std::string why;
    ASSERT_TRUE(webtest::StartFleetWithDashboard(dir.path(), work, kFleetMs, &f, &why)) << why;
    trktest::ChildProcess &fleet = f.fleet;
    trktest::ChildProcess &web = f.web;
    const int webPort = f.port;
    httplib::Client webClient("127.0.0.1", webPort);
    webClient.set_read_timeout(30, 0);
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            for (int i : {1, 2, 3}) {
                const json c = card(webClient, "198.18.0." + std::to_string(i));
                if (!c.is_object() || !c.value("answering", false) || c["status"].is_null())
                    return false;
            }
            return true;
        },
        kSeeMs));

    // The text as served passes Prometheus's own check.
    auto metrics = webClient.Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const QString metricsFile = dir.path() + "/metrics.txt";
    {
        QFile f(metricsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(metrics->body.data(), qint64(metrics->body.size()));
    }
    std::string checked;
    EXPECT_EQ(trktest::runProgram({"/bin/sh", "-c", std::string("exec ") + kPromtool + " check metrics < \"$0\"",
                                   metricsFile.toStdString()},
                                  60000, &checked),
              0)
        << checked << metrics->body;

    const QString config = dir.path() + "/prometheus.yml";
    {
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("global:\n  scrape_interval: %1\n  evaluation_interval: %1\n"
                               "scrape_configs:\n  - job_name: trk\n    honor_labels: true\n"
                               "    static_configs:\n      - targets: ['127.0.0.1:%2']\n")
                    .arg(kScrapeInterval)
                    .arg(webPort)
                    .toUtf8());
    }
    trktest::ChildProcess prometheus;
    ASSERT_TRUE(prometheus.start({kPrometheus, "--config.file=" + config.toStdString(),
                                  "--storage.tsdb.path=" + (dir.path() + "/tsdb").toStdString(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
                                 {}, (dir.path() + "/prometheus.out").toStdString()));
    httplib::Client prom("127.0.0.1", kPrometheusPort);
    prom.set_read_timeout(30, 0);
    // Each computer's up in Prometheus is the dashboard's answering.
    for (const std::string address : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}) {
        const json c = card(webClient, address);
        ASSERT_TRUE(c.is_object()) << address;
        const double expected = c.value("answering", false) ? 1 : 0;
        EXPECT_TRUE(trktest::waitFor(
            [&] { return query(prom, "trk_computer_up{address=\"" + address + "\"}") == expected; }, kSeeMs))
            << address << "\n" << trktest::readFile(dir.path() + "/prometheus.out").toStdString();
    }
    EXPECT_EQ(query(prom, "trk_computer_up{computer=\"fleet-2\"}"), 1);
    EXPECT_EQ(query(prom, "trk_computer_up{address=\"198.18.0.4\"}"), 0);

    const json detail = getJson(webClient, "/api/computers/198.18.0.1");
    ASSERT_TRUE(detail.is_object());
    json demo1;
    for (const json &s : detail["status"]["servers"])
        if (s.value("name", "") == "demo-1")
            demo1 = s;
    ASSERT_TRUE(demo1.is_object()) << detail.dump();
    // The supervisor's document is what counts restarts: asked here directly.
    int supervisorCode = 0;
    {
        trkctl::MonitorLibrary library;
        ASSERT_TRUE(library.ok());
        trkctl::MonitorClient client;
        QString why;
        ASSERT_TRUE(client.open("198.18.0.1", trkctl::kMonitorPort, 30000, &why)) << why.toStdString();
        trkctl::MonitorReply reply;
        ASSERT_TRUE(client.call(trkctl::kSupervisorStatusCommand, nullptr, 30000, &reply, &why)) << why.toStdString();
        supervisorCode = reply.code;
    }
    if (supervisorCode == trkctl::kUnknownCommandCode) {
        web.signal(SIGTERM);
        prometheus.signal(SIGTERM);
        fleet.signal(SIGKILL);
        int st = 0;
        web.waitExit(30000, &st);
        prometheus.waitExit(30000, &st);
        fleet.waitExit(30000, &st);
        GTEST_SKIP() << "the service answers -1 to TRKSVC_STATUS: no restart counts to compare";
    }
    ASSERT_TRUE(demo1.contains("restarts")) << detail.dump();
    const std::string restarts = "trk_child_restarts_total{computer=\"fleet-1\",name=\"demo-1\"}";
    ASSERT_TRUE(trktest::waitFor([&] { return !std::isnan(query(prom, restarts)); }, kSeeMs));
    const double before = query(prom, restarts);
    const pid_t victim = demoServerPid(work, "fleet-1", "1");   // demo-1 is Id 1
    ASSERT_GT(victim, 0);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(trktest::waitFor([&] { return query(prom, restarts) >= before + 1; }, kSeeMs));
    const auto seen = std::chrono::steady_clock::now();
    std::fprintf(stderr, "restart seen by Prometheus %lld ms after the kill\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(seen - killed).count());
    // What Prometheus holds is what the dashboard shows.
    const json after = getJson(webClient, "/api/computers/198.18.0.1");
    for (const json &s : after["status"]["servers"]) {
        if (s.value("name", "") == "demo-1") {
            EXPECT_GE(s.value("restarts", 0.0), before + 1);
        }
    }

    web.signal(SIGTERM);
    prometheus.signal(SIGTERM);
    int st = 0;
    EXPECT_TRUE(web.waitExit(30000, &st));
    EXPECT_TRUE(prometheus.waitExit(30000, &st));
    fleet.signal(SIGKILL);
    EXPECT_TRUE(fleet.waitExit(30000, &st));
}

}  // namespace
