// The socket layer: start-up and shutdown, listening sockets, session events,
// sending, closing, peers. Peers are plain TCP sockets on loopback.
#include "test_sock_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using testsupport::RawPeer;
using testsupport::frame;
using testsupport::waitFor;

namespace {

// What the event callback saw, per socket. The callback has no user data
// pointer, so the recorder is one per process, reset by each fixture.
struct Recorder {
    // Callbacks on library threads write these fields while the test thread reads them.
    std::mutex mutex;   // guards everything below
    std::map<uint32_t, std::vector<int>> events;
    // Body and header of each event 0, kept in arrival order, so index i is the i-th record.
    std::map<uint32_t, std::vector<std::string>> bodies;
    std::map<uint32_t, std::vector<RVRHeader>> headers;
    // State read inside the callback at event 2 or 3, while the handle still exists.
    std::map<uint32_t, int> stateAtClose;
    std::vector<uint32_t> sessions;
    // Raised on entry to the callback and lowered on exit. A non-zero prior value means two
    // deliveries for one socket overlapped. reset leaves this map alone, so a counter referenced
    // by a running callback stays valid.
    std::map<uint32_t, std::atomic<int>> inside;   // overlap detector
    int overlaps = 0;
    // When set, the callback closes the session after each event 0.
    bool closeOnRecord = false;
    // When set, the callback keeps each data buffer and nulls data->Data; reset frees the kept
    // buffers with RVMemFree.
    bool takeData = false;
    bool freeOnOpen = false;       // calls RVSockFree from the callback
    RVRRec *reply = nullptr;       // sent with RVSockSendEx from the callback of each record
    // 1 means RVSockFree has not been called from the callback yet; the test waits for this value
    // to change.
    int freeResult = 1;
    std::vector<void *> taken;

    // Clears all recordings and switches and frees any taken buffers, so no state leaks between
    // tests that share this global.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        bodies.clear();
        headers.clear();
        stateAtClose.clear();
        sessions.clear();
        overlaps = 0;
        closeOnRecord = takeData = freeOnOpen = false;
        reply = nullptr;
        freeResult = 1;
        for (void *p : taken)
            RVMemFree(p);
        taken.clear();
    }
    int count(uint32_t sock, int event) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int e : events[sock])
            n += e == event;
        return n;
    }
    size_t sessionCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return sessions.size();
    }
    // Uses at(), so it throws if that session has not arrived; callers wait on sessionCount first.
    uint32_t session(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return sessions.at(i);
    }
};
Recorder g_rec;

// Completions of RVSockSendEx called from the event callback: each must come
// once, after its call has returned.
struct InEventSends {
    std::mutex mutex;   // guards everything below
    std::condition_variable cv;
    std::vector<int> results;
    // Starts true, so a completion that comes while no call is running is not counted as early.
    bool returned = true;   // the last call returned
    int early = 0;          // completions that came before their call returned
};
InEventSends g_sends;

// Counts the completion as early if it arrives while replyFromEvent's RVSockSendEx call has not
// yet returned.
void inEventDone(uint32_t, RVRRec *, int result, void *) {
    std::lock_guard<std::mutex> lock(g_sends.mutex);
    g_sends.results.push_back(result);
    g_sends.early += g_sends.returned ? 0 : 1;
    g_sends.cv.notify_all();
}

// Brackets the send with the returned flag, so inEventDone can tell whether it ran inside the
// call. A non-zero result is also entered in results, which lets a refused send show up in the
// test's comparison.
void replyFromEvent(uint32_t sock, RVRRec *reply) {
    {
        std::lock_guard<std::mutex> lock(g_sends.mutex);
        g_sends.returned = false;
    }
    const int result = RVSockSendEx(sock, reply, inEventDone, nullptr);
    std::lock_guard<std::mutex> lock(g_sends.mutex);
    g_sends.returned = true;
    if (result != 0)
        g_sends.results.push_back(result);
}

