// Holds every thread of this process on the CPU the constructing thread runs
// on, for as long as it lives. On this 2-CPU virtual machine a run whose two
// sides of a round trip sit on different CPUs pays a wake of an idle virtual
// CPU per hop (tens of microseconds), which settles per run and makes the
// figures bimodal; on one CPU every wake is a plain switch. Work that would
// run on the other CPU in parallel is serialised, so a figure taken here
// never flatters the code measured.
#ifndef BENCH_SUPPORT_ONECPU_H
#define BENCH_SUPPORT_ONECPU_H

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <vector>

namespace trkbench {

class OneCpu {
public:
    OneCpu()
    {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        const int cpu = sched_getcpu();
        if (cpu < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ok_ = Apply(one);
    }
    ~OneCpu()
    {
        if (ok_)
            Apply(saved_);
    }
    OneCpu(const OneCpu &) = delete;
    OneCpu &operator=(const OneCpu &) = delete;
    bool ok() const { return ok_; }

private:
    static bool Apply(const cpu_set_t &set)
    {
        DIR *dir = opendir("/proc/self/task");
        if (!dir)
            return false;
        bool all = true;
        while (const dirent *entry = readdir(dir)) {
            const pid_t tid = pid_t(std::atoi(entry->d_name));
            if (tid > 0 && sched_setaffinity(tid, sizeof set, &set) != 0)
                all = false;
        }
        closedir(dir);
        return all;
    }

    cpu_set_t saved_;
    bool ok_ = false;
};

}  // namespace trkbench

#endif
