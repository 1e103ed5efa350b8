#include "core/Swmrg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#define SWMRG_CHECK(cond, text)                                   \
    do {                                                          \
        if (!(cond))                                              \
            swmrg::AssertFailed(text, __FILE__, __LINE__);        \
    } while (0)

namespace swmrg {

void AssertFailed(const char *text, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: NonRecursiveRWLock: Assertion `%s' failed.\n", file, line, text);
    std::fflush(stderr);
    std::abort();
}

LightweightSemaphore::LightweightSemaphore()
{
    SWMRG_CHECK(sem_init(&m_sem, 0, 0) == 0, "sem_init(&m_sem, 0, 0) == 0");
}

LightweightSemaphore::~LightweightSemaphore()
{
    sem_destroy(&m_sem);
}

bool LightweightSemaphore::tryWait()
{
    int32_t old = m_count.load();
    return old > 0 && m_count.compare_exchange_strong(old, old - 1);
}

void LightweightSemaphore::waitWithSpinning()
{
    // A short spin catches the common case of a holder that leaves within a
    // few hundred nanoseconds, without a trip into the kernel.
    for (int spin = 0; spin < kSpinCount; ++spin) {
        int32_t old = m_count.load();
        if (old > 0 && m_count.compare_exchange_strong(old, old - 1))
            return;
    }
    const int32_t old = m_count.fetch_sub(1);
    if (old > 0)
        return;
    int rc;
    while ((rc = sem_wait(&m_sem)) != 0 && errno == EINTR) {
    }
    SWMRG_CHECK(rc == 0, "sem_wait(&m_sem) == 0");
}

void LightweightSemaphore::wait()
{
    if (!tryWait())
        waitWithSpinning();
}

void LightweightSemaphore::signal(int n)
{
    const int32_t old = m_count.fetch_add(n);
    // Only the threads already parked in the kernel need a post; the others
    // see the raised count on their own.
    int toRelease = -old < n ? -old : n;
    for (; toRelease > 0; --toRelease)
        sem_post(&m_sem);
}

}  // namespace swmrg

namespace {

// The three 10-bit counters of the status word.
enum Field : unsigned { kReaders = 0, kWaitToRead = 10, kWriters = 20 };
constexpr uint32_t kMax = NonRecursiveRWLock::kCounterMax;

uint32_t get(uint32_t word, Field f)
{
    return (word >> f) & kMax;
}

uint32_t add(uint32_t word, Field f, uint32_t v)
{
    SWMRG_CHECK(get(word, f) + v <= kMax, "T(*this) + v <= Maximum");
    return word + (v << f);
}

uint32_t sub(uint32_t word, Field f, uint32_t v)
{
    SWMRG_CHECK(get(word, f) >= v, "T(*this) >= v");
    return word - (v << f);
}

uint32_t set(uint32_t word, Field f, uint32_t v)
{
    return (word & ~(kMax << f)) | ((v & kMax) << f);
}

}  // namespace

void NonRecursiveRWLock::WaitToRead()
{
    uint32_t oldStatus = m_status.load();
    uint32_t newStatus;
    do {
        // Behind a holding or waiting writer a reader queues; otherwise it enters.
        if (get(oldStatus, kWriters) > 0)
            newStatus = add(oldStatus, kWaitToRead, 1);
        else
            newStatus = add(oldStatus, kReaders, 1);
    } while (!m_status.compare_exchange_weak(oldStatus, newStatus));

    if (get(oldStatus, kWriters) > 0)
        m_readSem.wait();
}

void NonRecursiveRWLock::DoneReader()
{
    const uint32_t oldStatus = m_status.fetch_sub(1u << kReaders);
    SWMRG_CHECK(get(oldStatus, kReaders) > 0, "oldStatus.readers > 0");
    // The last reader out hands the lock to the first waiting writer.
    if (get(oldStatus, kReaders) == 1 && get(oldStatus, kWriters) > 0)
        m_writeSem.signal();
}

void NonRecursiveRWLock::WaitToWrite()
{
    const uint32_t oldStatus = m_status.fetch_add(1u << kWriters);
    SWMRG_CHECK(get(oldStatus, kWriters) + 1 <= kMax,
                "oldStatus.writers + 1 <= Status().writers.maximum()");
    if (get(oldStatus, kReaders) > 0 || get(oldStatus, kWriters) > 0)
        m_writeSem.wait();
}

void NonRecursiveRWLock::DoneWriter()
{
    uint32_t oldStatus = m_status.load();
    uint32_t newStatus;
    uint32_t waitToRead;
    do {
        SWMRG_CHECK(get(oldStatus, kReaders) == 0, "oldStatus.readers == 0");
        newStatus = sub(oldStatus, kWriters, 1);
        waitToRead = get(oldStatus, kWaitToRead);
        if (waitToRead > 0) {
            // The queued readers become holders in one step.
            newStatus = set(newStatus, kWaitToRead, 0);
            newStatus = set(newStatus, kReaders, waitToRead);
        }
    } while (!m_status.compare_exchange_weak(oldStatus, newStatus));

    if (waitToRead > 0)
        m_readSem.signal(static_cast<int>(waitToRead));
    else if (get(oldStatus, kWriters) > 1)
        m_writeSem.signal();
}

NonRecursiveRWLock::Counts NonRecursiveRWLock::counts() const
{
    const uint32_t s = m_status.load();
    return {get(s, kReaders), get(s, kWaitToRead), get(s, kWriters)};
}

#undef SWMRG_CHECK
