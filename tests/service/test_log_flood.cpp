// What a logged-in Monitor client and a linked server can do to the service
// log and to what other operators see, against the real service: huge texts
// in commands, floods of refused commands, and a server's link that speaks
// for another server or sends a huge status text. The log must keep its
// history, and a link only its own server's bounded text.
#include <gtest/gtest.h>

#include <QHostInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "TrkRvx.h"
#include "core/LogOrigin.h"
#include "core/Repository.h"
#include "support/ComplexKey.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;
using Clock = std::chrono::steady_clock;

using trktest::kMonitorPort;
constexpr int kFloodReplyMs = 20000;
using trktest::kWaitMs;
constexpr int kBig = 8 << 20;   // 8 MiB

struct Reply {
    int code = INT32_MIN;   // INT32_MIN: no answer
    std::string text;
    size_t dataSize = 0;
    std::string data;
};

// A logged-in Monitor client of the library.
class MonitorClient {
public:
    MonitorClient() = default;
    MonitorClient(const MonitorClient &) = delete;
    MonitorClient &operator=(const MonitorClient &) = delete;
    ~MonitorClient()
    {
        if (m_cli)
            RVXCliFree(m_cli);
    }
    bool open()
    {
        return RVXCliCreate(&m_cli) == 0 && RVXCliOpen(m_cli, "127.0.0.1", kMonitorPort, "login", "", 0, kFloodReplyMs) == 0;
    }
    Reply call(const std::string &name, const std::string &data)
    {
        Reply r;
        RVRRec *rec = nullptr;
        if (RVXCliRequest(m_cli, "_PACKET", &rec, 0) != 0)
            return r;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(m_cli, rec, &reply, kFloodReplyMs) != 0)
            return r;
        int32_t code = INT32_MIN;
        RVRGetAsInt32(0, reply, &code);
        r.code = code;
        const void *bytes = nullptr;
        uint32_t length = 0;
        if (RVRGetTextRef(1, reply, &bytes, &length) == 0 && bytes)
            r.text.assign(static_cast<const char *>(bytes), strnlen(static_cast<const char *>(bytes), length));
        if (RVRGetTextRef(2, reply, &bytes, &length) == 0 && bytes) {
            r.dataSize = length;
            r.data.assign(static_cast<const char *>(bytes), length);
        }
        RVXCliPrmFree(reply);
        return r;
    }

private:
    RVXCli *m_cli = nullptr;
};

class LogFloodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        if (RVSockIsActive() == RVX_ERR_INACTIVE) {
            ASSERT_EQ(RVSockInit(4), 0);
        }
        ASSERT_TRUE(key.make());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        const int base = 41000 + (getpid() % 1000) * 2;
        set.serverPorts = {base, base + 1};
        set.complexParam1 = QByteArray::fromStdString(key.encipher("complex-secret"));
        set.complexParam2 = QByteArray::fromStdString(key.modulus);
        Configure(set);
        ASSERT_TRUE(set.writeRepository());
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(waitCount("Подключились к серверу, адрес (IP1): 127.0.0.1", 2)) << Log();
        ASSERT_TRUE(client.open());
        const QByteArray text = trktest::readFile(log);
        firstLine = text.left(text.indexOf('\n') + 1);
        ASSERT_FALSE(firstLine.isEmpty());
    }
    void TearDown() override
    {
        int st = 0;
        if (svc.signal(SIGTERM))
            svc.waitExit(kWaitMs * 3, &st);
    }
    virtual void Configure(trktest::SupervisedSet &) {}

    bool waitCount(const QString &text, int count, int timeoutMs = kWaitMs) const
    {
        return trktest::waitFor([&] { return trktest::countText(log, text) >= count; }, timeoutMs);
    }
    std::string Log() const { return trktest::readFile(log).left(4000).toStdString(); }
    long logSize() const { return long(trktest::readFile(log).size()); }
    // Whether the log still begins with the line it began with before the test.
    bool historyKept() const { return trktest::readFile(log).startsWith(firstLine); }
    // For the figures: how many of the lines of `before` the log still holds.
    int linesKept(const QByteArray &before) const
    {
        const QByteArray now = trktest::readFile(log);
        int kept = 0;
        for (const QByteArray &line : before.split('\n'))
            if (!line.isEmpty() && now.contains(line))
                ++kept;
        return kept;
    }
    std::string Args(const std::string &password, const std::string &rest) const
    {
        return key.encipher(password) + "|" + key.exponent + "|" + rest;
    }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    trktest::ComplexKey key;
    QString log;
    QByteArray firstLine;
    ChildProcess svc;
    MonitorClient client;
};

