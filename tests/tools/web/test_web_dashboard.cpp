// The whole path: a real TrkService with two demo servers, trkctl web as the
// operator starts it, and the page in a headless Chromium. The page must find
// the computer, list both servers as running, stop one with the password (the
// service's log shows the stop), and follow a log the demo server writes.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

#include "TrkRvx.h"
#include "WebDriver.h"
#include "core/Repository.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

// Timeouts in milliseconds: 30 s for processes to start, 60 s for a condition on the page.
constexpr int kStartMs = 30000;
constexpr int kPageMs = 60000;
// A stop waits for the server's own orderly end; the grace period is 40 s.
constexpr int kStopMs = 90000;
// A non-ASCII password, enciphered into the complex parameters and then typed into the page's
// dialog, so it crosses every encoding along the path.
const char kPassword[] = "Пароль-цеха-7";

// Deleter that releases strings from the RSA helpers through RVMemFree; RvxText owns each such
// string.
struct RvxFree {
    void operator()(char *p) const { RVMemFree(p); }
};
using RvxText = std::unique_ptr<char, RvxFree>;

class WebDashboard : public ::testing::Test {
protected:
    // Skips when no browser is available. It starts the service in the temporary directory and
    // waits for its start line and for both demo servers to log "listening". It then starts trkctl
    // web on a loopback port chosen by the system, reads the real URL from the output, and opens
    // that URL in the browser.
    void SetUp() override
    {
        const std::string missing = webtest::BrowserMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeKeyAndRepository());
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(service.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(log, "- запущен", kStartMs)) << trktest::readFile(log).toStdString();
        for (int id : {1, 2})
            ASSERT_TRUE(trktest::waitForText(set.demoLog(id), "listening", kStartMs)) << id;

        const QString webOut = dir.path() + "/web.out";
        ASSERT_TRUE(web.start({TRKCTL_BIN, "web", "--listen", "127.0.0.1:0", "--host", "127.0.0.1", "--key",
                               keyFile.toStdString()},
                              {}, webOut.toStdString()));
        ASSERT_TRUE(trktest::waitForText(webOut, "serving http://", kStartMs));
        // Port 0 means the port is known only from the "serving" line; the capture takes the whole
        // URL including the trailing slash.
        const QRegularExpressionMatch m =
            QRegularExpression("serving (http://127\\.0\\.0\\.1:\\d+/)").match(trktest::readFile(webOut));
        ASSERT_TRUE(m.hasMatch());
        url = m.captured(1).toStdString();

