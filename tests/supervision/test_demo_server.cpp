// The demo server as a child of its own: settings plain or packed, its stop
// event, and the options that make it misbehave.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>
#include <string>
#include <sys/wait.h>

#include "TrkRvx.h"
#include "supervision/StopEvents.h"
#include "support/TestSupport.h"

namespace {

class DemoServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    void TearDown() override { DeleteLinuxEvent(eventName().c_str()); }

    std::string eventName() const
    {
        return "StopTrkSrvNOVRA14_demohost_" + m_guid.toStdString();
    }
    QByteArray settings(const QByteArray &extra = {}) const
    {
        return "[Server_1]\nId=3\nGUID=other\n\n[Server_2]\nId=7\nGUID=" + m_guid.toLatin1() +
               "\nDemoComputer=demohost\nDemoLog=" + logPath().toLocal8Bit() + "\n" + extra;
    }
    std::string writeSettings(const QByteArray &text, bool packed)
    {
        const QString path = m_dir.path() + "/demo.ini";
        QByteArray data = text;
        if (packed) {
            void *block = nullptr;
            uint32_t len = 0;
            EXPECT_EQ(LZOPCompress_(text.constData(), static_cast<uint32_t>(text.size()), &block, &len), 0);
            data = QByteArray(static_cast<const char *>(block), static_cast<int>(len));
            RVMemFree(block);
            EXPECT_TRUE(data.startsWith("#LZ2"));
        }
        EXPECT_TRUE(trktest::writeFile(path, data));
        return path.toStdString();
    }
    QString logPath() const { return m_dir.path() + "/demo.log"; }

    QTemporaryDir m_dir;
    QString m_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

TEST_F(DemoServer, FindsItsGuidAndEndsOnItsOwnEventPlainOrPacked)
{
    for (bool packed : {false, true}) {
        const std::string file = writeSettings(settings(), packed);
        const int queue = CreateLinuxEvent(eventName().c_str(), true);
        ASSERT_GT(queue, 0);
        trktest::ChildProcess demo;
        ASSERT_TRUE(demo.start({TRK_DEMO_SERVER_BIN, "7", file}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "event opened " + QString::fromStdString(eventName()), 3000))
            << packed;
        EXPECT_TRUE(SetLinuxEvent(queue, "not my name"));
        EXPECT_TRUE(SetLinuxEvent(queue, eventName().c_str()));
        int status = -1;
        ASSERT_TRUE(demo.waitExit(3000, &status)) << packed;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(trktest::countText(logPath(), "foreign message ignored"), packed ? 2 : 1);
        CloseLinuxEvent(queue);
        DeleteLinuxEvent(eventName().c_str());
    }
}

TEST_F(DemoServer, OptionsTable)
{
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        QByteArray keys;
        int exitStatus;   // -1: ends by a signal
        int withinMs;
    } cases[] = {
        {"exit at once by flag", {"--exit-now", "4"}, "", 4, 2000},
        {"exit at once by settings key", {}, "DemoExitNow=5\n", 5, 2000},
        {"crash after a delay", {"--crash-after", "300"}, "", -1, 3000},
        {"unknown Id", {}, "", 3, 2000},
    };
    for (const Case &c : cases) {
        const std::string file = writeSettings(settings(c.keys), false);
        std::vector<std::string> argv = {TRK_DEMO_SERVER_BIN};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        argv.push_back(std::string(c.name) == "unknown Id" ? "99" : "7");
        argv.push_back(file);
        trktest::ChildProcess demo;
        ASSERT_TRUE(demo.start(argv)) << c.name;
        int status = 0;
        ASSERT_TRUE(demo.waitExit(c.withinMs, &status)) << c.name;
        if (c.exitStatus < 0) {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.name;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.name;
            EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << c.name;
        }
    }
}

TEST_F(DemoServer, IgnoresItsEventWhenAsked)
{
    const std::string file = writeSettings(settings("DemoIgnoreStop=1\n"), false);
    const int queue = CreateLinuxEvent(eventName().c_str(), true);
    ASSERT_GT(queue, 0);
    trktest::ChildProcess demo;
    ASSERT_TRUE(demo.start({TRK_DEMO_SERVER_BIN, "7", file}));
    ASSERT_TRUE(trktest::waitForText(logPath(), "event opened", 3000));
    EXPECT_TRUE(SetLinuxEvent(queue, eventName().c_str()));
    ASSERT_TRUE(trktest::waitForText(logPath(), "stop message ignored", 3000));
    int status;
    EXPECT_FALSE(demo.waitExit(500, &status));
    EXPECT_TRUE(demo.signal(SIGTERM));
    ASSERT_TRUE(demo.waitExit(3000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM is an orderly stop";
    CloseLinuxEvent(queue);
}

TEST_F(DemoServer, HelpDocumentsTheOptions)
{
    std::string out;
    EXPECT_EQ(trktest::runProgram({TRK_DEMO_SERVER_BIN, "--help"}, 3000, &out), 0);
    for (const char *word : {"--crash-after", "--exit-now", "--ignore-stop", "TRK_DEMO_CRASH_AFTER_MS",
                             "TRK_DEMO_EXIT_NOW", "TRK_DEMO_IGNORE_STOP", "#LZ2"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