// Does its bookkeeping under the recorder lock and reads the switches, then drops the lock before
// any call back into the layer (free, send, close). The overlap counter stays raised until the
// very end, so the yield window is covered too.
void onLayerEvent(int event, uint32_t sock, RVSockEvData *data) {
    std::unique_lock<std::mutex> lock(g_rec.mutex);
    // operator[] creates the counter at zero for the first event of a socket.
    std::atomic<int> &inside = g_rec.inside[sock];
    if (inside.fetch_add(1) != 0)
        ++g_rec.overlaps;
    g_rec.events[sock].push_back(event);
    if (event == 1) {
        g_rec.sessions.push_back(sock);
        RVSockSetTrusted(sock);   // a plain server: no login, no pre-login limits
    }
    if (event == 0 && data) {
        g_rec.bodies[sock].emplace_back(static_cast<const char *>(data->Data), data->DataLen);
        g_rec.headers[sock].push_back(data->Hdr);
        if (g_rec.takeData) {
            g_rec.taken.push_back(data->Data);
            // Nulling Data keeps the buffer with the recorder, which frees it at reset.
            data->Data = nullptr;
        }
    }
    if (event == 2 || event == 3)
        g_rec.stateAtClose[sock] = RVSockGetState(sock);
    const bool closeNow = event == 0 && g_rec.closeOnRecord;
    RVRRec *const reply = event == 0 ? g_rec.reply : nullptr;
    const bool freeNow = event == 1 && g_rec.freeOnOpen;
    // Unlocking here means free, send and close never run while the recorder lock is held.
    lock.unlock();
    if (freeNow) {
        // This runs on a library thread; FreeFromALibraryThreadIsRefused expects RVX_ERR_STOPPING
        // here.
        const int result = RVSockFree();
        std::lock_guard<std::mutex> again(g_rec.mutex);
        g_rec.freeResult = result;
    }
    if (reply)
        replyFromEvent(sock, reply);
    // A slow callback makes overlapping deliveries visible.
    std::this_thread::yield();
    if (closeNow)
        RVSockClose(sock);
    // Lowered last, so a second delivery for this socket anywhere in the body above counts as an
    // overlap.
    inside.fetch_sub(1);
}

class SockLayer : public ::testing::Test {
protected:
    // Four threads, and a listener on an ephemeral loopback port; the recorder is reset first
    // because its callback has no user pointer.
    void SetUp() override {
        g_rec.reset();
        ASSERT_EQ(RVSockInit(4), 0);
        ASSERT_EQ(RVSockSrvOpen(0, onLayerEvent, &server_, "127.0.0.1"), 0);
        port_ = RVSockGetPort(server_);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        EXPECT_EQ(RVSockFree(), 0);
        g_rec.reset();
    }
    // The session of a raw peer; peers are connected one at a time, each
    // followed by this call.
    uint32_t connect(RawPeer &peer) {
        EXPECT_TRUE(peer.ok());
        // accepted_ counts the sessions already handed out, so this waits for exactly one more.
        EXPECT_TRUE(waitFor([&] { return g_rec.sessionCount() > accepted_; }));
        return g_rec.session(accepted_++);
    }
    size_t accepted_ = 0;
    uint32_t server_ = 0;
    int port_ = 0;
};

// ---- life of the layer ----------------------------------------------------------

