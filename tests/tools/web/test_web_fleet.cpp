// The dashboard over the three-computer fleet of scripts/demo-fleet: this
// test joins the fleet's private network (the bridge's namespace), runs
// trkctl web and the browser there, and sees one card per computer, with the
// address that answers nothing marked as such.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "FleetInNamespace.h"
#include "WebDriver.h"
#include "support/TestSupport.h"

namespace {

constexpr int kFleetMs = 240000;   // three services and six demo servers on a loaded machine
constexpr int kPageMs = 60000;

TEST(WebFleet, OneCardPerComputerAndTheSilentOneMarked)
{
    const std::string missing = webtest::BrowserMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    if (geteuid() != 0)
        GTEST_SKIP() << "the fleet's namespaces need root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    webtest::FleetWithDashboard f;
    std::string why;
    ASSERT_TRUE(webtest::StartFleetWithDashboard(dir.path(), {}, kFleetMs,
                                                 {"--broadcast", "198.18.0.255", "--host", "198.18.0.4"}, &f, &why))
        << why;
    trktest::ChildProcess &fleet = f.fleet;
    trktest::ChildProcess &web = f.web;
    webtest::Browser browser;
    std::string error;
    ASSERT_TRUE(browser.start(&error)) << error;
    ASSERT_TRUE(browser.open(f.url));
    for (int i : {1, 2, 3}) {
        const std::string card = "document.querySelector('.card[data-computer=\"fleet-" + std::to_string(i) +
                                 "\"][data-answering=\"true\"]')";
        EXPECT_TRUE(browser.waitFor(card + " && " + card + ".textContent.includes('2/2 servers running')", kPageMs))
            << i;
    }
    EXPECT_TRUE(browser.waitFor("document.querySelector('.card[data-address=\"198.18.0.4\"][data-answering=\"false\"]')",
                                kPageMs));
    EXPECT_EQ(browser.script("return document.querySelectorAll('.card').length;"), 4);
    if (const char *shot = getenv("TRK_WEB_FLEET_SCREENSHOT")) {
        // For the documentation: the fleet, the first computer's servers and a followed log.
        browser.setWindowSize(1360, 1720);
        const std::string option =
            "[...document.querySelectorAll('#log-select option')].find(o => o.value.endsWith('#demo-1.log'))";
        browser.waitFor(option, kPageMs);
        browser.script("const s = document.getElementById('log-select'); s.value = (" + option +
                       ").value; s.dispatchEvent(new Event('change'));");
        browser.waitFor("document.getElementById('log-text').textContent.includes('heartbeat')", kPageMs);
        std::this_thread::sleep_for(std::chrono::seconds(30));   // some history in the charts
        QFile f(QString::fromLocal8Bit(shot));
        if (f.open(QIODevice::WriteOnly))
            f.write(browser.screenshot());
    }
    web.signal(SIGTERM);
    int st = 0;
    EXPECT_TRUE(web.waitExit(30000, &st));
    // unshare --kill-child takes the bridge with it, and with the bridge, as
    // the first process of its PID namespace, every computer of the fleet.
    fleet.signal(SIGKILL);
    EXPECT_TRUE(fleet.waitExit(30000, &st));
}

}  // namespace