struct BigTextCase {
    const char *name;
    // The request, given the test (for its keys and GUIDs) and the big text.
    std::function<std::pair<std::string, std::string>(LogFloodTest &, const std::string &)> request;
    int code;              // the reply, as the commands give it for bad arguments
    const char *logged;    // a line that tells the request was handled
};

class BigTextTest : public LogFloodTest, public ::testing::WithParamInterface<BigTextCase> {
public:
    std::string serverGuid() const { return set.serverGuids.at(0).toStdString(); }
    using LogFloodTest::Args;
};

// Each text item of a request costs the log a few hundred bytes at most: two
// requests with 8 MiB in one item leave the log's history where it was.
TEST_P(BigTextTest, TwoRequestsLeaveTheLogsHistory)
{
    const std::string big(size_t(kBig), 'A');
    const long before = logSize();
    const QByteArray history = trktest::readFile(log);
    const auto request = GetParam().request(*this, big);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(client.call(request.first, request.second).code, GetParam().code) << i;
    ASSERT_TRUE(waitCount(QString::fromUtf8(GetParam().logged), 2)) << Log();
    std::printf("[ figures  ] %s: log %ld -> %ld bytes, earlier lines kept %d of %d\n", GetParam().name, before,
                logSize(), linesKept(history), int(history.count('\n')));
    EXPECT_TRUE(historyKept()) << Log();
    EXPECT_LT(logSize() - before, 64 * 1024);
    EXPECT_GE(trktest::countText(log, QString("…(%1 bytes)").arg(kBig)), 2) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BigTextTest,
    ::testing::Values(
        BigTextCase{"StopServerGuid",
                    [](LogFloodTest &t, const std::string &big) {
                        return std::make_pair(std::string("STOP_SERVER"),
                                              static_cast<BigTextTest &>(t).Args("complex-secret", big));
                    },
                    0, "идентификатор неверной формы"},
        BigTextCase{"RestartServerGuid",
                    [](LogFloodTest &t, const std::string &big) {
                        return std::make_pair(std::string("RESTART_SERVER"),
                                              static_cast<BigTextTest &>(t).Args("complex-secret", big));
                    },
                    0, "идентификатор неверной формы"},
        BigTextCase{"StartServerGuid",
                    [](LogFloodTest &t, const std::string &big) {
                        return std::make_pair(std::string("START_SERVER"),
                                              static_cast<BigTextTest &>(t).Args("wrong", big));
                    },
                    0, "идентификатор неверной формы"},
        BigTextCase{"StartProgramGuid",
                    [](LogFloodTest &t, const std::string &big) {
                        return std::make_pair(std::string("START_SRVPROG"),
                                              static_cast<BigTextTest &>(t).Args("complex-secret", big));
                    },
                    0, "идентификатор неверной формы"},
        BigTextCase{"UnknownCommandName",
                    [](LogFloodTest &, const std::string &big) { return std::make_pair(big, std::string("x")); },
                    -1, "Неизвестная текстовая команда:"},
        BigTextCase{"DisconnectServerGuid",
                    [](LogFloodTest &t, const std::string &big) {
                        return std::make_pair(std::string("DISCONNECT_USER"),
                                              static_cast<BigTextTest &>(t).Args("complex-secret", "255|" + big));
                    },
                    -1, "Отклонена команда на отключение пользователя"},
        BigTextCase{"DisconnectUserId",
                    [](LogFloodTest &t, const std::string &big) {
                        auto &b = static_cast<BigTextTest &>(t);
                        return std::make_pair(std::string("DISCONNECT_USER"),
                                              b.Args("complex-secret", std::string(big.size(), '7') + "|" +
                                                                           b.serverGuid()));
                    },
                    -1, "Отклонена команда на отключение пользователя"},
        BigTextCase{"LogDataPair",
                    [](LogFloodTest &, const std::string &big) {
                        return std::make_pair(std::string("GET_LOG_DATA"), big.substr(6) + "#x.log");
                    },
                    -2, "szFileName is empty"}),
    [](const ::testing::TestParamInfo<BigTextCase> &i) { return std::string(i.param.name); });

