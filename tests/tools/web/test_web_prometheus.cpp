// A real Prometheus scraping trkctl web over a real TrkService with two demo
// servers, all in this test's own namespaces (fixed ports are free there):
// the text as served passes promtool, a query for the computer's up-ness and
// for a server's restarts returns what the dashboard's status shows, and a
// SIGKILL of a server raises its restart count in Prometheus within two
// scrapes of the dashboard's status showing it.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QDateTime>
#include <cmath>
#include <csignal>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

constexpr int kStartMs = 60000;
constexpr int kSeeMs = 90000;      // a state to reach the dashboard and Prometheus on a loaded machine
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr int kPrometheusPort = 19090;   // this test's own network: free
constexpr int kScrapeS = 1;

json getJson(httplib::Client &c, const std::string &path)
{
    auto r = c.Get(path);
    if (!r || r->status != 200)
        return json();
    return json::parse(r->body, nullptr, false);
}

// The result of a query, or null when Prometheus did not answer with success.
json query(httplib::Client &prometheus, const std::string &expr)
{
    const json j = getJson(prometheus, "/api/v1/query?query=" + httplib::detail::encode_query_param(expr));
    if (!j.is_object() || j.value("status", "") != "success")
        return json();
    return j["data"]["result"];
}

// The value of an instant query's single sample, or NaN.
double value(httplib::Client &prometheus, const std::string &expr)
{
    const json result = query(prometheus, expr);
    if (!result.is_array() || result.size() != 1)
        return std::nan("");
    return std::stod(result[0]["value"][1].get<std::string>());
}

