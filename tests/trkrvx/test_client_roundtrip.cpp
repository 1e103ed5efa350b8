// Client sessions against a server: records of every field code, replies
// matched to requests under load, messages, closes.
#include "test_client_support.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

using namespace testsupport;

namespace {

enum { fI4, fCB, fCM, fL1, fF8, fB1, fCH32, fCount };

struct FieldSet {
    const char *name;
    unsigned nullMask;   // bit f: field f is null
    int32_t i4;
    std::string cb, cm;
    int l1;
    double f8;
    uint8_t b1;
    std::string ch32;
};

const FieldSet kFieldSets[] = {
    {"AllSet", 0, -7, std::string("\0\x01\xff", 3), "text", 1, 3.25, 200, "fixed"},
    {"AllNull", 0x7f, 0, "", "", 0, 0, 0, ""},
    {"EveryOtherNull", 0x55, 0, std::string("only\0blob", 9), "", 0, -0.5, 0, ""},
    {"EmptyTexts", 0, 0, "", "", 0, 0, 0, ""},
    {"Extremes", 0, std::numeric_limits<int32_t>::min(), std::string(200000, 'z'), std::string(5000, 'm'), 1,
     std::numeric_limits<double>::max(), 255, std::string(32, 'c')},
};

RVRRec *filled(RVXCli *cli, const FieldSet &s) {
    RVRRec *rec = nullptr;
    EXPECT_EQ(RVXCliRequest(cli, "ALLTYPES", &rec, 0), 0);
    if (!rec)
        return nullptr;
    auto set = [&](int f) { return !((s.nullMask >> f) & 1u); };
    if (set(fI4)) RVRSetAsInt32(fI4, rec, s.i4);
    if (set(fCB)) RVRSetAsText(fCB, rec, uint32_t(s.cb.size()), s.cb.data());
    if (set(fCM)) RVRSetAsText(fCM, rec, uint32_t(s.cm.size()), s.cm.data());
    if (set(fL1)) RVRSetAsBool(fL1, rec, s.l1);
    if (set(fF8)) RVRSetAsDouble(fF8, rec, s.f8);
    if (set(fB1)) RVRSetAsByte(fB1, rec, s.b1);
    if (set(fCH32)) RVRSetAsText(fCH32, rec, uint32_t(s.ch32.size()), s.ch32.data());
    return rec;
}

void expectSame(const RVRRec *r, const FieldSet &s) {
    for (int f = 0; f < fCount; ++f) {
        const bool null = (s.nullMask >> f) & 1u;
        ASSERT_EQ(RVRIsNull(f, r), null ? 1 : 0) << "field " << f;
        if (null)
            continue;
        RVRFieldVal v;
        ASSERT_EQ(RVRGetField(f, r, &v), 0);
        switch (f) {
        case fI4: EXPECT_EQ(v.V.i32, s.i4); break;
        case fCB: EXPECT_EQ(std::string(v.Text, v.TextLen), s.cb); break;
        case fCM: EXPECT_EQ(std::string(v.Text, v.TextLen), s.cm); break;
        case fL1: EXPECT_EQ(v.V.b, s.l1); break;
        case fF8: EXPECT_EQ(v.V.d, s.f8); break;
        case fB1: EXPECT_EQ(v.V.b, s.b1); break;
        case fCH32: EXPECT_EQ(std::string(v.Text, v.TextLen), s.ch32); break;
        }
    }
}

class ClientRoundTrip : public ClientFixture {};

TEST_F(ClientRoundTrip, EveryFieldCodeAndNullPassesBothWays) {
    std::vector<RVXCli *> clients = {openClient(), openClient(), openClient()};
    for (RVXCli *cli : clients)
        for (const FieldSet &s : kFieldSets) {
            SCOPED_TRACE(s.name);
            RVRRec *reply = nullptr;
            ASSERT_EQ(RVXCliCall(cli, filled(cli, s), &reply, 10000), 0);
            EXPECT_EQ(reply->Hdr.Type, 7);
            expectSame(reply, s);
            RVXCliPrmFree(reply);
        }
}

TEST_F(ClientRoundTrip, RepliesMatchTheirRequestsUnderLoad) {
    constexpr int kClients = 50, kRequests = 1000;
    std::vector<RVXCli *> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(openClient(0));
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            for (int r = 0; r < kRequests; ++r) {
                const std::string data = std::to_string(c) + ":" + std::to_string(r);
                std::string echoed;
                if (packet(clients[size_t(c)], "ECHO", data, &echoed) != 0)
                    ++failures;
                else if (echoed != data)
                    ++mismatches;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// Threads sharing one session send frames larger than the socket buffer
// beside tiny ones: a frame written in part by its caller and finished by the
// library must never let another frame in between, or the stream breaks.
TEST_F(ClientRoundTrip, FramesOfThreadsSharingASessionNeverInterleave) {
    constexpr int kThreads = 4, kRequests = 24;
    const size_t kSizes[] = {3u << 20, 7, 300u << 10, 1, 1u << 20};
    RVXCli *cli = openClient(0);
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRequests; ++r) {
                const size_t size = kSizes[size_t(r + t) % (sizeof kSizes / sizeof kSizes[0])];
                std::string data(size, char('a' + t));
                for (size_t i = 0; i < size; i += 4096)
                    data[i] = char('A' + r);   // a frame from another request would show
                std::string echoed;
                if (packet(cli, "ECHO", data, &echoed, 60000) != 0)
                    ++failures;
                else if (echoed != data)
                    ++mismatches;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(RVXCliIsOpen(cli), 1);
}

TEST_F(ClientRoundTrip, PushedMessagesQueueInOrderAndCallTheHandler) {
    RVXCli *cli = openClient();
    ASSERT_EQ(packet(cli, "PUSH", "20"), 0);
    RVRRec *msg = nullptr;
    ASSERT_EQ(RVXCliGetMessage(cli, &msg, 5000), 0);   // the greeting comes first
    EXPECT_EQ(textOf(msg, 1), "CONNECT_SET");
    RVXCliPrmFree(msg);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(RVXCliGetMessage(cli, &msg, 5000), 0);
        EXPECT_EQ(textOf(msg, 0), "PUSHED");
        EXPECT_EQ(textOf(msg, 1), std::to_string(i));
        RVXCliPrmFree(msg);
    }
    EXPECT_EQ(RVXCliGetMessage(cli, &msg, 50), RVX_ERR_TIMEOUT);
    EXPECT_EQ(msg, nullptr);
    EXPECT_TRUE(waitFor([&] { return ClientEvents::get().messagesOf(cli) == 21; }));
}

TEST_F(ClientRoundTrip, HandlerTakesItsMessageWithoutAWaitLimit) {
    ClientEvents::get().handlerTakes = true;
    RVXCli *cli = openClient();
    ASSERT_EQ(packet(cli, "PUSH", "5"), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(ClientEvents::get().mutex);
        return ClientEvents::get().taken[cli].size() == 6;
    }));
    std::lock_guard<std::mutex> lock(ClientEvents::get().mutex);
    EXPECT_EQ(ClientEvents::get().taken[cli],
              (std::vector<std::string>{"CONNECT_SET", "PUSHED", "PUSHED", "PUSHED", "PUSHED", "PUSHED"}));
}