// Four sessions that send refused commands as fast as they are answered:
// the lines they cause are limited per peer with a summary of the rest, so
// the log grows slowly and keeps its history.
TEST_F(LogFloodTest, RefusedCommandsFromFourSessionsAreLimitedPerPeer)
{
    const std::string guid = set.serverGuids.at(0).toStdString();
    const long before = logSize();
    const QByteArray history = trktest::readFile(log);
    std::atomic<long> sent{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.emplace_back([&] {
            MonitorClient c;
            if (!c.open()) {
                failed = true;
                return;
            }
            const std::string args = Args("wrong-password", guid);
            while (Clock::now() - start < std::chrono::seconds(5) && sent.load() < 40000) {
                if (c.call("STOP_SERVER", args).code == INT32_MIN) {
                    failed = true;
                    return;
                }
                ++sent;
            }
        });
    }
    for (std::thread &t : sessions)
        t.join();
    ASSERT_FALSE(failed.load());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The commands' threads may still be finishing: wait until the log stops growing.
    long size = logSize();
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const long now = logSize();
            const bool still = now == size;
            size = now;
            return still;
        },
        kWaitMs));
    const double wholeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The burst and the share of lines a second, each well under 1 KiB, plus a
    // summary a second.
    const long bound = long((logorigin::kLinesPerOriginBurst + (wholeSeconds + 2) * (logorigin::kLinesPerOriginPerSecond + 2)) * 1024);
    std::printf("[ figures  ] %ld refused commands in %.1f s; log grew %ld bytes (bound %ld); earlier lines kept %d of %d\n",
                sent.load(), seconds, size - before, bound, linesKept(history), int(history.count('\n')));
    // What was left out is said: by the peer's line limit, or by the guard
    // against password guessing, which checks no further passwords of the peer.
    EXPECT_TRUE(trktest::waitFor(
        [&] {
            return trktest::countText(log, "Строк журнала от источника Монитор 127.0.0.1 пропущено:") +
                       trktest::countText(log, "Подбор пароля с адреса 127.0.0.1") >
                   0;
        },
        kWaitMs))
        << sent.load() << " commands; " << Log();
    EXPECT_GT(sent.load(), logorigin::kLinesPerOriginBurst);
    EXPECT_LT(size - before, bound);
    EXPECT_TRUE(historyKept());
}

// A linked server that claims to be another, with a big text: the other
// server's status stays its own and nothing of the claim reaches a status
// reply; the log says it once.
class HostileLinkTest : public LogFloodTest {
protected:
    void Configure(trktest::SupervisedSet &s) override
    {
        const QString victim = QUuid::createUuid().toString(QUuid::WithoutBraces);
        s.serverGuidsIn = QStringList{victim};
        s.serverExtra[2] = ("DemoStatusGuid=" + victim + "\nDemoStatusPad=1048576").toUtf8();
    }
};

TEST_F(HostileLinkTest, ALinkSpeaksOnlyForItsOwnServer)
{
    const std::string victim = set.serverGuids.at(0).toStdString() + "|trk-demo-server|";
    // Status reports until the victim's own text shows and the links have
    // made a few passes, each report checked: the hostile text arrives on
    // every pass meanwhile.
    int reports = 0;
    size_t largest = 0;
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            const Reply status = client.call("GET_STATUS", "");
            ++reports;
            EXPECT_EQ(status.code, 0);
            largest = std::max(largest, status.dataSize);
            EXPECT_EQ(status.data.find("xxxxxxxxxxxxxxxx"), std::string::npos);
            const bool victimShown = status.data.find(victim) != std::string::npos;
            return victimShown && reports >= 3 &&
                   trktest::countText(log, "прислал состояние другого сервера") >= 1;
        },
        kWaitMs))
        << reports << " reports; " << Log();
    std::printf("[ figures  ] status reply with a link claiming another server: at most %zu bytes in %d reports\n",
                largest, reports);
    EXPECT_LT(largest, 64u * 1024u);
    EXPECT_EQ(trktest::countText(log, "прислал состояние другого сервера"), 1);
}

// A server's own text of 4 MiB is kept to a few KiB, said once in the log.
class HugeStatusTest : public LogFloodTest {
protected:
    void Configure(trktest::SupervisedSet &s) override { s.serverExtra[1] = "DemoStatusPad=4194304"; }
};

TEST_F(HugeStatusTest, AServersOwnTextIsBounded)
{
    const std::string own = set.serverGuids.at(0).toStdString() + "|trk-demo-serverxxxx";
    Reply status;
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            status = client.call("GET_STATUS", "");
            return status.code == 0 && status.data.find(own) != std::string::npos;
        },
        kWaitMs))
        << Log();
    std::printf("[ figures  ] status reply with a 4 MiB status text: %zu bytes\n", status.dataSize);
    EXPECT_LT(status.dataSize, 64u * 1024u);
    EXPECT_TRUE(waitCount("урезан", 1)) << Log();
    EXPECT_EQ(trktest::countText(log, "урезан"), 1);
}

}  // namespace
