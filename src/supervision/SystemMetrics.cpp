#include "supervision/SystemMetrics.h"

#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/sysinfo.h>
#include <sys/times.h>
#include <thread>

#include "core/ServiceGlobals.h"
#include "supervision/SysCalls.h"
#include "supervision/ThreadRegistry.h"

std::atomic<int64_t> lCPU{0};
std::atomic<int32_t> dPhisMem{0};
std::atomic<int32_t> dAvalMem{0};
std::atomic<int32_t> g_aIsDisconnectByAllMonitors{0};

namespace server {

namespace {

// Counters of the "cpu" line at the last sample; only the metrics thread
// samples, the lock keeps a second sampler (tests) sound.
std::mutex g_statMutex;
uint64_t lastTotalUser = 0;
uint64_t lastTotalUserLow = 0;
uint64_t lastTotalSys = 0;
uint64_t lastTotalIdle = 0;
clock_t lastCPU = 0;
clock_t lastSysCPU = 0;
clock_t lastUserCPU = 0;
std::atomic<int> numProcessors{0};

constexpr size_t kProcReadLimit = 1 << 20;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

bool readCpuLine(uint64_t *user, uint64_t *nice, uint64_t *sys, uint64_t *idle)
{
    std::string text;
    if (!Sys().readFile(System::kProcStat, &text, kProcReadLimit))
        return false;
    return sscanf(text.c_str(), "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, user, nice,
                  sys, idle) == 4;
}

double memoryMiB(bool used)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    uint64_t bytes = static_cast<uint64_t>(used ? info.totalram - info.freeram : info.totalram) *
                     info.mem_unit;
    return static_cast<double>(bytes >> 10) * (1.0 / 1024);
}

}  // namespace

System::System()
{
    _initCpuStat();
    _initCpuInfo();
}

void System::_initCpuStat()
{
    std::lock_guard<std::mutex> lock(g_statMutex);
    if (!readCpuLine(&lastTotalUser, &lastTotalUserLow, &lastTotalSys, &lastTotalIdle))
        lastTotalUser = lastTotalUserLow = lastTotalSys = lastTotalIdle = 0;
}

void System::_initCpuInfo()
{
    struct tms t;
    {
        std::lock_guard<std::mutex> lock(g_statMutex);
        lastCPU = times(&t);
        lastSysCPU = t.tms_stime;
        lastUserCPU = t.tms_utime;
    }
    std::string text;
    int count = 0;
    if (Sys().readFile(kProcCpuInfo, &text, kProcReadLimit)) {
        size_t pos = 0;
        while (pos < text.size()) {
            if (text.compare(pos, 9, "processor") == 0)
                ++count;
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
    }
    numProcessors = count;
}

int System::processors() { return numProcessors.load(); }

double System::totalPhisicalMemory() { return memoryMiB(false); }

double System::currentlyUsedPhisicalMemory() { return memoryMiB(true); }

double System::cpuCurrentlyUsed()
{
    uint64_t user, nice, sys, idle;
    if (!readCpuLine(&user, &nice, &sys, &idle))
        return -1;
    std::lock_guard<std::mutex> lock(g_statMutex);
    double percent;
    if (user < lastTotalUser || nice < lastTotalUserLow || sys < lastTotalSys ||
        idle < lastTotalIdle) {
        percent = -1.0;
    } else {
        double busy = static_cast<double>((user - lastTotalUser) + (nice - lastTotalUserLow) +
                                          (sys - lastTotalSys));
        double total = busy + static_cast<double>(idle - lastTotalIdle);
        percent = total > 0 ? busy / total * 100 : 0;
    }
    lastTotalUser = user;
    lastTotalUserLow = nice;
    lastTotalSys = sys;
    lastTotalIdle = idle;
    return percent;
}

}  // namespace server

void TickDisconnectTimer()
{
    if (g_aIsDisconnectByAllMonitors.load() > 0) {
        if (g_aIsDisconnectByAllMonitors.fetch_sub(1000) - 1000 < 0)
            g_aIsDisconnectByAllMonitors.store(0, std::memory_order_seq_cst);
    }
}

namespace {
std::mutex g_cpuWakeMutex;
std::condition_variable g_cpuWake;   // WakeCpuThread: the stop flag may have been set
}  // namespace

void WakeCpuThread()
{
    { std::lock_guard<std::mutex> lock(g_cpuWakeMutex); }
    g_cpuWake.notify_all();
}

void CpuThreadLoop(const std::atomic<bool> &stop)
{
    // One wake a second; whoever sets the stop flag calls WakeCpuThread.
    constexpr int kPeriodMs = 1000;
    static server::System sys;
    while (!stop.load()) {
        double total = sys.totalPhisicalMemory();
        double used = sys.currentlyUsedPhisicalMemory();
        double cpu = sys.cpuCurrentlyUsed();
        lCPU = static_cast<int64_t>(cpu);
        dAvalMem = static_cast<int32_t>(used);
        dPhisMem = static_cast<int32_t>(total);
        {
            std::unique_lock<std::mutex> lock(g_cpuWakeMutex);
            g_cpuWake.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [&]() { return stop.load(); });
        }
        if (stop.load())
            break;
        TickDisconnectTimer();
    }
}

void CpuThread() { CpuThreadLoop(g_aIsStoping); }

bool StartCpuThread() { return ThreadRegistry::instance().start(&lCPU, []() { CpuThread(); }); }

bool JoinCpuThread(int timeoutMs) { return ThreadRegistry::instance().join(&lCPU, timeoutMs); }