TEST(SockLifecycle, InitFreeAndEveryCallAfterFree) {
    // Queried before any start-up, the layer reports inactive.
    EXPECT_EQ(RVSockIsActive(), RVX_ERR_INACTIVE);
    ASSERT_EQ(RVSockInit(150), 0);
    // A request for 150 threads is clamped to 16.
    EXPECT_EQ(RVSockIsActive(), 16);   // clamped
    // A second init while active returns 0 but keeps the 16 threads.
    EXPECT_EQ(RVSockInit(2), 0);       // already active: nothing changes
    EXPECT_EQ(RVSockIsActive(), 16);
    EXPECT_EQ(RVXInit(), 0);
    uint32_t handle = 0;
    // This listener is left open on purpose: RVSockFree must release it.
    ASSERT_EQ(RVSockSrvOpen(0, onLayerEvent, &handle, nullptr), 0);

    EXPECT_EQ(RVSockFree(), 0);
    EXPECT_EQ(RVSockFree(), 0);   // the second call does nothing
    EXPECT_EQ(RVSockIsActive(), RVX_ERR_INACTIVE);
    uint32_t other = 0;
    RVRHeader hdr{};
    char buffer[128];
    EXPECT_EQ(RVSockSrvOpen(0, onLayerEvent, &other, nullptr), RVX_ERR_INACTIVE);
    // The handle from before the free no longer resolves; every call reports inactive or, for
    // RVSockGetDat, null.
    EXPECT_EQ(RVSockGetState(handle), RVX_ERR_INACTIVE);
    EXPECT_EQ(RVSockGetPort(handle), RVX_ERR_INACTIVE);
    EXPECT_EQ(RVSockSendNode(handle, &hdr, nullptr, 0), RVX_ERR_INACTIVE);
    EXPECT_EQ(RVSockClose(handle), RVX_ERR_INACTIVE);
    EXPECT_EQ(RVSockSetDat(handle, &other), RVX_ERR_INACTIVE);
    EXPECT_EQ(RVSockGetDat(handle), nullptr);
    EXPECT_NE(GetPeerHostAddr(handle, buffer, sizeof buffer), 0);
    // On failure the address buffer is still written, as an empty string.
    EXPECT_STREQ(buffer, "");

    ASSERT_EQ(RVSockInit(0), 0);   // starts again, clamped to one thread
    EXPECT_EQ(RVSockIsActive(), 1);
    EXPECT_EQ(RVSockFree(), 0);
    // This test uses onLayerEvent without the fixture, so it resets the recorder itself.
    g_rec.reset();
}

TEST(SockLifecycle, OpenRefusesBadArgumentsAndBusyPort) {
    ASSERT_EQ(RVSockInit(2), 0);
    uint32_t first = 0, second = 0;
    // Ports -1 and 70000 fall outside 0..65535 and are refused as parameters.
    EXPECT_EQ(RVSockSrvOpen(-1, onLayerEvent, &first, nullptr), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvOpen(70000, onLayerEvent, &first, nullptr), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvOpen(0, nullptr, &first, nullptr), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvOpen(0, onLayerEvent, &first, "not an address"), RVX_ERR_PARAM);
    ASSERT_EQ(RVSockSrvOpen(0, onLayerEvent, &first, "127.0.0.1"), 0);
    // Binding the port that `first` already holds fails as a connection error, not a parameter
    // error.
    EXPECT_EQ(RVSockSrvOpen(RVSockGetPort(first), onLayerEvent, &second, "127.0.0.1"), RVX_ERR_NOCONN);
    EXPECT_EQ(RVSockGetState(12345), RVX_ERR_BADHANDLE);
    EXPECT_EQ(RVSockFree(), 0);
    g_rec.reset();
}

// ---- sessions ----------------------------------------------------------------------

