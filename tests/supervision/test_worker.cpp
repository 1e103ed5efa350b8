// Worker: calls until the function returns 0 or the owner stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "supervision/Worker.h"

namespace {

struct Counter {
    std::atomic<int> calls{0};
    int stopAfter = -1;   // return 0 on this call
    Worker *self = nullptr;
    bool stopSelf = false;
};

int countCall(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    int n = ++c->calls;
    if (c->stopAfter > 0 && n >= c->stopAfter) {
        if (c->stopSelf)
            c->self->stop();
        return 0;
    }
    return 1;
}

TEST(Worker, FunctionReturningZeroRunsExactlyOnce)
{
    Worker w;
    Counter c;
    c.stopAfter = 1;
    w.start(countCall, &c, 10);
    w.wait();
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_FALSE(w.running());
}

TEST(Worker, StopFromInsideEndsTheLoop)
{
    Worker w;
    Counter c;
    c.stopAfter = 3;
    c.self = &w;
    c.stopSelf = true;
    w.start(countCall, &c, 1);
    w.wait();
    EXPECT_EQ(c.calls.load(), 3);
    EXPECT_FALSE(w.stop()) << "the signal was already fulfilled from inside";
}

TEST(Worker, IntervalPacesTheCallsAndStopEndsAPause)
{
    Worker w;
    Counter c;
    w.start(countCall, &c, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.stop());
    w.wait();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(c.calls.load(), 2);
    EXPECT_LE(c.calls.load(), 4);
    EXPECT_LT(waited, std::chrono::milliseconds(150)) << "a stop must not wait out the pause";
}

TEST(Worker, ZeroIntervalCallsBackToBackAndCanBeRestarted)
{
    Worker w;
    Counter c;
    w.start(countCall, &c, 0);
    // Only the 1 ms look at the stop signal lies between calls: 50 calls take
    // well under a second even on a loaded machine, while any real pause
    // between them (200 ms or more) would need 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.calls.load() < 50 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w.stop();
    w.wait();
    const int first = c.calls.load();
    EXPECT_GE(first, 50) << "calls with a zero interval must follow each other at once";

    c.stopAfter = first + 1;
    w.start(countCall, &c, 0);
    w.wait();
    EXPECT_EQ(c.calls.load(), first + 1);
}

}  // namespace
