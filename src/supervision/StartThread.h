#ifndef SUPERVISION_STARTTHREAD_H
#define SUPERVISION_STARTTHREAD_H

// One start thread (of the servers or of the programs): a body that walks
// the list once a second, ended on request within about a second.

#include <condition_variable>
#include <mutex>
#include <thread>

class StartThread {
public:
    using Body = void (*)();
    // `failureText` is logged when no thread could be made.
    StartThread(Body body, const char *failureText) : m_body(body), m_failureText(failureText) {}
    StartThread(const StartThread &) = delete;
    StartThread &operator=(const StartThread &) = delete;

    // Writes `announcement` and launches the body with its first pass.
    void start(const char *announcement);
    // Ends a thread that still runs and starts the body on a new one.
    // `initialPass` says whether the body does its first pass (a fresh
    // start) or skips it (a resume after a pause).
    void launch(bool initialPass);
    // Ends the thread, if any: it looks at the request every 100 ms and
    // between children. True when one was running.
    bool stop();

    // For the body: whether this run does the first pass, whether it must
    // end now, and one tick of sleep (false when it must end).
    bool initialPass();
    bool shouldEnd();
    bool sleepTick();

    static constexpr int kTickMs = 1000;
    static constexpr int kStopSliceMs = 100;

private:
    const Body m_body;
    const char *const m_failureText;
    std::mutex m_launchMutex;          // one launch at a time, so no thread is overwritten
    std::mutex m_mutex;                // guards m_thread, m_stop, m_initialPass
    std::condition_variable m_wake;    // stop was asked
    std::thread m_thread;
    bool m_stop = false;
    bool m_initialPass = true;
};

#endif