TEST_F(SockLayer, SessionLifeFromConnectToPeerClose) {
    EXPECT_EQ(RVSockGetState(server_), RVSOCK_STATE_LISTEN);
    // A listener has no server (0); a session reports its listener's handle.
    EXPECT_EQ(RVSockGetServer(server_), 0u);
    RawPeer peer(port_);
    const uint32_t sock = connect(peer);
    EXPECT_EQ(RVSockGetState(sock), RVSOCK_STATE_SESSION);
    EXPECT_EQ(RVSockGetServer(sock), server_);
    EXPECT_GT(RVSockGetPort(sock), 0);   // the peer's port
    char addr[128], name[128];
    ASSERT_EQ(GetPeerHostAddr(sock, addr, sizeof addr), 0);
    EXPECT_STREQ(addr, "127.0.0.1");
    ASSERT_EQ(GetPeerHostName(sock, name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[4];
    ASSERT_EQ(GetPeerHostAddr(sock, tiny, sizeof tiny), 0);
    // A 4-byte buffer holds "127" plus the terminator, and the call still returns 0.
    EXPECT_STREQ(tiny, "127");   // cut, still terminated

    int marker = 0;
    EXPECT_EQ(RVSockGetDat(sock), nullptr);
    ASSERT_EQ(RVSockSetDat(sock, &marker), 0);
    EXPECT_EQ(RVSockGetDat(sock), &marker);

    // A 64-bit first request id checks that both halves of ReqId survive framing.
    ASSERT_TRUE(peer.send(frame(6, 0x1122334455667788ull, 9, "hello")));
    ASSERT_TRUE(waitFor([&] { return g_rec.count(sock, 0) == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        EXPECT_EQ(g_rec.bodies[sock][0], "hello");
        EXPECT_EQ(g_rec.headers[sock][0].Type, 6);
        EXPECT_EQ(g_rec.headers[sock][0].ReqId[0], 0x1122334455667788ull);
        EXPECT_EQ(g_rec.headers[sock][0].ReqId[1], 9u);
    }

    const RVRHeader reply{1, 0, {0x1122334455667788ull, 9}};
    ASSERT_EQ(RVSockSendNode(sock, &reply, "world", 5), 0);
    EXPECT_EQ(peer.receive(trkrvx::kFrameHeaderSize + 5), frame(1, 0x1122334455667788ull, 9, "world"));

    peer.shutdownWrite();
    // Gone after its close event.
    ASSERT_TRUE(waitFor([&] { return RVSockGetState(sock) == RVX_ERR_BADHANDLE; }));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(g_rec.events[sock], (std::vector<int>{1, 0, 2}));
    // The peer's half-close shows as PEERCLOSE on top of SESSION and CLOSING while the close event
    // runs.
    EXPECT_EQ(g_rec.stateAtClose[sock], RVSOCK_STATE_SESSION | RVSOCK_STATE_CLOSING | RVSOCK_STATE_PEERCLOSE);
}

TEST_F(SockLayer, EventsOfEachSessionComeInOrderWithoutOverlap) {
    // 6 peers times 300 frames, plus an open and a close event each, gives 302 events per session.
    constexpr int kPeers = 6, kFrames = 300;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<uint32_t> socks;
    for (int p = 0; p < kPeers; ++p) {
        peers.push_back(std::make_unique<RawPeer>(port_));
        socks.push_back(connect(*peers.back()));
    }
    std::vector<std::thread> writers;
    for (int p = 0; p < kPeers; ++p)
        writers.emplace_back([&, p] {
            std::string all;
            for (int i = 0; i < kFrames; ++i)
                all += frame(6, uint64_t(p), uint64_t(i + 1), std::to_string(i));
            peers[size_t(p)]->send(all);
            peers[size_t(p)]->shutdownWrite();
        });
    for (auto &w : writers)
        w.join();
    // 1,800 events: seconds on a loaded machine, so a bound well past that.
    for (uint32_t s : socks)
        ASSERT_TRUE(waitFor([&] { return g_rec.count(s, 2) == 1; }, 30000));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(g_rec.overlaps, 0);
    for (uint32_t s : socks) {
        const auto &ev = g_rec.events[s];
        ASSERT_EQ(ev.size(), size_t(kFrames + 2));
        EXPECT_EQ(ev.front(), 1);
        EXPECT_EQ(ev.back(), 2);
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(g_rec.bodies[s][size_t(i)], std::to_string(i));
            EXPECT_EQ(g_rec.headers[s][size_t(i)].ReqId[1], uint64_t(i + 1));
        }
    }
}

TEST_F(SockLayer, LargeBodyArrivesWhole) {
    RawPeer peer(port_);
    const uint32_t sock = connect(peer);
    // 3 MiB plus 17 bytes, filled with the pattern i*31+7 so a shifted or lost chunk changes the
    // comparison.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 31 + 7);
    ASSERT_TRUE(peer.send(frame(6, 1, 2, body)));
    ASSERT_TRUE(waitFor([&] { return g_rec.count(sock, 0) == 1; }));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_TRUE(g_rec.bodies[sock][0] == body);
}

TEST_F(SockLayer, ReceiverMayTakeTheDataBuffer) {
    g_rec.takeData = true;   // the recorder frees what it took at reset
    RawPeer peer(port_);
    const uint32_t sock = connect(peer);
    ASSERT_TRUE(peer.send(frame(6, 0, 0, "kept") + frame(6, 0, 0, "")));
    ASSERT_TRUE(waitFor([&] { return g_rec.count(sock, 0) == 2; }));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    ASSERT_EQ(g_rec.taken.size(), 2u);
    EXPECT_EQ(std::string(static_cast<char *>(g_rec.taken[0]), 4), "kept");
    // The second frame has a zero-length body, yet its taken pointer is not null.
    EXPECT_NE(g_rec.taken[1], nullptr);   // an empty body still has a buffer
}

// Collects SendEx completion results, which arrive through sendDone on a library thread.
struct SendProbe {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> results;
};

void sendDone(uint32_t, RVRRec *, int result, void *user) {
    auto *probe = static_cast<SendProbe *>(user);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->results.push_back(result);
    probe->cv.notify_all();
}

// A `_PACKET` record of `type` (set up here) named `name`, with the request
// identification `id0`, `id1`; not packed yet. Null if the type is refused.
RVRRec *packetRecord(RVRType *type, const std::string &name, uint64_t id0, uint64_t id1) {
    RVRTypInit(type);
    if (RVRTypSet(type, 6, "_PACKET|2\r\n_Name|CB\r\n_Data|CB") != 0)
        return nullptr;
    RVRRec *rec = RVRRecNew(type);
    RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
    rec->Hdr.ReqId[0] = id0;
    rec->Hdr.ReqId[1] = id1;
    return rec;
}

TEST_F(SockLayer, SendExReportsCompletionOnce) {
    RawPeer peer(port_);
    const uint32_t sock = connect(peer);
    RVRType type;
    RVRRec *rec = packetRecord(&type, "NAME", 5, 6);
    ASSERT_NE(rec, nullptr);
    SendProbe probe;
    // An unpacked record is refused with RVX_ERR_PARAM before any handle check.
    EXPECT_EQ(RVSockSendEx(sock, rec, sendDone, &probe), RVX_ERR_PARAM);   // not packed
    ASSERT_EQ(RVRRecPack(rec, 1, 1), 0);
    // A listening socket cannot send, so it is rejected like an unknown handle.
    EXPECT_EQ(RVSockSendEx(server_, rec, sendDone, &probe), RVX_ERR_BADHANDLE);   // a listening socket
    EXPECT_EQ(RVSockSendEx(0xdead, rec, sendDone, &probe), RVX_ERR_BADHANDLE);
    ASSERT_EQ(RVSockSendEx(sock, rec, sendDone, &probe), 0);
    {
        std::unique_lock<std::mutex> lock(probe.mutex);
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !probe.results.empty(); }));
    }
    uint32_t length = 0;
    // The packed bytes are read back so the expected frame matches exactly what the record
    // encodes.
    const void *body = RVRRecPacked(rec, &length);
    EXPECT_EQ(peer.receive(trkrvx::kFrameHeaderSize + length),
              frame(6, 5, 6, std::string(static_cast<const char *>(body), length)));
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.results, std::vector<int>{0});
    RVRRecFree(rec);
    RVRTypFree(&type);
}

