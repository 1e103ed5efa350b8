// Minimal start-up of the socket layer; the full layer replaces this file.
#include "TrkRvx.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> g_state{0};   // 0 not initialised, 1 active
std::atomic<RVLogMessageProc> g_log{nullptr};
}  // namespace

extern "C" {
void LogMessageSet(RVLogMessageProc proc, void *) { g_log = proc; }
int RVSockInit(int) { g_state = 1; return RVX_OK; }
int RVSockIsActive(void) { return g_state ? 1 : RVX_ERR_INACTIVE; }
int RVSockFree(void) { g_state = 0; return RVX_OK; }
int RVXInit(void) { return RVX_OK; }
void RVMemFree(void *p) { free(p); }
}
