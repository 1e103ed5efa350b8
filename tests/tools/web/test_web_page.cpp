// The dashboard page in a headless Chromium, served by the real web server
// from a fleet answered by a table: what it draws, what it sends, and what it
// keeps (never the password).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include "FakeFleet.h"
#include "WebDriver.h"
#include "web/FleetWatcher.h"
#include "web/WebServer.h"
#include "web/WebUsers.h"

using namespace trkweb;

namespace {

constexpr int kWaitMs = 30000;
using webtest::kServerGuid;

// SetUp fills the fake fleet, starts the watcher, binds the server to a free port, serves it on
// its own thread and opens the page. TearDown runs in reverse: the server stops before its thread
// is joined, and the watcher it reads from stops last.
class WebPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = webtest::BrowserMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        fleet.services = {{"127.0.0.1", "plant-1", "run-1", "2.2.0.0"}};
        setRunning(true, 20);
        fleet.logPairs = QStringList{QString(kServerGuid) + "#demo_1.log"};
        fleet.logText = "line one\nline two";
        watcher = std::make_unique<FleetWatcher>(fleet, QStringList{"198.18.9.9"}, 200, 200);
        watcher->start();
        WebServerSettings settings;
        // Port 0 lets the system pick a free port; server->port() reports the bound one for the
        // URL.
        settings.port = 0;
        server = std::make_unique<WebServer>(fleet, *watcher, settings);
        std::string error;
        ASSERT_TRUE(server->bind(&error)) << error;
        // serve() blocks until stop(), so it runs off the test thread.
        serving = std::thread([this] { server->serve(); });
        ASSERT_TRUE(browser.start(&error)) << error;
        ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(server->port()) + "/"));
    }

    void TearDown() override
    {
        // TearDown also runs after GTEST_SKIP in SetUp, when these members may still be empty.
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
        if (watcher)
            watcher->stop();
    }

    void setRunning(bool running, int cpu, const QString &uptime = QStringLiteral("4242"), int mem = 50,
                    const std::function<void(ComputerStatus *)> &more = nullptr)
    {
        ComputerStatus s;
        s.service = "svc";
        s.cpu = cpu;
        s.memUsedPercent = mem;
        s.memTotalKiB = 8 * 1024 * 1024;
        s.memFreeKiB = 4 * 1024 * 1024;
        // 100 total and 40 free, so the disk bar should stand at 0.6.
        s.volumes.push_back({"/", "", "ext4", 100, 40});
        s.time = "2026.12.12 21:00:00";
        SupervisedRow r;
        r.guid = kServerGuid;
        r.name = "trk-demo-server #1";
        r.group = "Демонстрационная группа";
        r.port = 21001;
        r.running = running;
        // The own status fields (GUID, name, state, uptime) are what the row shows as its text, so
        // changing the uptime alone changes only that text.
        r.statusFields = QStringList{kServerGuid, "trk-demo-server", "running", uptime};
        s.servers.push_back(r);
        if (more)
            more(&s);
        std::lock_guard<std::mutex> lock(fleet.mutex);
        fleet.statuses["127.0.0.1"] = s;
    }

    webtest::FakeFleet fleet;
    std::unique_ptr<FleetWatcher> watcher;
    std::unique_ptr<WebServer> server;
    std::thread serving;
    webtest::Browser browser;
};

TEST_F(WebPage, CardsTablesAndHistoryShowWhatWasServed)
{
    ASSERT_TRUE(browser.waitFor("document.querySelector('.card[data-computer=\"plant-1\"]')", kWaitMs));
    // The host that never answered has its card too, marked as such.
    ASSERT_TRUE(browser.waitFor(
        "[...document.querySelectorAll('.card[data-address=\"198.18.9.9\"] .badge')].some(b => b.textContent === 'no answer')",
        kWaitMs));
    // The answering computer is chosen; its server row carries the configuration's names.
    const std::string row = "document.querySelector('#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"]')";
    ASSERT_TRUE(browser.waitFor(row, kWaitMs));
    const nlohmann::json text = browser.script("return " + row + ".textContent;");
    ASSERT_TRUE(text.is_string());
    for (const char *part : {"trk-demo-server #1", "Демонстрационная группа", "21001", "running", "4242"})
        EXPECT_NE(text.get<std::string>().find(part), std::string::npos) << part;
    // The history grows with every status the page sees.
    setRunning(true, 80);
    // Three or more points in the card's polyline mean the history grew past the first status.
    // When no polyline exists yet, the fallback object yields '' and the check stays false instead
    // of throwing.
    ASSERT_TRUE(browser.waitFor(
        "(document.querySelector('.card[data-computer=\"plant-1\"] polyline') || {getAttribute: () => ''})"
        ".getAttribute('points').split(' ').length >= 3",
        kWaitMs));
}