// A reply sent from the session's own event (written at once when nothing
// waits before it) reports its completion once, after the call returned.
TEST_F(SockLayer, SendExFromTheEventReportsCompletionOnceAfterTheCall) {
    RVRType type;
    RVRRec *rec = packetRecord(&type, "reply", 7, 8);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(RVRRecPack(rec, 1, 1), 0);
    uint32_t length = 0;
    const void *body = RVRRecPacked(rec, &length);
    // Every reply is the same record, so one expected frame serves all requests.
    const std::string expected = frame(6, 7, 8, std::string(static_cast<const char *>(body), length));
    {
        std::lock_guard<std::mutex> lock(g_sends.mutex);
        g_sends.results.clear();
        g_sends.early = 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        // Set before the peer connects, so the first event 0 already replies.
        g_rec.reply = rec;
    }
    RawPeer peer(port_);
    connect(peer);
    constexpr int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(peer.send(frame(6, 1, 2, "ask")));
        // Each reply is read before the next request is sent, so only one send is pending at a
        // time.
        EXPECT_EQ(peer.receive(expected.size()), expected);
    }
    {
        std::unique_lock<std::mutex> lock(g_sends.mutex);
        ASSERT_TRUE(g_sends.cv.wait_for(lock, std::chrono::seconds(5),
                                        [] { return g_sends.results.size() >= size_t(kRequests); }));
        EXPECT_EQ(g_sends.results, std::vector<int>(kRequests, 0));
        EXPECT_EQ(g_sends.early, 0);
    }
    {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        // Cleared before the free, so no later callback touches rec.
        g_rec.reply = nullptr;
    }
    // The layer is freed here, not in TearDown, so completions end before rec is released below.
    EXPECT_EQ(RVSockFree(), 0);   // no completion may come after the record is gone
    RVRRecFree(rec);
    RVRTypFree(&type);
}

