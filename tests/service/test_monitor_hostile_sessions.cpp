// The Monitor port against clients that log in (the login identifies a
// client, it does not authenticate it) and against connections that never
// send: frames left unfinished, huge parameter subscriptions, replies that
// are never read. The service's memory stays bounded, and an operator still
// logs in and is served meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QHostInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include "RVXServer/RVXLimits.h"
#include "RawRvxClient.h"
#include "monitor/LogAccess.h"
#include "support/ConnectionLoad.h"
#include "support/SupervisedConfig.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"

using rvxtest::RawClient;
using rvxtest::RecPtr;
using trktest::ChildProcess;

namespace {

using trktest::kMonitorPort;
// Bounds of single replies and logins: generous for a loaded machine.
constexpr int kHostileReplyMs = 30000;
constexpr long kMiB = 1024;   // in KiB, as the resident size is read
constexpr int32_t kNoReply = INT32_MIN;
// ThreadSanitizer's shadow of every byte ever touched stays resident after
// the memory is freed: there the resident size says nothing of what the
// service holds, and only the plain and AddressSanitizer builds bound it.
#if defined(TRK_TEST_TSAN)
constexpr bool kResidentSizeFollowsMemory = false;
#else
constexpr bool kResidentSizeFollowsMemory = true;
#endif

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class MonitorSessionHostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // One server of this computer, so that a log pair names it.
        m_set.dir = m_dir.path();
        m_set.computer = QHostInfo::localHostName();
        m_set.demoBinary = TRK_DEMO_SERVER_BIN;
        m_set.serverPorts = {44000 + (getpid() % 1500) * 10 + 7};
        ASSERT_TRUE(m_set.writeRepository());
#if defined(TRK_TEST_ASAN)
        // These tests read the service's resident size. AddressSanitizer
        // keeps freed memory in a 256 MiB quarantine and never gives pages
        // back unless told: with a small quarantine and pages released, the
        // resident size follows live memory as in a plain build.
        std::string asan = "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100";
        if (const char *given = getenv("ASAN_OPTIONS"); given && *given)
            asan = std::string(given) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), m_dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000));
    }
    void TearDown() override
    {
        m_service.signal(SIGTERM);
        int st = 0;
        EXPECT_TRUE(m_service.waitExit(90000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    long rss() const { return trktest::residentKiB(m_service.pid()); }

    // A logged-in session from loopback address `source`; null when refused.
    static std::unique_ptr<RawClient> LoggedIn(const char *source, int receiveBuffer = 0)
    {
        auto client = std::make_unique<RawClient>();
        if (!client->ConnectFrom(kMonitorPort, source, receiveBuffer) || !rvxtest::LogIn(*client, kHostileReplyMs))
            return nullptr;
        return client;
    }
    // The time an operator's login from 127.0.0.1 takes, -1 when it fails.
    static long OperatorLoginMs()
    {
        const auto start = Clock::now();
        return LoggedIn("127.0.0.1") ? MsSince(start) : -1;
    }
    // Sends a request and waits for its reply: its _Code, kNoReply when none
    // came; `data` receives the reply's _Data.
    static int32_t Call(RawClient &client, RVRRec *rec, std::string *data = nullptr)
    {
        const int64_t id = client.Send(rec, true);
        if (id <= 0)
            return kNoReply;
        const auto until = Clock::now() + std::chrono::milliseconds(kHostileReplyMs);
        while (Clock::now() < until) {
            RecPtr reply = client.ReceiveRecord(kHostileReplyMs);
            if (!reply)
                return kNoReply;
            if (reply->Hdr.ReqId[1] != uint64_t(id))
                continue;   // unsolicited
            if (data)
                *data = rvxtest::FieldString(reply.get(), 2);
            return rvxtest::FieldInt(reply.get(), 0, kNoReply);
        }
        return kNoReply;
    }
    static int32_t Command(RawClient &client, const std::string &name, const std::string &arg,
                           std::string *data = nullptr)
    {
        RecPtr rec = rvxtest::PacketRecord(name, arg);
        return Call(client, rec.get(), data);
    }
    static int32_t SubParam(RawClient &client, const std::vector<uint8_t> &block)
    {
        RecPtr rec = rvxtest::NewRecord(9);
        RVRSetAsText(0, rec.get(), uint32_t(block.size()), block.data());
        return Call(client, rec.get());
    }

    QTemporaryDir m_dir;
    trktest::SupervisedSet m_set;
    ChildProcess m_service;
};

// Logged-in sessions from four addresses each send 60 MiB of a 64 MiB frame
// and stop: together they hold the whole budget for unfinished frames.
TEST_F(MonitorSessionHostileTest, UnfinishedFramesAfterLoginLockOutNoOperator)
{
    auto operatorSession = LoggedIn("127.0.0.1");
    ASSERT_TRUE(operatorSession);
    const long before = rss();
    ASSERT_GT(before, 0);

    constexpr uint32_t kAnnounced = 64u * 1024 * 1024;
    const std::vector<uint8_t> header = rvxtest::FrameHeader(6, kAnnounced, 1);
    const std::vector<uint8_t> body(60u * 1024 * 1024, 'x');
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (const char *source : {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"}) {
        attackers.push_back(LoggedIn(source));
        ASSERT_TRUE(attackers.back()) << source;
        ASSERT_TRUE(attackers.back()->SendBytes(header.data(), header.size(), kHostileReplyMs));
        // Not asserted: once the budget is spent the service reads no more of it.
        attackers.back()->SendBytes(body.data(), body.size(), kHostileReplyMs);
    }
    // The attack took hold: the service holds their bytes.
    EXPECT_TRUE(trktest::waitFor([&] { return rss() > before + 150 * kMiB; }, 60000))
        << "resident " << rss() << " KiB, " << before << " KiB before";

    // A new operator logs in, and the open session is served.
    const long loginMs = OperatorLoginMs();
    EXPECT_GE(loginMs, 0);
    RecordProperty("operator_login_ms", int(loginMs));
    EXPECT_EQ(Command(*operatorSession, "GET_STATUS", ""), 0);

    // Frames that never complete end with their sessions.
    for (auto &attacker : attackers)
        EXPECT_TRUE(attacker->WaitClosed(150000));
    EXPECT_TRUE(trktest::waitForText(logPath(), "нет полного кадра", 10000));
    EXPECT_EQ(Command(*operatorSession, "GET_STATUS", ""), 0);
}

// Two sessions of one address: the second cannot take more than the
// address's share of the budget, and only it is closed.
TEST_F(MonitorSessionHostileTest, OneAddressHoldsOnlyItsShareOfUnfinishedFrames)
{
    const std::vector<uint8_t> header = rvxtest::FrameHeader(6, 64u * 1024 * 1024, 1);
    const std::vector<uint8_t> body(48u * 1024 * 1024, 'x');
    auto first = LoggedIn("127.0.4.1");
    auto second = LoggedIn("127.0.4.1");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->SendBytes(header.data(), header.size(), kHostileReplyMs));
    ASSERT_TRUE(first->SendBytes(body.data(), body.size(), 60000));
    ASSERT_TRUE(second->SendBytes(header.data(), header.size(), kHostileReplyMs));
    second->SendBytes(body.data(), body.size(), 60000);
    EXPECT_TRUE(second->WaitClosed(60000));
    EXPECT_TRUE(trktest::waitForText(logPath(), "превышена доля адреса", 10000));
    EXPECT_FALSE(first->WaitClosed(200));
    EXPECT_GE(OperatorLoginMs(), 0);
}

// Forty sessions each subscribe with a small packed block that unpacks to
// 64 MiB: refused with -2 before anything is unpacked.
TEST_F(MonitorSessionHostileTest, PackedHugeSubscriptionsAreRefused)
{
    const std::vector<uint8_t> block = rvxtest::PackedBlock(std::vector<uint8_t>(64u * 1024 * 1024, 0));
    ASSERT_FALSE(block.empty());
    ASSERT_LT(block.size(), 1024u * 1024);
    const long before = rss();
    std::vector<std::unique_ptr<RawClient>> sessions;
    const auto start = Clock::now();
    for (int i = 0; i < 40; ++i) {
        const std::string source = "127.0.5." + std::to_string(i % 8 + 1);
        sessions.push_back(LoggedIn(source.c_str()));
        ASSERT_TRUE(sessions.back());
        EXPECT_EQ(SubParam(*sessions.back(), block), -2) << "session " << i;
    }
    RecordProperty("attack_ms", int(MsSince(start)));
    const long loginMs = OperatorLoginMs();
    EXPECT_GE(loginMs, 0);
    RecordProperty("operator_login_ms", int(loginMs));
    const long grown = rss() - before;
    RecordProperty("rss_growth_kib", int(grown));
    if (kResidentSizeFollowsMemory)
        EXPECT_LT(grown, 200 * kMiB) << "resident size grew by " << grown << " KiB";
    EXPECT_TRUE(trktest::waitForText(logPath(), "блок подписки слишком велик", 10000));
}

// Forty sessions each subscribe to the largest block of distinct values: the
// total over all sessions stays bounded, and a closed session frees its part.
TEST_F(MonitorSessionHostileTest, SubscriptionsOfAllSessionsAreBoundedInTotal)
{
    constexpr size_t kPerSession = rvx::kMaxParamSubscriptionBytes / 4;
    constexpr int kFit = int(rvx::kMaxParamSubscriptionTotal / kPerSession);
    const long before = rss();
    std::vector<std::unique_ptr<RawClient>> sessions;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        std::vector<int32_t> ids(kPerSession);
        for (size_t k = 0; k < kPerSession; ++k)
            ids[k] = int32_t(size_t(i) * kPerSession + k + 1);
        std::vector<uint8_t> block(ids.size() * 4);
        std::memcpy(block.data(), ids.data(), block.size());
        const std::string source = "127.0.6." + std::to_string(i % 8 + 1);
        sessions.push_back(LoggedIn(source.c_str()));
        ASSERT_TRUE(sessions.back());
        const int32_t code = SubParam(*sessions.back(), block);
        if (code == 0)
            ++accepted;
        else if (code == -1)
            ++refused;
        else
            ADD_FAILURE() << "session " << i << " answered " << code;
    }
    EXPECT_EQ(accepted, kFit);
    EXPECT_EQ(refused, 40 - kFit);
    const long grown = rss() - before;
    RecordProperty("rss_growth_kib", int(grown));
    if (kResidentSizeFollowsMemory)
        EXPECT_LT(grown, 200 * kMiB) << "resident size grew by " << grown << " KiB";
    EXPECT_GE(OperatorLoginMs(), 0);

    // A subscriber leaves; once its session is gone a refused one gets in.
    sessions.front().reset();
    std::vector<int32_t> ids(kPerSession);
    for (size_t k = 0; k < kPerSession; ++k)
        ids[k] = int32_t(k + 1);
    std::vector<uint8_t> block(ids.size() * 4);
    std::memcpy(block.data(), ids.data(), block.size());
    RawClient &late = *sessions.back();
    EXPECT_TRUE(trktest::waitFor([&] { return SubParam(late, block) == 0; }, 60000));
}

// A log of bytes that are not UTF-8, read with the largest read limit by
// sessions that pipeline requests and never read the replies.
TEST_F(MonitorSessionHostileTest, UnreadLogRepliesAreBoundedInMemory)
{
    const QByteArray junk(int(kMaxLogReadBytes), char(0xFF));
    ASSERT_TRUE(trktest::writeFile(m_dir.path() + "/flood.log", junk));
    const std::string pair = m_set.serverGuids.value(0).toStdString() + "#flood.log";
    const std::string limit = std::to_string(kMaxLogReadBytes / 1024);

    // The read limit bounds the bytes sent, not only the bytes read.
    {
        auto reader = LoggedIn("127.0.0.1");
        ASSERT_TRUE(reader);
        ASSERT_EQ(Command(*reader, "FILE_REQUEST", limit), 0);
        std::string data;
        ASSERT_EQ(Command(*reader, "GET_LOG_DATA", pair, &data), 0);
        EXPECT_LE(data.size(), size_t(kMaxLogReadBytes) + 1024);
        EXPECT_GT(data.size(), size_t(kMaxLogReadBytes) - 1024);
    }

    const long before = rss();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<RawClient>> sessions;
    for (int i = 0; i < 20; ++i) {
        sessions.push_back(LoggedIn("127.0.7.1", 32 * 1024));
        ASSERT_TRUE(sessions.back());
        ASSERT_EQ(Command(*sessions.back(), "FILE_REQUEST", limit), 0);
        RecPtr request = rvxtest::PacketRecord("GET_LOG_DATA", pair);
        for (int k = 0; k < 8; ++k)
            ASSERT_GT(sessions.back()->Send(request.get(), true), 0);
    }
    // Sessions past the address's share are closed (four replies fit in it);
    // the others are not read from. The peak is sampled meanwhile.
    long peak = before;
    const auto sampled = [&](const std::function<bool()> &done) {
        return [&, done] {
            peak = std::max(peak, rss());
            return done();
        };
    };
    EXPECT_TRUE(trktest::waitFor(sampled([&] { return trktest::countText(logPath(), "закрыта аварийно") >= 16; }),
                                 120000));
    EXPECT_TRUE(trktest::waitForText(logPath(), "очередь передачи переполнена", 10000));
    const long loginMs = OperatorLoginMs();
    EXPECT_GE(loginMs, 0);
    RecordProperty("operator_login_ms", int(loginMs));
    // What stays is what the remaining sessions have queued, in two forms
    // (the record and its packed frame): well below the GiBs the replies
    // would take unbounded.
    if (kResidentSizeFollowsMemory) {
        EXPECT_TRUE(trktest::waitFor(sampled([&] { return rss() < before + 200 * kMiB; }), 30000))
            << "resident " << rss() << " KiB, " << before << " KiB before";
        EXPECT_LT(peak - before, 1024 * kMiB) << "peak " << peak << " KiB, " << before << " KiB before";
    }
    RecordProperty("rss_peak_growth_kib", int(peak - before));
    RecordProperty("rss_growth_kib", int(rss() - before));
}

// Connections that never send a byte: they do not count against their
// address's cap, and they are closed within a few seconds.
TEST_F(MonitorSessionHostileTest, SilentConnectionsDoNotLockOutTheirAddress)
{
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kMonitorPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        fds.push_back(fd);
    }
    const long loginMs = OperatorLoginMs();
    EXPECT_GE(loginMs, 0);
    RecordProperty("operator_login_ms", int(loginMs));
    EXPECT_EQ(trktest::countClosedByServer(fds, 30000), fds.size());
    trktest::closeAll(fds);
    EXPECT_TRUE(trktest::waitForText(logPath(), "нет данных", 10000));
}

}  // namespace