class WebPrometheus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFile::exists(kPrometheus) || !QFile::exists(kPromtool))
            GTEST_SKIP() << "Prometheus is not installed (Debian package prometheus)";
        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        set.serverPorts = {43001, 43002};
        set.serverNames = QStringList{"demo-1", "demo-2"};
        ASSERT_TRUE(set.writeRepository());
        const QString log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(service.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(log, "- запущен", kStartMs)) << trktest::readFile(log).toStdString();

        const QString webOut = dir.path() + "/web.out";
        ASSERT_TRUE(web.start({TRKCTL_BIN, "web", "--listen", "127.0.0.1:0", "--host", "127.0.0.1"}, {},
                              webOut.toStdString()));
        ASSERT_TRUE(trktest::waitForText(webOut, "serving http://", kStartMs));
        const QRegularExpressionMatch m =
            QRegularExpression("serving http://127\\.0\\.0\\.1:(\\d+)/").match(trktest::readFile(webOut));
        ASSERT_TRUE(m.hasMatch());
        webPort = m.captured(1).toInt();
        webClient = std::make_unique<httplib::Client>("127.0.0.1", webPort);
        webClient->set_read_timeout(30, 0);
    }

    void TearDown() override
    {
        int st = 0;
        for (trktest::ChildProcess *p : {&prometheus, &web, &service}) {
            if (p->pid() > 0) {
                p->signal(SIGTERM);
                p->waitExit(60000, &st);
            }
        }
    }

    // demo-1's row in the dashboard's detail of this computer (null until it has one).
    json demo1()
    {
        const json detail = getJson(*webClient, "/api/computers/127.0.0.1");
        if (!detail.is_object() || !detail["status"].is_object())
            return json();
        for (const json &s : detail["status"]["servers"])
            if (s.value("name", "") == "demo-1")
                return s;
        return json();
    }

    bool startPrometheus()
    {
        const QString config = dir.path() + "/prometheus.yml";
        const QByteArray text = QStringLiteral("global:\n  scrape_interval: %1s\n  evaluation_interval: %1s\n"
                                               "scrape_configs:\n  - job_name: trk\n    honor_labels: true\n"
                                               "    static_configs:\n      - targets: ['127.0.0.1:%2']\n")
                                    .arg(kScrapeS)
                                    .arg(webPort)
                                    .toUtf8();
        return trktest::writeFile(config, text) &&
               prometheus.start({kPrometheus, "--config.file=" + config.toStdString(),
                                 "--storage.tsdb.path=" + (dir.path() + "/tsdb").toStdString(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
                                {}, (dir.path() + "/prometheus.out").toStdString());
    }

    std::string prometheusOut() { return trktest::readFile(dir.path() + "/prometheus.out").toStdString(); }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    trktest::ChildProcess service;
    trktest::ChildProcess web;
    trktest::ChildProcess prometheus;
    int webPort = 0;
    std::unique_ptr<httplib::Client> webClient;
};

TEST_F(WebPrometheus, QueriesShowWhatTheStatusShowsAndAKillRaisesTheRestarts)
{
    // Both servers running, as the supervisor's document tells it.
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            const json row = demo1();
            return row.is_object() && row.value("state", "") == "running" && row.contains("pid") &&
                   row.contains("restarts");
        },
        kSeeMs))
        << demo1().dump();

    // The text as served passes Prometheus's own check.
    auto metrics = webClient->Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const QString metricsFile = dir.path() + "/metrics.txt";
    ASSERT_TRUE(trktest::writeFile(metricsFile, QByteArray::fromStdString(metrics->body)));
    std::string checked;
    EXPECT_EQ(trktest::runProgram({"/bin/sh", "-c", std::string("exec ") + kPromtool + " check metrics < \"$0\"",
                                   metricsFile.toStdString()},
                                  60000, &checked),
              0)
        << checked << metrics->body;

    ASSERT_TRUE(startPrometheus());
    httplib::Client prom("127.0.0.1", kPrometheusPort);
    prom.set_read_timeout(30, 0);
    const std::string computer = "{address=\"127.0.0.1\"}";
    const std::string restarts = "trk_child_restarts_total{address=\"127.0.0.1\",name=\"demo-1\"}";
    ASSERT_TRUE(trktest::waitFor([&] { return value(prom, "trk_computer_up" + computer) == 1; }, kSeeMs))
        << prometheusOut();
    // A few scrapes before the kill, so that the old count is on record.
    ASSERT_TRUE(trktest::waitFor([&] { return value(prom, "count_over_time(" + restarts + "[1m])") >= 3; }, kSeeMs))
        << prometheusOut();
    const json row = demo1();
    const double before = value(prom, restarts);
    EXPECT_EQ(before, row.value("restarts", -1.0)) << row.dump();
    EXPECT_EQ(value(prom, "trk_child_up{address=\"127.0.0.1\",name=\"demo-1\"}"), 1);
    EXPECT_EQ(value(prom, "trk_child_backing_off{address=\"127.0.0.1\",name=\"demo-1\"}"), 0);

    const pid_t victim = pid_t(row.value("pid", 0));
    ASSERT_GT(victim, 0);
    const double killedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    // The dashboard's status shows the restart first; from then on Prometheus
    // has it by its second scrape at the latest.
    const std::string sample = "trk_child_restarts_total{address=\"127.0.0.1\",computer=\"" +
                               QHostInfo::localHostName().toStdString() +
                               "\",kind=\"server\",name=\"demo-1\",guid=\"" + set.serverGuids[0].toLower().toStdString() +
                               "\",group=\"";
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            auto r = webClient->Get("/metrics");
            if (!r || r->status != 200)
                return false;
            const size_t at = r->body.find(sample);
            if (at == std::string::npos)
                return false;
            const size_t space = r->body.find("} ", at);
            return space != std::string::npos && std::stod(r->body.substr(space + 2)) >= before + 1;
        },
        kSeeMs));
    const double shownAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    ASSERT_TRUE(trktest::waitFor([&] { return value(prom, restarts) >= before + 1; }, kSeeMs)) << prometheusOut();
    // Every scrape of the last two minutes: those after the dashboard showed
    // the restart that still hold the old count.
    const json samples = query(prom, restarts + "[2m]");
    ASSERT_TRUE(samples.is_array() && samples.size() == 1) << samples.dump();
    int stale = 0, sinceKill = 0;
    for (const json &s : samples[0]["values"]) {
        const double at = s[0].get<double>();
        const double v = std::stod(s[1].get<std::string>());
        if (at >= shownAt && v < before + 1)
            ++stale;
        if (at >= killedAt && v < before + 1)
            ++sinceKill;
    }
    EXPECT_LE(stale, 1) << samples.dump();
    std::fprintf(stderr, "scrapes (every %d s) with the old count after the kill: %d; after the dashboard showed "
                 "the new: %d\n", kScrapeS, sinceKill, stale);
    // What Prometheus holds is what the dashboard's status shows.
    EXPECT_EQ(value(prom, restarts), demo1().value("restarts", -1.0));
    EXPECT_EQ(value(prom, "trk_computer_up" + computer), 1);
}

}  // namespace