TEST_F(WebPage, StopAsksThePasswordSendsItOnceAndShowsTheOutcome)
{
    const std::string stop =
        "#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] button[data-action=\"stop\"]";
    // The button is waited for both present and enabled, because a click on a disabled one would
    // send nothing.
    ASSERT_TRUE(browser.waitFor("document.querySelector('" + stop + "') && !document.querySelector('" + stop +
                                    "').disabled",
                                kWaitMs));
    ASSERT_TRUE(browser.click(stop)) << browser.lastError();
    ASSERT_TRUE(browser.waitFor("!document.getElementById('pw-dialog').hidden", kWaitMs));
    ASSERT_TRUE(browser.type("#pw-input", "s3cret"));
    ASSERT_TRUE(browser.click("#pw-ok"));
    // Polls the fake fleet, since the control request reaches it asynchronously through the
    // server.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (fleet.controlCalls().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto calls = fleet.controlCalls();
    // Exactly one call: the password goes out once, not once per retry or render.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].password, "s3cret");
    EXPECT_EQ(calls[0].action, ControlAction::Stop);
    EXPECT_EQ(calls[0].guid, kServerGuid);
    // The page keeps nothing of it.
    EXPECT_EQ(browser.script("return document.getElementById('pw-input').value;"), "");
    EXPECT_EQ(browser.script("return localStorage.length + sessionStorage.length;"), 0);
    // Until the service shows the server stopped, the outcome waits.
    EXPECT_TRUE(browser.waitFor("document.querySelector('[data-outcome=\"pending\"]')", kWaitMs));
    setRunning(false, 20);
    EXPECT_TRUE(browser.waitFor(
        "document.querySelector('[data-outcome=\"ok\"]') && document.querySelector('[data-outcome=\"ok\"]').textContent === 'stopped'",
        kWaitMs));
}

TEST_F(WebPage, RowsKeepTheirButtonsWhileTheirStatusTextChanges)
{
    const std::string stop =
        "document.querySelector('#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] button[data-action=\"stop\"]')";
    ASSERT_TRUE(browser.waitFor(stop, kWaitMs));
    // The mark lives only on this DOM element. If the row were rebuilt, the new button would lack
    // it.
    browser.script(stop + ".dataset.mark = 'kept';");
    // Only the uptime changes (to 777); running stays true, so the row's state is unchanged.
    setRunning(true, 20, QStringLiteral("777"));
    ASSERT_TRUE(browser.waitFor(
        "document.querySelector('#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] .own').textContent.includes('777')",
        kWaitMs));
    // A button the operator is about to press is still the same element.
    EXPECT_EQ(browser.script("return " + stop + ".dataset.mark || '';"), "kept");
    // A change of state does rebuild the row.
    setRunning(false, 20, QStringLiteral("777"));
    ASSERT_TRUE(browser.waitFor("document.querySelector('#servers tr[data-running=\"false\"]')", kWaitMs));
    // After the rebuild for the stopped state, start is enabled.
    EXPECT_EQ(browser.script("return document.querySelector('#servers button[data-action=\"start\"]').disabled;"), false);
}

TEST_F(WebPage, CancelSendsNothing)
{
    const std::string stop =
        "#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] button[data-action=\"stop\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector('" + stop + "')", kWaitMs));
    ASSERT_TRUE(browser.click(stop)) << browser.lastError();
    ASSERT_TRUE(browser.type("#pw-input", "typed"));
    ASSERT_TRUE(browser.click("#pw-cancel"));
    EXPECT_TRUE(browser.waitFor("document.getElementById('pw-dialog').hidden", kWaitMs));
    EXPECT_EQ(browser.script("return document.getElementById('pw-input').value;"), "");
    // Leaves the page time to send anything it might, so the empty call list below means none was
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fleet.controlCalls().empty());
}

