// trkctl web over a fleet of scripts/demo-fleet (two computers with their
// services, one that answers discovery but whose Monitor sessions hang): the
// hung computer is shown late and delays no other card, and a computer whose
// service is gone is dropped after --forget.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unistd.h>

#include "FleetInNamespace.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

constexpr int kFleetMs = 240000;   // two services, four demo servers and an answerer on a loaded machine
constexpr int kSeeMs = 90000;
constexpr int kTimeoutS = 20;      // each status request's bound: many periods of 3 s
constexpr int kForgetS = 8;
const char kHung[] = "198.18.0.4";   // after fleet-1, fleet-2 and the silent 198.18.0.3

json cards(httplib::Client &web)
{
    auto r = web.Get("/api/fleet");
    if (!r || r->status != 200)
        return json::array();
    const json j = json::parse(r->body, nullptr, false);
    return j.is_object() ? j["computers"] : json::array();
}

json card(const json &all, const std::string &address)
{
    for (const json &c : all)
        if (c.value("address", "") == address)
            return c;
    return json();
}

bool fresh(const json &c) { return c.is_object() && c.value("answering", false) && c["status"].is_object(); }

// The host PID of the TrkService whose service directory is `dir`.
pid_t servicePid(const QString &dir)
{
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric || !trktest::readFile("/proc/" + entry + "/comm").startsWith("TrkService"))
            continue;
        const QList<QByteArray> args = trktest::readFile("/proc/" + entry + "/cmdline").split('\0');
        if (args.size() >= 2 && QDir::cleanPath(QString::fromLocal8Bit(args[1])) == QDir::cleanPath(dir))
            return pid_t(entry.toInt());
    }
    return 0;
}

TEST(WebFleetWatch, AHungComputerDelaysNoOtherAndAGoneOneIsDropped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the fleet's namespaces need root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString work = dir.path() + "/fleet";
    ASSERT_TRUE(QDir().mkpath(work));
    webtest::FleetWithDashboard f;
    std::string why;
    ASSERT_TRUE(webtest::StartFleetWithDashboard(
        dir.path(), {"FLEET_COMPUTERS=2", "FLEET_HUNG=1", "FLEET_WORK=" + work.toStdString()}, kFleetMs,
        {"--broadcast", "198.18.0.255", "--timeout", std::to_string(kTimeoutS), "--forget", std::to_string(kForgetS)},
        &f, &why))
        << why;
    httplib::Client web("127.0.0.1", f.port);
    web.set_read_timeout(30, 0);
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            const json all = cards(web);
            return fresh(card(all, "198.18.0.1")) && fresh(card(all, "198.18.0.2")) && card(all, kHung).is_object();
        },
        kSeeMs))
        << cards(web).dump();

    // The hung computer's request outlives a period: its card is late, and
    // while that one request hangs the others get fresh statuses round after
    // round (asked one after another they would wait its whole time-out).
    json hung;
    ASSERT_TRUE(trktest::waitFor([&] { return (hung = card(cards(web), kHung)).value("late", false); }, kSeeMs));
    EXPECT_TRUE(hung.value("answering", false)) << "late is not down: " << hung.dump();
    EXPECT_EQ(hung.value("computer", ""), "hung-1");
    std::set<qint64> updates1, updates2;
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            const json all = cards(web);
            updates1.insert(card(all, "198.18.0.1").value("updatedMs", qint64(0)));
            updates2.insert(card(all, "198.18.0.2").value("updatedMs", qint64(0)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return !card(all, kHung).value("late", false);
        },
        (kTimeoutS + 30) * 1000));
    EXPECT_GE(updates1.size(), 3u);
    EXPECT_GE(updates2.size(), 3u);

    // fleet-2's service goes away: its card is dropped after --forget; the others stay.
    const pid_t victim = servicePid(work + "/fleet-2");
    ASSERT_GT(victim, 0);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(trktest::waitFor([&] { return !card(cards(web), "198.18.0.2").is_object(); }, kSeeMs))
        << cards(web).dump();
    const json all = cards(web);
    EXPECT_TRUE(fresh(card(all, "198.18.0.1"))) << all.dump();
    EXPECT_TRUE(card(all, kHung).is_object()) << all.dump();   // it still answers discovery
    auto metrics = web.Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(metrics->body.find("address=\"198.18.0.2\""), std::string::npos);

    f.web.signal(SIGTERM);
    int st = 0;
    EXPECT_TRUE(f.web.waitExit(60000, &st));
    // unshare --kill-child takes the bridge with it, and with it every computer.
    f.fleet.signal(SIGKILL);
    EXPECT_TRUE(f.fleet.waitExit(30000, &st));
}

}  // namespace
