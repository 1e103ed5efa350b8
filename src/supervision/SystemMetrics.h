#ifndef SUPERVISION_SYSTEMMETRICS_H
#define SUPERVISION_SYSTEMMETRICS_H

// Once a second the metrics thread samples CPU load and physical memory into
// three globals for the status report, and counts down the shared timer
// g_aIsDisconnectByAllMonitors.

#include <atomic>
#include <cstdint>

// CPU load in percent, -1 after the counters went backwards.
extern std::atomic<int64_t> lCPU;
// Total physical memory in MiB.
extern std::atomic<int32_t> dPhisMem;
// Physical memory in use in MiB.
extern std::atomic<int32_t> dAvalMem;
// Milliseconds left of the "disconnected by all monitors" timer; <= 0: idle.
extern std::atomic<int32_t> g_aIsDisconnectByAllMonitors;

namespace server {

// Samples of this computer from sysinfo, /proc/stat, /proc/cpuinfo and times.
class System {
public:
    System();
    double totalPhisicalMemory();
    double currentlyUsedPhisicalMemory();
    // Percent of the time since the last sample that the CPUs were busy, or
    // -1 when a counter went backwards.
    double cpuCurrentlyUsed();
    static int processors();

    static constexpr const char *kProcStat = "/proc/stat";
    static constexpr const char *kProcCpuInfo = "/proc/cpuinfo";

private:
    static void _initCpuStat();
    static void _initCpuInfo();
};

}  // namespace server

// One step of the disconnect timer: 1000 ms less, never below 0.
void TickDisconnectTimer();
// The metrics thread body; returns within about 0.1 s of g_aIsStoping.
void CpuThread();
// The same loop, ended by `stop` (tests use their own flag).
void CpuThreadLoop(const std::atomic<bool> &stop);
// Wakes the metrics thread to look at its stop flag; call it after setting it.
void WakeCpuThread();
// Starts CpuThread on a joinable thread kept by the thread registry; false
// when no thread could be made.
bool StartCpuThread();
// Joins the metrics thread once g_aIsStoping is set; false after `timeoutMs`.
bool JoinCpuThread(int timeoutMs);

#endif