TEST_F(ClientRoundTrip, CloseByThePeerIsReportedAsOrderly) {
    RVXCli *cli = openClient();
    ASSERT_EQ(packet(cli, "CLOSE", ""), 0);
    ASSERT_TRUE(waitFor([&] { return !ClientEvents::get().closesOf(cli).empty(); }));
    const auto closes = ClientEvents::get().closesOf(cli);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].abnormal, 0);
    EXPECT_NE(closes[0].code, 0u);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    EXPECT_EQ(RVXCliClosedByPeer(cli), 1);
    RVRRec *msg = nullptr;
    ASSERT_EQ(RVXCliGetMessage(cli, &msg, -1), 0);   // what arrived before stays readable
    RVXCliPrmFree(msg);
    EXPECT_EQ(RVXCliGetMessage(cli, &msg, -1), RVX_ERR_NOCONN);
    EXPECT_EQ(packet(cli, "ECHO", "x"), RVX_ERR_NOCONN);
}

class ClientBadRecord : public ClientFixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClientBadRecord, ClosesOnlyThatSessionAbnormally) {
    LogCapture log;
    RVXCli *victim = openClient();
    RVXCli *bystander = openClient();
    ASSERT_EQ(post(victim, GetParam()), 0);
    ASSERT_TRUE(waitFor([&] { return !ClientEvents::get().closesOf(victim).empty(); }));
    EXPECT_EQ(ClientEvents::get().closesOf(victim)[0].abnormal, 1);
    EXPECT_EQ(RVXCliClosedByPeer(victim), 0);   // we closed it
    EXPECT_TRUE(LogCapture::contains("соединение закрывается"));
    std::string data;
    EXPECT_EQ(packet(bystander, "ECHO", "fine", &data), 0);
    EXPECT_EQ(data, "fine");
    EXPECT_TRUE(ClientEvents::get().closesOf(bystander).empty());
}