        std::string error;
        ASSERT_TRUE(browser.start(&error)) << error;
        ASSERT_TRUE(browser.open(url));
    }

    // Only processes with a pid above zero get SIGTERM. trkctl web must end within 30 s, which is
    // checked; the service is given up to 60 s and its exit is not checked.
    void TearDown() override
    {
        if (web.pid() > 0) {
            web.signal(SIGTERM);
            int st = 0;
            EXPECT_TRUE(web.waitExit(30000, &st)) << "trkctl web does not end on SIGTERM";
        }
        if (service.pid() > 0) {
            service.signal(SIGTERM);
            int st = 0;
            service.waitExit(60000, &st);
        }
    }

    // A key of the complex, the complex password enciphered with it, and the
    // two demo servers in a repository the service loads at start.
    bool writeKeyAndRepository()
    {
        // Makes a 2048-bit key and its modulus and exponent as text, then enciphers the password
        // with the private key. The PEM goes to keyFile, the cipher becomes complexParam1 and the
        // modulus complexParam2.
        RvxText pem(RSAKeyGenerate(2048));
        char *m = nullptr, *e = nullptr;
        if (!pem || RSAKeyPublicText(pem.get(), &m, &e) != 0)
            return false;
        RvxText modulus(m), exponent(e);
        // The bytes that are enciphered are the password in the local 8-bit encoding.
        const QByteArray plain = QString::fromUtf8(kPassword).toLocal8Bit();
        int length = 0;
        // The cipher can contain zero bytes, so its size comes back through length and is used
        // below; the modulus is read as zero-terminated text.
        RvxText cipher(RSAPrivEncrypt(pem.get(), plain.constData(), plain.size(), &length));
        keyFile = keyDir.path() + "/complex.pem";
        if (!cipher || !trktest::writeFile(keyFile, QByteArray(pem.get())))
            return false;
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        // The base port depends on the pid so test runs side by side get different ports: pid
        // 12345 gives 12345 % 2000 = 345, so 42000 + 3450 = 45450, and the servers get 45451 and
        // 45452.
        const int base = 42000 + (getpid() % 2000) * 10;
        set.serverPorts = {base + 1, base + 2};
        set.complexParam1 = QByteArray(cipher.get(), length);
        set.complexParam2 = QByteArray(modulus.get());
        set.serverNames = QStringList{"demo-1", "demo-2"};
        QByteArray settings = set.settings();
        // A line a second in each demo log.
        settings.replace("\nDemoComputer=", "\nDemoHeartbeatMs=1000\nDemoComputer=");
        QByteArray packed;
        // Writes the packed configuration and the SrvCfg.ini index naming it; the setup fails if
        // packing or either write fails.
        return PackConfigureData(settings, &packed) && trktest::writeFile(dir.path() + "/" + set.file, packed) &&
               WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {set.file}, "0123ABCD", "ABCDEF0123");
    }

    // CSS selector for the row of server `index` in the page's #servers table, keyed by its
    // data-guid.
    std::string row(int index) const
    {
        return "#servers tr[data-guid=\"" + set.serverGuids[index].toStdString() + "\"]";
    }

    QTemporaryDir dir;
    QTemporaryDir keyDir;   // the key stays outside the service directory
    QString keyFile;
    QString log;
    trktest::SupervisedSet set;
    trktest::ChildProcess service;
    trktest::ChildProcess web;
    std::string url;
    webtest::Browser browser;
};

TEST_F(WebDashboard, FindsServersStopsOneAndFollowsItsLog)
{
    const std::string computer = QHostInfo::localHostName().toStdString();
    // The card for the local host name must appear and be marked as answering.
    ASSERT_TRUE(browser.waitFor("document.querySelector('.card[data-computer=\"" + computer +
                                    "\"][data-answering=\"true\"]')",
                                kPageMs));
    for (int i : {0, 1})
        ASSERT_TRUE(browser.waitFor("document.querySelector('" + row(i) + "[data-running=\"true\"]')", kPageMs))
            << i;
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(1) + "[data-name=\"demo-2\"]')", kPageMs));
    EXPECT_TRUE(browser.waitFor("document.querySelector('.card .foot') && "
                                "document.querySelector('.card .foot').textContent.includes('2/2 servers running')",
                                kPageMs));
    // Optional screenshot when TRK_WEB_SCREENSHOT names a file; it waits for at least two
    // polylines, and neither the wait nor the write is checked.
    if (const char *shot = getenv("TRK_WEB_SCREENSHOT")) {
        // For the documentation: the page with the demo running.
        browser.waitFor("document.querySelectorAll('.card polyline').length >= 2", kPageMs);
        QFile f(QString::fromLocal8Bit(shot));
        if (f.open(QIODevice::WriteOnly))
            f.write(browser.screenshot());
    }

    // Follow the second server's log from now on.
    const std::string option = "[...document.querySelectorAll('#log-select option')].find(o => o.value.endsWith('#demo_2.log'))";
    ASSERT_TRUE(browser.waitFor(option, kPageMs));
    browser.script("const s = document.getElementById('log-select'); s.value = (" + option +
                   ").value; s.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(browser.waitFor("document.getElementById('log-text').textContent.includes('listening')", kPageMs));
    // A heartbeat written after the log was shown reaches the page.
    const int beats = trktest::countText(set.demoLog(2), "heartbeat");
    EXPECT_TRUE(browser.waitFor("document.getElementById('log-text').textContent.includes('heartbeat " +
                                    std::to_string(beats + 2) + "\\n')",
                                kPageMs))
        << browser.script("return document.getElementById('log-text').textContent;").dump();
    // No stop has happened yet, so the "orderly stop" line checked at the end can only come from
    // the stop made below.
    ASSERT_EQ(trktest::countText(set.demoLog(2), "orderly stop"), 0);

    // Stop it from the page.
    const std::string stop = row(1) + " button[data-action=\"stop\"]";
    ASSERT_TRUE(browser.waitFor("!document.querySelector('" + stop + "').disabled", kPageMs));
    ASSERT_TRUE(browser.click(stop)) << browser.lastError();
    ASSERT_TRUE(browser.waitFor("!document.getElementById('pw-dialog').hidden", kPageMs));
    ASSERT_TRUE(browser.type("#pw-input", kPassword));
    ASSERT_TRUE(browser.click("#pw-ok"));
    // kStopMs is used because the server's orderly end may take up to its grace period.
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(1) + "[data-running=\"false\"]')", kStopMs));
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(1) + " [data-outcome=\"ok\"]')", kPageMs));
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(0) + "[data-running=\"true\"]')", kPageMs));
    // The service did it, and says so.
    const QRegularExpression arrival("Пришла команда на остановку сервера: \\[\\s*" + set.serverGuids[1]);
    EXPECT_TRUE(arrival.match(QString::fromUtf8(trktest::readFile(log))).hasMatch())
        << trktest::readFile(log).toStdString();
    EXPECT_EQ(trktest::countText(log, "не верный пароль"), 0);
    // The line the server wrote as it stopped reaches the page.
    EXPECT_TRUE(browser.waitFor("document.getElementById('log-text').textContent.includes('orderly stop')", kPageMs))
        << browser.script("return document.getElementById('log-text').textContent;").dump();
}

