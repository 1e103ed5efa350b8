#include "supervision/StartThread.h"

#include <chrono>
#include <exception>

#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"

void StartThread::start(const char *announcement)
{
    CLogDebug() << announcement;
    launch(true);
}

void StartThread::launch(bool initialPass)
{
    std::lock_guard<std::mutex> launching(m_launchMutex);
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_initialPass = initialPass;
    try {
        m_thread = std::thread(m_body);
    } catch (const std::exception &) {
        CLogDebug() << m_failureText;
    }
}

bool StartThread::stop()
{
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        old = std::move(m_thread);
    }
    m_wake.notify_all();
    if (!old.joinable())
        return false;
    old.join();
    return true;
}

bool StartThread::initialPass()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialPass;
}

bool StartThread::shouldEnd()
{
    if (g_aIsStoping.load())
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

bool StartThread::sleepTick()
{
    // Woken by stop(); the service's stop flag is seen at the tick's end at
    // the latest, and the shutdown ends this thread through stop() anyway.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    m_wake.wait_until(lock, until, [&]() { return m_stop || g_aIsStoping.load(); });
    return !m_stop && !g_aIsStoping.load();
}
