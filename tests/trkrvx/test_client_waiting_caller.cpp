// A caller waiting for its reply reads it from the socket itself while no
// one else does. Whatever arrives meanwhile (a reply that came too late, the
// replies of other callers, messages, the session's end) must still go where
// it belongs, and a caller must never sleep through its own reply or close.
#include "test_client_support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

class ClientWaitingCaller : public ClientFixture {};

// The data of a "DELAY" request: the answer `text` after `ms`.
std::string delayed(int ms, const std::string &text) { return std::to_string(ms) + ":" + text; }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(ClientWaitingCaller, ReplyAfterTheTimeOutIsNotTakenForTheNextReply) {
    LogCapture log;
    RVXCli *cli = openClient(0);
    std::string data;
    // The late reply arrives while the next caller reads its own.
    EXPECT_EQ(packet(cli, "DELAY", delayed(300, "first"), nullptr, 50), RVX_ERR_TIMEOUT);
    EXPECT_EQ(packet(cli, "DELAY", delayed(600, "second"), &data, 30000), 0);
    EXPECT_EQ(data, "second");
    EXPECT_TRUE(LogCapture::contains("запоздавший ответ отброшен"));
    // The late reply arrives after the next call is over.
    EXPECT_EQ(packet(cli, "DELAY", delayed(300, "third"), nullptr, 50), RVX_ERR_TIMEOUT);
    EXPECT_EQ(packet(cli, "ECHO", "fourth", &data), 0);
    EXPECT_EQ(data, "fourth");
    pause(400);
    EXPECT_EQ(packet(cli, "ECHO", "fifth", &data), 0);
    EXPECT_EQ(data, "fifth");
    EXPECT_EQ(RVXCliIsOpen(cli), 1);
}

// Replies come back in the reverse order of the calls, so whoever reads the
// socket reads the others' replies first.
TEST_F(ClientWaitingCaller, CallersWaitingAtOnceEachGetTheirOwnReply) {
    constexpr int kCallers = 6, kRounds = 4;
    RVXCli *cli = openClient(0);
    std::atomic<int> failures{0}, mismatches{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                const std::string own = "caller " + std::to_string(c);
                std::string data;
                if (packet(cli, "DELAY", delayed(40 * (kCallers - c), own), &data, 30000) != 0)
                    ++failures;
                else if (data != own)
                    ++mismatches;
            });
        for (auto &t : callers)
            t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ClientWaitingCaller, MessagesArrivingWhileACallerWaitsAreQueuedInOrder) {
    RVXCli *cli = openClient(0);
    std::atomic<int> result{1};
    std::string data;
    std::thread waiter([&] { result = packet(cli, "DELAY", delayed(500, "waited"), &data, 30000); });
    pause(100);
    ASSERT_EQ(packet(cli, "PUSH", "5"), 0);   // its reply and its messages reach the waiter's socket
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(data, "waited");
    RVRRec *msg = nullptr;
    ASSERT_EQ(RVXCliGetMessage(cli, &msg, 5000), 0);
    EXPECT_EQ(textOf(msg, 1), "CONNECT_SET");
    RVXCliPrmFree(msg);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(RVXCliGetMessage(cli, &msg, 5000), 0);
        EXPECT_EQ(textOf(msg, 1), std::to_string(i));
        RVXCliPrmFree(msg);
    }
    EXPECT_TRUE(waitFor([&] { return ClientEvents::get().messagesOf(cli) == 6; }));
}

// Messages sent right behind a reply reach the socket while its caller still
// holds it. Once the caller lets go the library must take them by itself:
// nothing else arrives to wake it.
TEST_F(ClientWaitingCaller, MessagesRightBehindAReplyNeedNoFurtherTraffic) {
    RVXCli *cli = openClient(0);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(packet(cli, "PUSH", "3"), 0);
        int next = 0;
        while (next < 3) {
            RVRRec *msg = nullptr;
            ASSERT_EQ(RVXCliGetMessage(cli, &msg, 10000), 0) << "round " << round << ", message " << next;
            if (textOf(msg, 0) == "PUSHED") {   // the login's CONNECT_SET may come first
                EXPECT_EQ(textOf(msg, 1), std::to_string(next));
                ++next;
            }
            RVXCliPrmFree(msg);
        }
    }
}

// Voluntary context switches of every thread of this process.
long voluntarySwitches() {
    constexpr char kField[] = "voluntary_ctxt_switches:";
    long total = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream status(task.path() / "status");   // gone: a thread that just ended
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(kField, 0) == 0)
                total += std::stol(line.substr(sizeof kField - 1));
    }
    return total;
}