// A restart from the page is reported as "restarted" in the row's outcome. The demo log must then
// show an orderly stop and more start lines than before the click.
TEST_F(WebDashboard, RestartIsReportedOnceTheServerRunsAgain)
{
    const std::string restart = row(0) + " button[data-action=\"restart\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector('" + restart + "') && !document.querySelector('" + restart +
                                    "').disabled",
                                kPageMs));
    // Counted before the click, so a higher count afterwards proves a new start.
    const int starts = trktest::countText(set.demoLog(1), "started id 1");
    ASSERT_TRUE(browser.click(restart)) << browser.lastError();
    ASSERT_TRUE(browser.type("#pw-input", kPassword));
    ASSERT_TRUE(browser.click("#pw-ok"));
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(0) + " [data-outcome=\"ok\"]') && "
                                "document.querySelector('" + row(0) + " [data-outcome=\"ok\"]').textContent === 'restarted'",
                                kStopMs))
        << browser.script("return document.querySelector('" + row(0) + "').textContent;").dump();
    // The server did go through a stop and a new start.
    EXPECT_TRUE(trktest::waitForText(set.demoLog(1), "orderly stop", kPageMs));
    EXPECT_GT(trktest::countText(set.demoLog(1), "started id 1"), starts);
}

// A wrong password makes the service log its wrong-password line; the row shows outcome "bad" and
// stays running.
TEST_F(WebDashboard, WrongPasswordLeavesTheServerRunning)
{
    const std::string stop = row(0) + " button[data-action=\"stop\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector('" + stop + "') && !document.querySelector('" + stop +
                                    "').disabled",
                                kPageMs));
    ASSERT_TRUE(browser.click(stop)) << browser.lastError();
    ASSERT_TRUE(browser.type("#pw-input", "not the password"));
    ASSERT_TRUE(browser.click("#pw-ok"));
    ASSERT_TRUE(trktest::waitForText(log, "Указан не верный пароль для остановки сервера", kPageMs))
        << trktest::readFile(log).toStdString();
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(0) + " [data-outcome=\"bad\"]')", kPageMs));
    EXPECT_TRUE(browser.waitFor("document.querySelector('" + row(0) + "[data-running=\"true\"]')", kPageMs));
}

}  // namespace
