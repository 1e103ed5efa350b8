// The dashboard page in a headless Chromium, served by the real web server
// from a fleet answered by a table: what it draws, what it sends, and what it
// keeps (never the password).
#include <gtest/gtest.h>

#include <thread>

#include "FakeFleet.h"
#include "WebDriver.h"
#include "web/FleetWatcher.h"
#include "web/WebServer.h"

using namespace trkweb;

namespace {

constexpr int kWaitMs = 30000;
const char kServerGuid[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000011";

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
        settings.port = 0;
        server = std::make_unique<WebServer>(fleet, *watcher, settings);
        std::string error;
        ASSERT_TRUE(server->bind(&error)) << error;
        serving = std::thread([this] { server->serve(); });
        ASSERT_TRUE(browser.start(&error)) << error;
        ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(server->port()) + "/"));
    }

    void TearDown() override
    {
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
        if (watcher)
            watcher->stop();
    }

    void setRunning(bool running, int cpu, const QString &uptime = QStringLiteral("4242"))
    {
        ComputerStatus s;
        s.service = "svc";
        s.cpu = cpu;
        s.memUsedPercent = 50;
        s.memTotalKiB = 8 * 1024 * 1024;
        s.memFreeKiB = 4 * 1024 * 1024;
        s.volumes.push_back({"/", "", "ext4", 100, 40});
        s.time = "2026.12.12 21:00:00";
        SupervisedRow r;
        r.guid = kServerGuid;
        r.name = "trk-demo-server #1";
        r.group = "Демонстрационная группа";
        r.port = 21001;
        r.running = running;
        r.statusFields = QStringList{kServerGuid, "trk-demo-server", "running", uptime};
        s.servers.push_back(r);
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
    ASSERT_TRUE(browser.waitFor(
        "(document.querySelector('.card[data-computer=\"plant-1\"] polyline') || {getAttribute: () => ''})"
        ".getAttribute('points').split(' ').length >= 3",
        kWaitMs));
}

TEST_F(WebPage, StopAsksThePasswordSendsItOnceAndShowsTheOutcome)
{
    const std::string stop =
        "#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] button[data-action=\"stop\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector('" + stop + "') && !document.querySelector('" + stop +
                                    "').disabled",
                                kWaitMs));
    ASSERT_TRUE(browser.click(stop)) << browser.lastError();
    ASSERT_TRUE(browser.waitFor("!document.getElementById('pw-dialog').hidden", kWaitMs));
    ASSERT_TRUE(browser.type("#pw-input", "s3cret"));
    ASSERT_TRUE(browser.click("#pw-ok"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (fleet.controlCalls().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto calls = fleet.controlCalls();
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
    browser.script(stop + ".dataset.mark = 'kept';");
    setRunning(true, 20, QStringLiteral("777"));
    ASSERT_TRUE(browser.waitFor(
        "document.querySelector('#servers tr[data-guid=\"" + std::string(kServerGuid) + "\"] .own').textContent.includes('777')",
        kWaitMs));
    // A button the operator is about to press is still the same element.
    EXPECT_EQ(browser.script("return " + stop + ".dataset.mark || '';"), "kept");
    // A change of state does rebuild the row.
    setRunning(false, 20, QStringLiteral("777"));
    ASSERT_TRUE(browser.waitFor("document.querySelector('#servers tr[data-running=\"false\"]')", kWaitMs));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fleet.controlCalls().empty());
}

TEST_F(WebPage, LogViewerShowsTheChosenFile)
{
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#log-select option').length >= 2", kWaitMs));
    browser.script("const s = document.getElementById('log-select'); s.value = s.options[1].value;"
                   "s.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(browser.waitFor("document.getElementById('log-text').textContent.includes('line two')", kWaitMs));
}

}  // namespace
