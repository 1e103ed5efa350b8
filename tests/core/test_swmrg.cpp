// NonRecursiveRWLock: who enters when, with real threads; the invariant
// checks that end the process; readers and writers hammering one lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/Swmrg.h"

namespace {

using namespace std::chrono_literals;
using Counts = NonRecursiveRWLock::Counts;

// Polls `pred` once a millisecond and returns false once `limit` has passed, so an ASSERT_TRUE
// around it fails instead of hanging when the lock never reaches the awaited state.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Compares a single counts() snapshot field by field. The tests use it to observe threads that are
// blocked inside the lock and so cannot report anything themselves.
bool countsAre(const NonRecursiveRWLock &lock, Counts want)
{
    const Counts c = lock.counts();
    return c.readers == want.readers && c.waitToRead == want.waitToRead && c.writers == want.writers;
}

// A thread that takes the lock in one role, holds it until told to let go,
// and releases it itself (the lock must be released by its holder's thread).
class Holder {
public:
    // Chooses which acquire and release pair the holder thread calls.
    enum Role { Reader, Writer };

    // The thread starts while the object is still being built. That works because m_release and
    // m_inside are declared before m_thread, so they are initialized before the lambda first runs.
    Holder(NonRecursiveRWLock &lock, Role role)
        : m_thread([this, &lock, role, release = m_release.get_future()] {
              // Blocks in the holder's own thread, so the test thread can watch the counts change
              // while this thread waits.
              role == Reader ? lock.WaitToRead() : lock.WaitToWrite();
              // Set only after the acquire returns, so inside() means the thread has entered, not
              // merely that it is waiting.
              m_inside = true;
              // Bounded, so a failing test still ends its threads.
              release.wait_for(10s);
              // Cleared before the release, so by the time another holder can enter, this one no
              // longer reports being inside.
              m_inside = false;
              role == Reader ? lock.DoneReader() : lock.DoneWriter();
          })
    {
    }
    // Releases first so the thread's wait ends at once rather than after the 10 s bound. Holders
    // are destroyed in reverse order of declaration.
    ~Holder()
    {
        release();
        m_thread.join();
    }
    bool inside() const { return m_inside; }
    // Guarded because a second set_value on a std::promise throws. Both explicit calls and the
    // destructor go through here.
    void release()
    {
        if (!m_released) {
            m_released = true;
            m_release.set_value();
        }
    }

private:
    std::promise<void> m_release;
    bool m_released = false;
    std::atomic<bool> m_inside{false};
    std::thread m_thread;
};

// Long enough for a thread that could enter to have entered.
void settle()
{
    // A negative check ("still not inside") has no event to wait for, so it can only wait a fixed
    // time before asserting.
    std::this_thread::sleep_for(50ms);
}

TEST(NonRecursiveRWLock, UncontendedReadThenWriteLeavesStatusEmpty)
{
    NonRecursiveRWLock lock;
    lock.WaitToRead();
    lock.WaitToRead();
    EXPECT_TRUE(countsAre(lock, {2, 0, 0}));
    lock.DoneReader();
    lock.DoneReader();
    lock.WaitToWrite();
    EXPECT_TRUE(countsAre(lock, {0, 0, 1}));
    lock.DoneWriter();
    EXPECT_TRUE(countsAre(lock, {0, 0, 0}));
}

// Two readers hold the lock and a writer queues behind them. A later reader must then wait too,
// even though only readers are inside.
TEST(NonRecursiveRWLock, ReaderArrivingBehindWaitingWriterWaitsForIt)
{
    NonRecursiveRWLock lock;
    Holder r1(lock, Holder::Reader), r2(lock, Holder::Reader);
    ASSERT_TRUE(waitUntil([&] { return r1.inside() && r2.inside(); }));

    Holder w(lock, Holder::Writer);
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {2, 0, 1}); }));

    // r3 is counted as waiting to read instead of joining r1 and r2, because a writer is already
    // waiting.
    Holder r3(lock, Holder::Reader);
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {2, 1, 1}); }));
    settle();
    EXPECT_FALSE(r3.inside());
    EXPECT_FALSE(w.inside());

    // One reader leaving is not enough; the writer needs every reader gone.
    r1.release();
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {1, 1, 1}); }));
    settle();
    EXPECT_FALSE(w.inside());

    r2.release();
    // The last reader leaving admits the writer, while r3 stays queued (waitToRead is still 1).
    ASSERT_TRUE(waitUntil([&] { return w.inside(); }));
    EXPECT_TRUE(countsAre(lock, {0, 1, 1}));
    EXPECT_FALSE(r3.inside());

    w.release();
    // The writer leaving lets the queued reader in and clears the writer count.
    ASSERT_TRUE(waitUntil([&] { return r3.inside(); }));
    EXPECT_TRUE(countsAre(lock, {1, 0, 0}));
}