TEST_F(WebPage, LogViewerShowsTheChosenFile)
{
    // At least two options are awaited, so that options[1] exists. The change event is dispatched
    // by hand because setting value from a script fires none.
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#log-select option').length >= 2", kWaitMs));
    browser.script("const s = document.getElementById('log-select'); s.value = s.options[1].value;"
                   "s.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(browser.waitFor("document.getElementById('log-text').textContent.includes('line two')", kWaitMs));
}

// The rendered width of each bar of the card, as a share of its track.
const char kBarShares[] =
    "const c = document.querySelector('.card[data-computer=\"plant-1\"]');"
    "if (!c) return null;"
    "const share = sel => { const b = c.querySelector(sel); if (!b) return null;"
    "  return b.firstElementChild.getBoundingClientRect().width / b.getBoundingClientRect().width; };"
    "return {cpu: share('.bar.cpu'), mem: share('.bar.mem'), disk: share('.bar.disk')};";

TEST_F(WebPage, BarsAreDrawnAsWideAsTheirValues)
{
    // Each case sets cpu and memory percentages. The expected shares are these divided by 100,
    // with disk fixed at 0.6, and each must be within 0.02 of the rendered width share; 0 and 100
    // cover both ends.
    struct Values {
        int cpu, mem;
    };
    // The disk of the fleet's table: 100 GiB, 40 free, so 60 % in use.
    for (const Values v : {Values{20, 50}, Values{80, 5}, Values{0, 100}}) {
        setRunning(true, v.cpu, QStringLiteral("4242"), v.mem);
        const std::string want = "{cpu: " + std::to_string(v.cpu / 100.0) + ", mem: " + std::to_string(v.mem / 100.0) +
                                 ", disk: 0.6}";
        const std::string near = "(() => { const f = (() => {" + std::string(kBarShares) +
                                 "})(); const w = " + want +
                                 "; return f && ['cpu', 'mem', 'disk'].every(k => f[k] !== null && "
                                 "Math.abs(f[k] - w[k]) < 0.02); })()";
        EXPECT_TRUE(browser.waitFor(near, kWaitMs))
            << "cpu " << v.cpu << " mem " << v.mem << ": " << browser.script(kBarShares).dump();
    }
    // The legend's colour keys are drawn, not blank.
    EXPECT_EQ(browser.script("return [...document.querySelectorAll('.card .legend i')]"
                             ".map(i => getComputedStyle(i).backgroundColor);"),
              nlohmann::json({"rgb(37, 99, 235)", "rgb(234, 88, 12)"}));
}

TEST_F(WebPage, SupervisorStatusShowsStatePidUptimeRestartsAndLastEnd)
{
    // Started 250 s ago, so the page's uptime should read 0:04:10 or a little more.
    const QString started = QDateTime::currentDateTimeUtc().addSecs(-250).toString(Qt::ISODateWithMs);
    setRunning(true, 20, QStringLiteral("4242"), 50, [&](ComputerStatus *s) {
        s->rich = true;
        s->serviceInfo.pid = 4711;
        s->serviceInfo.version = "2.2.0.0";
        s->serviceInfo.started = started;
        s->serviceInfo.configurations = QStringList{"demo.cfg"};
        SupervisedRow &r = s->servers[0];
        // The supervisor's own fields stand beside the GUID fields. The page labels the seventh of
        // them, 4242, as "uptime s".
        r.statusFields = QStringList{kServerGuid, "trk-demo-server", "running", "12353", "21001", "vm", "4242", "1"};
        r.state = "running";
        r.pid = 12353;
        r.started = started;
        r.restarts = 3;
        r.crashStreak = 0;
        r.lastEnd = "SIGKILL";
        r.lastEndAt = started;
        SupervisedRow p;
        p.guid = "6f1f3c1e-5a0b-4f7e-9d3c-000000000021";
        p.name = "loader";
        // An exited program with a last end of "status 7" shows the badge "exited (status 7)".
        // Having no pid it shows an empty pid cell, and its start button is enabled.
        p.state = "exited";
        p.lastEnd = "status 7";
        p.lastEndAt = started;
        p.restarts = 0;
        s->programs.push_back(p);
    });
    const std::string row = "document.querySelector('#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"]')";
    ASSERT_TRUE(browser.waitFor(row + " && " + row + ".querySelector('.pid').textContent === '12353'", kWaitMs));
    EXPECT_EQ(browser.script("return " + row + ".querySelector('.restarts').textContent;"), "3");
    EXPECT_EQ(browser.script("return " + row + ".querySelector('.badge').textContent;"), "running");
    // About 250 s up: 0:04:1x.
    EXPECT_TRUE(browser.waitFor(row + ".querySelector('.uptime').textContent.startsWith('0:04:')", kWaitMs))
        << browser.script("return " + row + ".querySelector('.uptime').textContent;").dump();
    EXPECT_NE(browser.script("return " + row + ".querySelector('.lastend').textContent;").get<std::string>().find("SIGKILL"),
              std::string::npos);
    // The own status fields carry their labels.
    EXPECT_EQ(browser.script("return " + row + ".querySelector('[data-field=\"uptime s\"]').textContent;"),
              "uptime s4242");
    const std::string prog = "document.querySelector('#programs tr[data-guid=\"6f1f3c1e-5a0b-4f7e-9d3c-000000000021\"]')";
    ASSERT_TRUE(browser.waitFor(prog, kWaitMs));
    EXPECT_EQ(browser.script("return " + prog + ".querySelector('.badge').textContent;"), "exited (status 7)");
    EXPECT_EQ(browser.script("return " + prog + ".querySelector('.pid').textContent;"), "");
    EXPECT_EQ(browser.script("return " + prog + ".querySelector('button[data-action=\"start\"]').disabled;"), false);
    // On failure both the rendered panel and the raw API answer for the computer are printed.
    EXPECT_TRUE(browser.waitFor("document.getElementById('detail-service').textContent.includes('pid 4711')", kWaitMs))
        << browser.script("return document.getElementById('detail-service').outerHTML;").dump()
        << browser.script("return fetch('/api/computers/127.0.0.1').then(r => r.text());").dump();
    if (const char *shot = getenv("TRK_WEB_SCREENSHOT")) {
        // For the documentation: a computer whose rows come from the status document.
        browser.setWindowSize(1360, 900);
        browser.waitFor("document.querySelectorAll('.card polyline').length >= 2", kWaitMs);
        QFile f(QString::fromLocal8Bit(shot));
        if (f.open(QIODevice::WriteOnly))
            f.write(browser.screenshot());
    }
    // A crash loop reads as such.
    setRunning(false, 20, QStringLiteral("4242"), 50, [&](ComputerStatus *s) {
        s->rich = true;
        s->servers[0].state = "backoff";
        s->servers[0].nextTryInSeconds = 8;
        s->servers[0].crashStreak = 3;
        s->servers[0].restarts = 3;
    });
    EXPECT_TRUE(browser.waitFor(row + ".querySelector('.badge').textContent === 'backoff (next try in 8 s)'", kWaitMs));
    EXPECT_EQ(browser.script("return " + row + ".querySelector('.restarts').textContent;"), "3 (3 in a row)");
}

