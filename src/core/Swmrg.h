#ifndef CORE_SWMRG_H
#define CORE_SWMRG_H

// NonRecursiveRWLock: many readers or one writer, for the client link of each
// server descriptor. The whole state is one 32-bit word changed by atomic
// read-modify-write operations only, so the uncontended paths cost one atomic
// operation; contended threads park in two light-weight semaphores. When a
// writer leaves, the readers that queued behind it enter as one batch before
// any further writer. Not recursive: a holder must not take it again.
//
// Broken invariants (a release without a hold, more than 1023 threads in one
// role) are programming errors and end the process with an assertion.

#include <atomic>
#include <cstdint>
#include <semaphore.h>

namespace swmrg {

// Ends the process: the lock's invariants are broken.
[[noreturn]] void AssertFailed(const char *text, const char *file, int line);

// Counting semaphore that spins briefly before it blocks in the kernel.
// `m_count` negative = that many threads blocked in `m_sem`.
class LightweightSemaphore {
public:
    LightweightSemaphore();
    ~LightweightSemaphore();
    LightweightSemaphore(const LightweightSemaphore &) = delete;
    LightweightSemaphore &operator=(const LightweightSemaphore &) = delete;

    void wait();
    void signal(int n = 1);

    static constexpr int kSpinCount = 10000;

private:
    bool tryWait();
    void waitWithSpinning();

    std::atomic<int32_t> m_count{0};
    sem_t m_sem;
};

}  // namespace swmrg

class NonRecursiveRWLock {
public:
    NonRecursiveRWLock() = default;
    ~NonRecursiveRWLock() = default;   // the semaphores destroy their POSIX semaphores
    NonRecursiveRWLock(const NonRecursiveRWLock &) = delete;
    NonRecursiveRWLock &operator=(const NonRecursiveRWLock &) = delete;

    void WaitToRead();
    void DoneReader();
    void WaitToWrite();
    void DoneWriter();

    // The three counters of the status word at one instant (for tests and
    // diagnostics; the value may be stale as soon as it is returned).
    struct Counts {
        unsigned readers;
        unsigned waitToRead;
        unsigned writers;
    };
    Counts counts() const;

    static constexpr unsigned kCounterMax = 1023;   // 10 bits per counter

private:
    std::atomic<uint32_t> m_status{0};   // readers | waitToRead << 10 | writers << 20
    swmrg::LightweightSemaphore m_readSem;
    swmrg::LightweightSemaphore m_writeSem;
};

// Holds a NonRecursiveRWLock for reading for the life of the object.
class ReadLocker {
public:
    explicit ReadLocker(NonRecursiveRWLock &lock) : m_lock(lock) { m_lock.WaitToRead(); }
    ~ReadLocker() { m_lock.DoneReader(); }
    ReadLocker(const ReadLocker &) = delete;
    ReadLocker &operator=(const ReadLocker &) = delete;

private:
    NonRecursiveRWLock &m_lock;
};

// Holds a NonRecursiveRWLock for writing for the life of the object.
class WriteLocker {
public:
    explicit WriteLocker(NonRecursiveRWLock &lock) : m_lock(lock) { m_lock.WaitToWrite(); }
    ~WriteLocker() { m_lock.DoneWriter(); }
    WriteLocker(const WriteLocker &) = delete;
    WriteLocker &operator=(const WriteLocker &) = delete;

private:
    NonRecursiveRWLock &m_lock;
};

#endif