// w2 queues after r1 and r2. When w1 leaves, both waiting readers enter together and w2 waits
// until both have left.
TEST(NonRecursiveRWLock, LeavingWriterAdmitsWaitingReadersBeforeNextWriter)
{
    NonRecursiveRWLock lock;
    Holder w1(lock, Holder::Writer);
    ASSERT_TRUE(waitUntil([&] { return w1.inside(); }));

    Holder r1(lock, Holder::Reader), r2(lock, Holder::Reader);
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {0, 2, 1}); }));
    Holder w2(lock, Holder::Writer);
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {0, 2, 2}); }));

    w1.release();
    ASSERT_TRUE(waitUntil([&] { return r1.inside() && r2.inside(); }));
    EXPECT_TRUE(countsAre(lock, {2, 0, 1}));
    settle();
    EXPECT_FALSE(w2.inside());

    r1.release();
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {1, 0, 1}); }));
    settle();
    EXPECT_FALSE(w2.inside());

    r2.release();
    ASSERT_TRUE(waitUntil([&] { return w2.inside(); }));
    EXPECT_TRUE(countsAre(lock, {0, 0, 1}));
}

// A second writer waits for the first and is still counted, so writers reads 2 until the first
// leaves.
TEST(NonRecursiveRWLock, WritersTakeTurns)
{
    NonRecursiveRWLock lock;
    Holder w1(lock, Holder::Writer);
    ASSERT_TRUE(waitUntil([&] { return w1.inside(); }));
    Holder w2(lock, Holder::Writer);
    ASSERT_TRUE(waitUntil([&] { return countsAre(lock, {0, 0, 2}); }));
    settle();
    EXPECT_FALSE(w2.inside());
    w1.release();
    ASSERT_TRUE(waitUntil([&] { return w2.inside(); }));
    EXPECT_TRUE(countsAre(lock, {0, 0, 1}));
}

// Writers change the two halves of a pair one after the other; readers keep
// reading while the writers work and check that no writer is inside with
// them and that the halves agree. The pair is plain data, so
// ThreadSanitizer also reports any access the lock fails to order.
TEST(NonRecursiveRWLock, ReadersAndWritersNeverOverlap)
{
    NonRecursiveRWLock lock;
    // Plain, non-atomic data that only the lock orders.
    long first = 0, second = 0;
    std::atomic<int> readersInside{0}, writersInside{0};
    std::atomic<int> faults{0};
    std::atomic<int> writersLeft{0};
    constexpr int kReaders = 4, kWriters = 3, kRounds = 300;
    const auto deadline = std::chrono::steady_clock::now() + 20s;

    std::vector<std::thread> threads;
    writersLeft = kWriters;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kRounds; ++n) {
                WriteLocker hold(lock);
                // Post-increment yields the count from before this writer entered, so a nonzero
                // value means another writer was already inside.
                if (writersInside++ != 0 || readersInside != 0)
                    ++faults;
                ++first;
                // Yielding between the two halves widens the window in which an unordered reader
                // would see `first` and `second` differ.
                std::this_thread::yield();
                ++second;
                --writersInside;
            }
            // Lets the readers stop once every writer has finished its rounds.
            --writersLeft;
        });
    }
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&] {
            // Bounded, so a lock that starves its writers still ends the test.
            while (writersLeft > 0 && std::chrono::steady_clock::now() < deadline) {
                ReadLocker hold(lock);
                ++readersInside;
                const long a = first;
                std::this_thread::yield();
                // A writer that ran between reading `first` and this comparison would make `a`
                // differ from `second`.
                if (writersInside != 0 || a != second)
                    ++faults;
                --readersInside;
            }
        });
    }
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(faults.load(), 0);
    // Every writer increments `first` once per round: 3 × 300 = 900.
    EXPECT_EQ(first, long(kWriters) * kRounds);
    EXPECT_EQ(second, first);
    // Each locker's destructor released its hold, so nothing is left counted.
    EXPECT_TRUE(countsAre(lock, {0, 0, 0}));
}

struct BrokenUse {
    const char *name;
    std::function<void(NonRecursiveRWLock &)> misuse;
    // Matched by EXPECT_DEATH against the dying process's error output.
    const char *assertion;   // regular expression of the assertion text
};

class NonRecursiveRWLockDeath : public ::testing::TestWithParam<BrokenUse> {};

TEST_P(NonRecursiveRWLockDeath, EndsProcessNamingTheInvariant)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary rather
    // than in a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NonRecursiveRWLock lock;
    EXPECT_DEATH(GetParam().misuse(lock), GetParam().assertion);
}

INSTANTIATE_TEST_SUITE_P(
    Invariants, NonRecursiveRWLockDeath,
    ::testing::Values(
        BrokenUse{"DoneReaderWithoutReader", [](NonRecursiveRWLock &l) { l.DoneReader(); },
                  "oldStatus\\.readers > 0"},
        BrokenUse{"DoneWriterWhileReaderHolds",
                  [](NonRecursiveRWLock &l) {
                      // The caller holds a read lock and then releases as a writer.
                      l.WaitToRead();
                      l.DoneWriter();
                  },
                  "oldStatus\\.readers == 0"},
        BrokenUse{"DoneWriterWithoutWriter", [](NonRecursiveRWLock &l) { l.DoneWriter(); },
                  "T\\(\\*this\\) >= v"},
        BrokenUse{"ReaderBeyondMaximum",
                  [](NonRecursiveRWLock &l) {
                      // The loop runs kCounterMax + 1 times, and none of these calls waits. The
                      // last call pushes the reader count past its maximum.
                      for (unsigned i = 0; i <= NonRecursiveRWLock::kCounterMax; ++i)
                          l.WaitToRead();
                  },
                  "T\\(\\*this\\) \\+ v <= Maximum"}),
    [](const ::testing::TestParamInfo<BrokenUse> &info) { return std::string(info.param.name); });

}  // namespace