TEST_F(WebPage, WithOperatorsNamedThePageAsksWhoYouAre)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + "/operators";
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The operators file holds one entry for anna, made by MakeUserEntry.
    out.write(QByteArray::fromStdString(MakeUserEntry("anna", "Пароль-7", 10000) + "\n"));
    out.close();
    WebUsers users;
    QString error;
    ASSERT_TRUE(users.load(file, &error)) << error.toStdString();
    WebServerSettings settings;
    settings.port = 0;
    // The server keeps a pointer to users, which is declared earlier and so outlives `guarded`.
    settings.users = &users;
    WebServer guarded(fleet, *watcher, settings);
    std::string bindError;
    ASSERT_TRUE(guarded.bind(&bindError)) << bindError;
    std::thread serving2([&] { guarded.serve(); });
    // Stops and joins the second server on every way out of the test, including a failing ASSERT.
    // Without the join, the std::thread destructor would end the program.
    struct Stop {
        WebServer &s;
        std::thread &t;
        ~Stop()
        {
            s.stop();
            t.join();
        }
    } stop{guarded, serving2};

    // The browser leaves the fixture's open server for this guarded one, which shares the same
    // fleet and watcher.
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(guarded.port()) + "/"));
    ASSERT_TRUE(browser.waitFor("!document.getElementById('login-dialog').hidden", kWaitMs));
    // Nothing of the complex before the login.
    EXPECT_EQ(browser.script("return document.querySelectorAll('.card').length;"), 0);
    ASSERT_TRUE(browser.type("#login-user", "anna"));
    ASSERT_TRUE(browser.type("#login-password", "wrong"));
    ASSERT_TRUE(browser.click("#login-ok"));
    ASSERT_TRUE(browser.waitFor("document.getElementById('login-error').textContent !== ''", kWaitMs));
    EXPECT_EQ(browser.script("return document.querySelectorAll('.card').length;"), 0);
    ASSERT_TRUE(browser.type("#login-password", "Пароль-7"));
    ASSERT_TRUE(browser.click("#login-ok"));
    ASSERT_TRUE(browser.waitFor("document.getElementById('login-dialog').hidden", kWaitMs))
        << browser.script("return document.getElementById('login-error').textContent;").dump();
    EXPECT_TRUE(browser.waitFor("document.querySelector('.card[data-computer=\"plant-1\"]')", kWaitMs));
    // After login the page shows the operator's name in the who element.
    EXPECT_EQ(browser.script("return document.getElementById('who').textContent;"), "anna");
    // The password is kept nowhere in the page.
    EXPECT_EQ(browser.script("return document.getElementById('login-password').value;"), "");
}

}  // namespace
