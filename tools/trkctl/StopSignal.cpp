/*
 * Lets SIGINT and SIGTERM set a flag instead of ending the process. Loops poll StopSignalled, and
 * the flag is never cleared once set.
 */
#include "StopSignal.h"

#include <csignal>

namespace trkctl {
namespace {

volatile std::sig_atomic_t g_stopSignalled = 0;

void OnStopSignal(int)
{
    g_stopSignalled = 1;
}

}  // namespace

void CatchStopSignals()
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

bool StopSignalled()
{
    return g_stopSignalled != 0;
}

}  // namespace trkctl
