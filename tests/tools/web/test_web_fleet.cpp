// The dashboard over the three-computer fleet of scripts/demo-fleet: this
// test joins the fleet's private network (the bridge's namespace), runs
// trkctl web and the browser there, and sees one card per computer, with the
// address that answers nothing marked as such.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "WebDriver.h"
#include "support/TestSupport.h"

namespace {

constexpr int kFleetMs = 240000;   // three services and six demo servers on a loaded machine
constexpr int kPageMs = 60000;

// The PID of the first child of `pid`, or 0.
pid_t firstChild(pid_t pid)
{
    const QByteArray children =
        trktest::readFile(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).trimmed();
    return children.isEmpty() ? 0 : pid_t(children.split(' ').first().toInt());
}

TEST(WebFleet, OneCardPerComputerAndTheSilentOneMarked)
{
    const std::string missing = webtest::BrowserMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    if (geteuid() != 0)
        GTEST_SKIP() << "the fleet's namespaces need root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.path() + "/fleet.out";
    trktest::ChildProcess fleet;
    ASSERT_TRUE(fleet.start({TRK_SOURCE_DIR "/scripts/demo-fleet", TRK_BUILD_DIR}, {}, out.toStdString()));
    ASSERT_TRUE(trktest::waitForText(out, "Fleet up", kFleetMs)) << trktest::readFile(out).toStdString();
    // demo-fleet replaced itself by unshare, whose child is the bridge.
    const pid_t bridge = firstChild(fleet.pid());
    ASSERT_GT(bridge, 0);
    const int ns = open(QStringLiteral("/proc/%1/ns/net").arg(bridge).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    // Only this thread moves; what it starts from now on lives there too.
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);

    const QString webOut = dir.path() + "/web.out";
    trktest::ChildProcess web;
    ASSERT_TRUE(web.start({TRKCTL_BIN, "web", "--listen", "127.0.0.1:0", "--broadcast", "198.18.0.255", "--host",
                           "198.18.0.4"},
                          {}, webOut.toStdString()));
    ASSERT_TRUE(trktest::waitForText(webOut, "serving http://", kPageMs));
    const QRegularExpressionMatch m =
        QRegularExpression("serving (http://127\\.0\\.0\\.1:\\d+/)").match(trktest::readFile(webOut));
    ASSERT_TRUE(m.hasMatch());
    webtest::Browser browser;
    std::string error;
    ASSERT_TRUE(browser.start(&error)) << error;
    ASSERT_TRUE(browser.open(m.captured(1).toStdString()));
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
