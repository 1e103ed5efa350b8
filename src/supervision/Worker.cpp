#include "supervision/Worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

Worker::Worker() = default;

Worker::~Worker()
{
    if (m_thread.joinable()) {
        fprintf(stderr, "Worker destroyed with a running thread\n");
        std::abort();
    }
}

void Worker::start(Function fn, void *arg, int intervalMs)
{
    if (m_thread.joinable()) {
        fprintf(stderr, "Worker started twice\n");
        std::abort();
    }
    m_stop = std::promise<void>();
    m_stopFuture = m_stop.get_future().share();
    m_thread = std::thread(&Worker::body, arg, fn, intervalMs, m_stopFuture);
}

bool Worker::stop()
{
    try {
        m_stop.set_value();
        return true;
    } catch (const std::future_error &) {
        return false;
    }
}

void Worker::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void Worker::body(void *arg, Function fn, int intervalMs, std::shared_future<void> stopSignal)
{
    using std::chrono::milliseconds;
    for (;;) {
        if (stopSignal.wait_for(milliseconds(1)) == std::future_status::ready)
            return;
        if (fn(arg) == 0)
            return;
        // The pause also watches the stop signal, so a stop never waits a
        // whole interval.
        if (intervalMs >= 1 &&
            stopSignal.wait_for(milliseconds(intervalMs)) == std::future_status::ready)
            return;
    }
}
