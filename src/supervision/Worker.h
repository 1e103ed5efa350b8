#ifndef SUPERVISION_WORKER_H
#define SUPERVISION_WORKER_H

// Runs one function over and over on a thread of its own, with a fixed pause
// between calls, until the function returns 0 or the owner asks it to stop.
//
//   Worker w;
//   w.start(step, arg, 500);   // step(arg) every 500 ms
//   w.stop();                  // or step returns 0
//   w.wait();                  // must be joined before destruction or restart

#include <future>
#include <thread>

class Worker {
public:
    using Function = int (*)(void *);

    Worker();
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Starts the thread with a fresh stop signal. Starting a worker whose
    // thread was not joined yet is a usage error that ends the process.
    void start(Function fn, void *arg, int intervalMs);
    // Fulfils the stop signal. False when it was already fulfilled since the
    // last start (a usage error, harmless here).
    bool stop();
    // Joins the thread if it is joinable; returns at once otherwise. Must not
    // be called from the worker's own thread.
    void wait();
    bool running() const { return m_thread.joinable(); }

private:
    static void body(void *arg, Function fn, int intervalMs, std::shared_future<void> stopSignal);

    std::thread m_thread;
    std::promise<void> m_stop;
    std::shared_future<void> m_stopFuture;
};

#endif