// A reply the caller reads itself wakes the caller only: the library thread
// of the session sleeps through it. Each call blocks the caller once and the
// responder's library thread once; a third wake per call would be the
// client's library thread.
TEST_F(ClientWaitingCaller, RepliesReadByTheCallerWakeNoLibraryThreadOfTheClient) {
    constexpr int kCalls = 400;
    RVXCli *cli = openClient(0);
    ASSERT_EQ(packet(cli, "ECHO", "warm"), 0);
    const long before = voluntarySwitches();
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(packet(cli, "ECHO", "x"), 0);
    const double perCall = double(voluntarySwitches() - before) / kCalls;
    EXPECT_LT(perCall, 2.5) << "thread switches per call";
}

// Closing a session under its waiting caller and then stopping the layer:
// every close completes and every library thread ends by itself, so the
// stop never runs into either of its bounds.
TEST_F(ClientWaitingCaller, LayerStopsWithinItsBoundsAfterACloseUnderAWaitingCaller) {
    LogCapture log;
    RVXCli *closed = openClient(0);
    RVXCli *idle = openClient(0);
    ASSERT_EQ(packet(idle, "ECHO", "up"), 0);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = packet(closed, "DELAY", delayed(1500, "late"), nullptr, 30000); });
    pause(200);
    EXPECT_EQ(RVXCliClose(closed, 0), 0);
    waiter.join();
    EXPECT_EQ(result.load(), RVX_ERR_NOCONN);
    LogCapture::clear();
    EXPECT_EQ(RVSockFree(), 0);
    EXPECT_FALSE(LogCapture::contains("Не все соединения закрылись"));
    EXPECT_FALSE(LogCapture::contains("Потоки библиотеки не завершились"));
    EXPECT_TRUE(LogCapture::contains("Сетевой уровень остановлен"));
}

// Each way a session can end while its caller waits on the socket for a
// reply that never comes: the caller wakes with the close error, not at its
// time-out.
enum class Ending { OwnClose, PeerClose, LayerFreed };

class ClientWaitingCallerEnd : public ClientFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(ClientWaitingCallerEnd, WakesTheCallerWithTheCloseError) {
    RVXCli *cli = openClient(0);
    std::atomic<int> result{1};
    const std::string request = GetParam() == Ending::PeerClose ? "DELAY" : "IGNORE";
    std::thread waiter([&] { result = packet(cli, request, delayed(200, "!close"), nullptr, 120000); });
    pause(200);
    if (GetParam() == Ending::OwnClose) {
        EXPECT_EQ(RVXCliClose(cli, 0), 0);
    } else if (GetParam() == Ending::LayerFreed) {
        EXPECT_EQ(RVSockFree(), 0);
    }
    waiter.join();
    EXPECT_EQ(result.load(), RVX_ERR_NOCONN);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    if (GetParam() == Ending::PeerClose) {
        ASSERT_TRUE(waitFor([&] { return !ClientEvents::get().closesOf(cli).empty(); }));
        EXPECT_EQ(ClientEvents::get().closesOf(cli)[0].abnormal, 0);
        EXPECT_EQ(RVXCliClosedByPeer(cli), 1);
    }
    if (GetParam() == Ending::LayerFreed)
        return;
    // The session opens again and works.
    ASSERT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0);
    std::string data;
    EXPECT_EQ(packet(cli, "ECHO", "again", &data), 0);
    EXPECT_EQ(data, "again");
}

INSTANTIATE_TEST_SUITE_P(Client, ClientWaitingCallerEnd,
                         ::testing::Values(Ending::OwnClose, Ending::PeerClose, Ending::LayerFreed),
                         [](const ::testing::TestParamInfo<Ending> &info) {
                             switch (info.param) {
                             case Ending::OwnClose: return "OwnClose";
                             case Ending::PeerClose: return "PeerClose";
                             case Ending::LayerFreed: return "LayerFreed";
                             }
                             return "Unknown";
                         });

// A reply the caller reads itself but cannot decode ends the session as the
// library thread would: abnormally, with the caller woken by the close.
TEST_F(ClientWaitingCaller, UnusableReplyReadByTheCallerClosesTheSession) {
    LogCapture log;
    RVXCli *victim = openClient(0);
    RVXCli *bystander = openClient(0);
    EXPECT_EQ(packet(victim, "BADREPLY", "", nullptr, 30000), RVX_ERR_NOCONN);
    ASSERT_TRUE(waitFor([&] { return !ClientEvents::get().closesOf(victim).empty(); }));
    EXPECT_EQ(ClientEvents::get().closesOf(victim)[0].abnormal, 1);
    EXPECT_TRUE(LogCapture::contains("неизвестного типа"));
    std::string data;
    EXPECT_EQ(packet(bystander, "ECHO", "fine", &data), 0);
    EXPECT_EQ(data, "fine");
}

}  // namespace
