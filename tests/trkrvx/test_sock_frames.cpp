// Frames that do not parse, that are cut short or that exceed the size limit
// close their own connection, with a log line, and nothing else.
#include "Limits.h"
#include "test_sock_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

using testsupport::LogCapture;
using testsupport::RawPeer;
using testsupport::frame;
using testsupport::waitFor;

namespace {

// The event callback runs on library threads while the test thread reads these globals, so every
// access to them takes this mutex.
std::mutex g_framesMutex;   // guards g_events, g_sessions
// Event codes seen for each socket handle, in the order they were delivered.
std::map<uint32_t, std::vector<int>> g_events;
// Session handles in the order their event 1 arrived; session(i) waits on this list.
std::vector<uint32_t> g_sessions;

// Records every event for its socket. On event 1 it also lists the new session and marks it
// trusted, so the frames sent afterwards are judged only by the framing rules.
void onFrameEvent(int event, uint32_t sock, RVSockEvData *) {
    std::lock_guard<std::mutex> lock(g_framesMutex);
    g_events[sock].push_back(event);
    if (event == 1) {
        g_sessions.push_back(sock);
        RVSockSetTrusted(sock);   // a plain server: no login, no pre-login limits
    }
}

std::vector<int> eventsOf(uint32_t sock) {
    std::lock_guard<std::mutex> lock(g_framesMutex);
    return g_events[sock];
}

// Builds a bare frame header that announces `length` body bytes but carries no body. A case can
// then announce more than it sends, or more than the limit allows.
std::string header(int32_t type, uint32_t length) {
    RVRHeader hdr{type, 0, {1, 2}};
    uint8_t head[trkrvx::kFrameHeaderSize];
    trkrvx::encodeFrameHeader(hdr, length, head);
    return std::string(reinterpret_cast<char *>(head), sizeof head);
}

// One bad-frame case: the raw bytes to send, whether the peer half-closes after them, the log
// fragment to expect, and how many valid frames come before the bad part.
struct BadFrame {
    const char *name;
    std::string bytes;
    bool endStream;     // the peer half-closes after sending
    const char *logPart;
    int goodFrames = 0; // whole frames before the bad one
};

// Each case gets a freshly started layer with two threads and a listener on an ephemeral loopback
// port. The globals are cleared first, because the callback has no user pointer to carry per-test
// state.
class SockBadFrame : public ::testing::TestWithParam<BadFrame> {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_framesMutex);
            g_events.clear();
            g_sessions.clear();
        }
        ASSERT_EQ(RVSockInit(2), 0);
        ASSERT_EQ(RVSockSrvOpen(0, onFrameEvent, &server_, "127.0.0.1"), 0);
        port_ = RVSockGetPort(server_);
    }
    void TearDown() override { EXPECT_EQ(RVSockFree(), 0); }
    // Waits until the i-th session has opened and returns its handle, or 0 if none came in time.
    // Peers connect one at a time before the next index is asked for, so index i matches the i-th
    // peer.
    uint32_t session(size_t i) {
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(g_framesMutex);
            return g_sessions.size() > i;
        }));
        std::lock_guard<std::mutex> lock(g_framesMutex);
        return i < g_sessions.size() ? g_sessions[i] : 0;
    }
    LogCapture log_;
    uint32_t server_ = 0;
    int port_ = 0;
};

TEST_P(SockBadFrame, ClosesOnlyItsOwnConnection) {
    const BadFrame &c = GetParam();
    RawPeer good(port_);
    const uint32_t goodSock = session(0);
    RawPeer bad(port_);
    // The good peer's session is taken first, so index 0 always belongs to it.
    const uint32_t badSock = session(1);

    ASSERT_TRUE(bad.send(c.bytes));
    // The truncated cases need the half-close: until the stream ends, the server cannot tell a cut
    // frame from one still arriving.
    if (c.endStream)
        bad.shutdownWrite();
    EXPECT_TRUE(bad.closedByServer());
    // Expected sequence: event 1, one event 0 per whole frame, then 3. For example,
    // GoodFrameThenGarbage has goodFrames 1 and expects {1, 0, 3}.
    std::vector<int> expected(size_t(c.goodFrames) + 2, 0);
    expected.front() = 1;
    expected.back() = 3;   // closed abnormally
    // Waiting for the final length first keeps the equality check from racing with the close
    // event.
    ASSERT_TRUE(waitFor([&] { return eventsOf(badSock).size() == expected.size(); }));
    EXPECT_EQ(eventsOf(badSock), expected);
    EXPECT_TRUE(LogCapture::contains(c.logPart)) << c.logPart;

    // The other session still works both ways.
    ASSERT_TRUE(good.send(frame(6, 0, 0, "still here")));
    // Two events are expected: 1 for the open and 0 for the frame just sent.
    ASSERT_TRUE(waitFor([&] { return eventsOf(goodSock).size() == 2; }));
    const RVRHeader hdr{1, 0, {3, 4}};
    ASSERT_EQ(RVSockSendNode(goodSock, &hdr, "ok", 2), 0);
    EXPECT_EQ(good.receive(trkrvx::kFrameHeaderSize + 2), frame(1, 3, 4, "ok"));
    EXPECT_EQ(RVSockGetState(goodSock), RVSOCK_STATE_SESSION);
    EXPECT_EQ(RVSockGetState(server_), RVSOCK_STATE_LISTEN);
}

// Oversize announces one byte past kMaxBodySize. MaximumLengthAnnouncedThenCut announces exactly
// the maximum, so its header must pass and the frame fail only as truncated. TruncatedHeader keeps
// only 10 header bytes, and GoodFrameThenGarbage puts a wrong signature after a valid frame.
const BadFrame kBadFrames[] = {
    {"BadMagic", std::string("XXXX") + std::string(28, '\0'), false, "неверная сигнатура кадра"},
    {"NegativeType", header(-1, 0), false, "неверный номер типа записи"},
    {"Oversize", header(6, trkrvx::kMaxBodySize + 1), false, "размер кадра превышает предел"},
    {"MaximumLengthAnnouncedThenCut", header(6, trkrvx::kMaxBodySize) + "abc", true, "кадр усечён"},
    {"TruncatedHeader", header(6, 10).substr(0, 10), true, "кадр усечён"},
    {"TruncatedBody", header(6, 100) + std::string(40, 'b'), true, "кадр усечён"},
    {"GoodFrameThenGarbage", frame(6, 0, 0, "fine") + "RVX2" + std::string(28, '\0'), false,
     "неверная сигнатура кадра", 1},
};
// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Frames, SockBadFrame, ::testing::ValuesIn(kBadFrames),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
