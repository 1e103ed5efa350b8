#include "Log.h"

#include "Limits.h"
#include "TrkRvx.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace trkrvx {
namespace {
std::atomic<RVLogMessageProc> g_logProc{nullptr};
}

void logLine(int level, const char *format, ...) {
    RVLogMessageProc proc = g_logProc.load();
    if (!proc)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    proc(level, kLogSource, text);
}

}  // namespace trkrvx

extern "C" void LogMessageSet(RVLogMessageProc proc, void *) { trkrvx::g_logProc.store(proc); }
