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
    std::unique_lock<std::mutex> lock(m_mutex);
    for (int slept = 0; slept < kTickMs; slept += kStopSliceMs) {
        if (m_stop || g_aIsStoping.load())
            return false;
        m_wake.wait_for(lock, std::chrono::milliseconds(kStopSliceMs));
    }
    return !m_stop && !g_aIsStoping.load();
}
