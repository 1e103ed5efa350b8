// The server and session framework over loopback: opening, record checks,
// block batches and their caps, the subscription queue, closing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RecordTypes.h"
#include "RawRvxClient.h"
#include "RvxTestFixture.h"
#include "TestRvxServer.h"

using namespace rvxtest;

namespace {

constexpr int kReplyMs = 3000;
constexpr int kSilenceMs = 300;

class RvxServerTest : public LoggedTest {
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        ASSERT_TRUE(server.Open(0, "127.0.0.1"));
        port = server.PortNo();
        ASSERT_GT(port, 0);
    }

    // A connected raw client whose session the server has created.
    std::unique_ptr<RawClient> Connect()
    {
        auto client = std::make_unique<RawClient>();
        const int before = server.SessionCount();
        EXPECT_TRUE(client->Connect(port));
        for (int i = 0; i < 3000 && server.SessionCount() == before; ++i)   // up to 30 s on a loaded machine
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return client;
    }

    static RecPtr Packet(const std::string &name)
    {
        RecPtr rec = NewRecord(RVX_TYPE_PACKET_NO);
        RVRSetAsText(0, rec.get(), uint32_t(name.size()), name.data());
        return rec;
    }

    TestRvxServer server;
    int port = 0;
};

TEST_F(RvxServerTest, RecordIsHandledAndReplyCarriesItsRequestIdentification)
{
    auto client = Connect();
    RecPtr rec = Packet("X");
    const int64_t reqId = client->Send(rec.get(), true);
    ASSERT_GT(reqId, 0);
    Frame frame;
    ASSERT_EQ(client->Receive(&frame, kReplyMs), RawClient::Result::Frame);
    EXPECT_EQ(frame.hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(frame.hdr.ReqId[0], 0x7E57u);
    EXPECT_EQ(frame.hdr.ReqId[1], uint64_t(reqId));
    EXPECT_EQ(server.Handled(), std::vector<int>{RVX_TYPE_PACKET_NO});
}

TEST_F(RvxServerTest, RecordWithoutRequestWordGetsNoReply)
{
    auto client = Connect();
    RecPtr rec = Packet("X");
    ASSERT_EQ(client->Send(rec.get(), false), 0);
    Frame frame;
    EXPECT_EQ(client->Receive(&frame, kSilenceMs), RawClient::Result::Timeout);
    EXPECT_EQ(server.Handled(), std::vector<int>{RVX_TYPE_PACKET_NO});
}

struct ClosingCase {
    const char *name;
    std::vector<int32_t> types;   // sent in order, empty bodies where the type has no fields
};

class RvxServerClosingTest : public RvxServerTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(RvxServerClosingTest, ConnectionIsClosed)
{
    auto client = Connect();
    for (int32_t type : GetParam().types)
        ASSERT_TRUE(client->SendRaw(type, {}, 1));
    EXPECT_TRUE(client->WaitClosed(kReplyMs));
    EXPECT_TRUE(server.Handled().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RvxServerClosingTest,
    ::testing::Values(ClosingCase{"TypeZero", {0}}, ClosingCase{"TypeAtCount", {61}},
                      ClosingCase{"TypeFarPastCount", {1000}},
                      ClosingCase{"BlockBeginTwice", {RVX_TYPE_BLOCK_BEG_NO, RVX_TYPE_BLOCK_BEG_NO}},
                      ClosingCase{"BlockEndAlone", {RVX_TYPE_BLOCK_END_NO}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RvxServerTest, WithdrawnTypeIsDroppedSilently)
{
    ASSERT_TRUE(server.TypesDel(20));
    auto client = Connect();
    RecPtr values = NewRecord(20);
    ASSERT_GT(client->Send(values.get(), true), 0);
    RecPtr rec = Packet("after");
    const int64_t reqId = client->Send(rec.get(), true);
    Frame frame;
    ASSERT_EQ(client->Receive(&frame, kReplyMs), RawClient::Result::Frame);
    EXPECT_EQ(frame.hdr.ReqId[1], uint64_t(reqId));
    EXPECT_EQ(server.Handled(), std::vector<int>{RVX_TYPE_PACKET_NO});
}

TEST_F(RvxServerTest, RecordsInsideBlockAreHandledWhenItEnds)
{
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(RVX_TYPE_BLOCK_BEG_NO, {}, 0));
    RecPtr a = Packet("a");
    RecPtr b = Packet("b");
    const int64_t idA = client->Send(a.get(), true);
    const int64_t idB = client->Send(b.get(), true);
    Frame frame;
    EXPECT_EQ(client->Receive(&frame, kSilenceMs), RawClient::Result::Timeout);
    EXPECT_TRUE(server.Handled().empty());

    ASSERT_TRUE(client->SendRaw(RVX_TYPE_BLOCK_END_NO, {}, 0));
    ASSERT_EQ(client->Receive(&frame, kReplyMs), RawClient::Result::Frame);
    EXPECT_EQ(frame.hdr.ReqId[1], uint64_t(idA));
    ASSERT_EQ(client->Receive(&frame, kReplyMs), RawClient::Result::Frame);
    EXPECT_EQ(frame.hdr.ReqId[1], uint64_t(idB));
    // The replies leave as each record is handled, so the block's end may
    // still be in hand when the last one arrives.
    const std::vector<int> expected{RVX_TYPE_BLOCK_BEG_NO, RVX_TYPE_PACKET_NO, RVX_TYPE_PACKET_NO,
                                    RVX_TYPE_BLOCK_END_NO};
    trktest::waitFor([&] { return server.Handled().size() >= expected.size(); }, kReplyMs);
    EXPECT_EQ(server.Handled(), expected);
}

struct CapCase {
    const char *name;
    bool anonymous;
    size_t records;       // records sent inside the block
    size_t recordBytes;   // _Name length of each
    bool closed;
};

class RvxServerBlockCapTest : public RvxServerTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(RvxServerBlockCapTest, BlockPastItsCapClosesTheConnection)
{
    const CapCase &c = GetParam();
    server.anonymous = c.anonymous;
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(RVX_TYPE_BLOCK_BEG_NO, {}, 0));
    RecPtr rec = Packet(std::string(c.recordBytes, 'x'));
    for (size_t i = 0; i < c.records; ++i)
        if (client->Send(rec.get(), false) < 0)
            break;   // the server may close while we still send
    if (c.closed) {
        EXPECT_TRUE(client->WaitClosed(10000));
        EXPECT_TRUE(server.Handled().empty());
    } else {
        ASSERT_TRUE(client->SendRaw(RVX_TYPE_BLOCK_END_NO, {}, 0));
        RecPtr probe = Packet("probe");
        const int64_t id = client->Send(probe.get(), true);
        Frame frame;
        ASSERT_EQ(client->Receive(&frame, 10000), RawClient::Result::Frame);
        EXPECT_EQ(frame.hdr.ReqId[1], uint64_t(id));
        EXPECT_EQ(server.Handled().size(), c.records + 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, RvxServerBlockCapTest,
    ::testing::Values(
        CapCase{"AnonymousWithinCount", true, rvx::kMaxBlockRecordsAnonymous - 2, 8, false},
        CapCase{"AnonymousPastCount", true, rvx::kMaxBlockRecordsAnonymous + 1, 8, true},
        CapCase{"AnonymousPastBytes", true, 1, rvx::kMaxBlockBytesAnonymous + 1, true},
        CapCase{"LoggedInMany", false, 1000, 8, false},
        CapCase{"LoggedInPastCount", false, rvx::kMaxBlockRecords + 1, 8, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RvxServerTest, PostedRecordReachesOnlySubscribedSessions)
{
    auto subscribed = Connect();
    RVXSession *ses = server.LastSession();
    auto other = Connect();
    ASSERT_NE(ses, server.LastSession());
    server.SetParamSubscription(ses, {9, 5, 7});

    RVXSrvMsg *msg = server.MsgItemNew(RVX_TYPE_RESULT_NO);
    RVRSetAsInt32(0, msg->rec, 77);
    msg->kind = RVXMsgKind::Param;
    msg->key = 5;
    ASSERT_TRUE(server.MsgItemPost(msg));

    RecPtr got = subscribed->ReceiveRecord(kReplyMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(FieldInt(got.get(), 0), 77);
    EXPECT_EQ(got->Hdr.ReqId[1], 0u);
    Frame frame;
    EXPECT_EQ(other->Receive(&frame, kSilenceMs), RawClient::Result::Timeout);
}

TEST_F(RvxServerTest, MsgItemNewRefusesUnusableTypes)
{
    EXPECT_THROW(server.MsgItemNew(0), RVXFault);
    EXPECT_THROW(server.MsgItemNew(61), RVXFault);
    ASSERT_TRUE(server.TypesDel(20));
    EXPECT_THROW(server.MsgItemNew(20), RVXFault);
    EXPECT_GE(LogCount("ERROR: RVXServer::MsgItemNew() Type ="), 3);
    RVXSrvMsg *msg = server.MsgItemNew(RVX_TYPE_RESULT_NO);
    EXPECT_TRUE(server.MsgItemDel(msg));
}

TEST_F(RvxServerTest, CloseEndsSessionsThreadAndListeningSocket)
{
    auto a = Connect();
    auto b = Connect();
    ASSERT_EQ(server.SessionCount(), 2);
    server.Close();
    EXPECT_EQ(server.SessionCount(), 0);
    EXPECT_EQ(server.PortNo(), 0);
    EXPECT_FALSE(server.SubscriptionRunning());
    EXPECT_TRUE(a->WaitClosed(kReplyMs));
    EXPECT_TRUE(b->WaitClosed(kReplyMs));
    EXPECT_TRUE(WaitLog("Закрыт поток передачи событий по подписке"));
    RawClient late;
    EXPECT_FALSE(late.Connect(port));
}

TEST_F(RvxServerTest, CloseSesClosesEveryConnectionAndCountsThem)
{
    auto a = Connect();
    auto b = Connect();
    server.CloseSes();
    EXPECT_TRUE(a->WaitClosed(kReplyMs));
    EXPECT_TRUE(b->WaitClosed(kReplyMs));
    for (int i = 0; i < 3000 && server.ClosedSessionCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.ClosedSessionCount(), 2u);
}

struct OpenFailureCase {
    const char *name;
    bool layerInactive;
    int code;
    const char *info;
};

class RvxServerOpenFailureTest : public LoggedTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(RvxServerOpenFailureTest, LogsCodeAndItsMeaning)
{
    const OpenFailureCase &c = GetParam();
    TestRvxServer holder;
    ASSERT_TRUE(holder.Open(0, "127.0.0.1"));
    if (c.layerInactive) {
        holder.Close();
        RVSockFree();
    }
    TestRvxServer server;
    EXPECT_FALSE(server.Open(c.layerInactive ? 0 : holder.PortNo(), "127.0.0.1"));
    EXPECT_EQ(server.PortNo(), 0);
    EXPECT_EQ(LogCount(QString("ERROR: Call RVSockSrvOpen(...) returned an error code: %1 Port:").arg(c.code)), 1);
    EXPECT_EQ(LogCount(c.info), 1);
    if (c.layerInactive) {
        ASSERT_EQ(RVSockInit(4), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, RvxServerOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"PortInUse", false, -3,
                                                           "ERROR info: Сервер или соединение не создан(о)"},
                                           OpenFailureCase{"LayerInactive", true, -2,
                                                           "ERROR info: Модуль не активен"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