INSTANTIATE_TEST_SUITE_P(Client, ClientBadRecord, ::testing::Values("BADBODY", "BADTYPE"));

TEST_F(ClientRoundTrip, OwnCloseCallsNoHandlerAndRefusesLaterCalls) {
    RVXCli *cli = openClient();
    ASSERT_EQ(RVXCliClose(cli, 0), 0);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    EXPECT_EQ(RVXCliClosedByPeer(cli), 0);
    EXPECT_EQ(packet(cli, "ECHO", "x"), RVX_ERR_NOCONN);
    EXPECT_EQ(post(cli, "ECHO"), RVX_ERR_NOCONN);
    ASSERT_TRUE(waitFor([&] { return responder_->sessionsClosed() == 1; }));
    EXPECT_TRUE(ClientEvents::get().closesOf(cli).empty());
    EXPECT_EQ(RVXCliClose(cli, 0), 0);   // twice is harmless
}

TEST_F(ClientRoundTrip, CallTimesOutAndLaterCallsStillMatch) {
    RVXCli *cli = openClient();
    EXPECT_EQ(packet(cli, "IGNORE", "", nullptr, 100), RVX_ERR_TIMEOUT);
    std::string data;
    EXPECT_EQ(packet(cli, "ECHO", "after", &data), 0);
    EXPECT_EQ(data, "after");
    RVRRec *reply = reinterpret_cast<RVRRec *>(0x1);
    EXPECT_EQ(RVXCliCall(cli, nullptr, &reply, 100), RVX_ERR_PARAM);
}

TEST_F(ClientRoundTrip, SessionsStayUsableAfterTheLayerIsFreed) {
    RVXCli *cli = openClient();
    ASSERT_EQ(RVSockFree(), 0);
    // The layer closed it: an orderly close, not by the peer.
    const auto closes = ClientEvents::get().closesOf(cli);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].abnormal, 0);
    EXPECT_EQ(RVXCliClosedByPeer(cli), 0);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    EXPECT_EQ(RVSockFree(), 0);
    EXPECT_EQ(packet(cli, "ECHO", "x"), RVX_ERR_NOCONN);
    EXPECT_EQ(RVXCliClose(cli, 0), 0);
    RVXCliFree(cli);
    clients_.clear();
    RVXCli *late = newClient();
    EXPECT_EQ(RVXCliOpen(late, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), RVX_ERR_INACTIVE);
}

}  // namespace