TEST_F(SockLayer, CloseFromTheCallbackEndsOnlyThatSession) {
    RawPeer keep(port_);
    const uint32_t kept = connect(keep);
    // Set after `keep` connects; `keep` never sends a frame, so the switch never closes its
    // session.
    g_rec.closeOnRecord = true;
    RawPeer closed(port_);
    const uint32_t sock = connect(closed);
    ASSERT_TRUE(closed.send(frame(6, 0, 0, "bye")));
    EXPECT_TRUE(closed.closedByServer());
    ASSERT_TRUE(waitFor([&] { return g_rec.count(sock, 2) == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        // Without PEERCLOSE, because the server side closed first.
        EXPECT_EQ(g_rec.stateAtClose[sock], RVSOCK_STATE_SESSION | RVSOCK_STATE_CLOSING);   // not by the peer
    }
    EXPECT_EQ(RVSockGetState(kept), RVSOCK_STATE_SESSION);
    // Retried, because the handle may stay valid until the close event has finished.
    EXPECT_TRUE(waitFor([&] { return RVSockClose(sock) == RVX_ERR_BADHANDLE; }));   // gone
}

TEST_F(SockLayer, ClosingTheListenerKeepsItsSessions) {
    RawPeer peer(port_);
    const uint32_t sock = connect(peer);
    ASSERT_EQ(RVSockClose(server_), 0);
    ASSERT_TRUE(waitFor([&] { return RVSockGetState(server_) == RVX_ERR_BADHANDLE; }));
    // The listener gets its own close event (2), separate from its sessions.
    EXPECT_EQ(g_rec.count(server_, 2), 1);
    RawPeer late(port_);
    EXPECT_FALSE(late.ok());   // nobody listens any more
    const RVRHeader hdr{1, 0, {0, 0}};
    ASSERT_EQ(RVSockSendNode(sock, &hdr, "x", 1), 0);
    EXPECT_EQ(peer.receive(trkrvx::kFrameHeaderSize + 1).size(), trkrvx::kFrameHeaderSize + 1);
}

TEST_F(SockLayer, FreeFromALibraryThreadIsRefused) {
    g_rec.freeOnOpen = true;
    RawPeer peer(port_);
    connect(peer);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        return g_rec.freeResult != 1;
    }));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(g_rec.freeResult, RVX_ERR_STOPPING);
    // The refused free leaves the layer running with its threads.
    EXPECT_GT(RVSockIsActive(), 0);   // still running
}

TEST_F(SockLayer, FreeClosesEverySessionWithItsEvent) {
    RawPeer a(port_);
    const uint32_t sa = connect(a);
    RawPeer b(port_);
    const uint32_t sb = connect(b);
    ASSERT_EQ(RVSockFree(), 0);
    // Counted right after RVSockFree returns, so free must have delivered every close event before
    // returning.
    EXPECT_EQ(g_rec.count(sa, 2), 1);
    EXPECT_EQ(g_rec.count(sb, 2), 1);
    EXPECT_EQ(g_rec.count(server_, 2), 1);
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
}

}  // namespace
