#include "RVXServer/AnonymousLogGate.h"

#include <chrono>
#include <mutex>

#include "core/LogDebug.h"

namespace {

std::mutex g_GateMutex;   // guards the three below
std::chrono::steady_clock::time_point g_tWindow;
int g_InWindow = 0;
long g_LeftOut = 0;

// Ends the window when a second has passed; returns the count to report.
long rollWindowLocked(std::chrono::steady_clock::time_point now)
{
    if (now - g_tWindow < std::chrono::seconds(1))
        return 0;
    g_tWindow = now;
    g_InWindow = 0;
    const long leftOut = g_LeftOut;
    g_LeftOut = 0;
    return leftOut;
}

void reportLeftOut(long leftOut)
{
    if (leftOut > 0)
        CLogDebug() << "Строк журнала о сессиях без входа пропущено:" << static_cast<qlonglong>(leftOut);
}

}  // namespace

bool AnonymousLogAdmit()
{
    long leftOut;
    bool admit = false;
    {
        std::lock_guard<std::mutex> lock(g_GateMutex);
        leftOut = rollWindowLocked(std::chrono::steady_clock::now());
        if (g_InWindow < rvx::kAnonymousLogLinesPerSecond) {
            ++g_InWindow;
            admit = true;
        } else {
            ++g_LeftOut;
        }
    }
    reportLeftOut(leftOut);
    return admit;
}

void AnonymousLogFlush()
{
    long leftOut;
    {
        std::lock_guard<std::mutex> lock(g_GateMutex);
        leftOut = rollWindowLocked(std::chrono::steady_clock::now());
    }
    reportLeftOut(leftOut);
}
