// Runs the registered benchmarks and then prints each figure as a ratio
// against its peer measured in the same run: on a shared machine absolute
// times drift, the ratio of two neighbours much less.
#ifndef BENCH_SUPPORT_RATIOREPORTER_H
#define BENCH_SUPPORT_RATIOREPORTER_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace trkbench {

struct Ratio {
    const char *figure;   // what the line is about
    std::string ours;     // full benchmark name, e.g. "BM_RequestReply/64/real_time"
    std::string peer;
    double target;        // the ratio to stay at or under; 0 = none
    bool cpu = false;     // compare CPU time instead of real time
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
                real_[r.benchmark_name()] = r.GetAdjustedRealTime() / unit;
                cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime() / unit;
            }
        ConsoleReporter::ReportRuns(runs);
    }

    // One line per figure: ours, the peer, the ratio and the target.
    void PrintRatios(const std::vector<Ratio> &ratios) const
    {
        std::printf("\n%-44s %12s %12s %7s %s\n", "figure (same run)", "ours", "peer", "ratio", "target");
        for (const Ratio &q : ratios) {
            const auto &times = q.cpu ? cpu_ : real_;
            const auto a = times.find(q.ours);
            const auto b = times.find(q.peer);
            if (a == times.end() || b == times.end() || b->second <= 0) {
                std::printf("%-44s not measured (%s or %s missing)\n", q.figure, q.ours.c_str(), q.peer.c_str());
                continue;
            }
            const double r = a->second / b->second;
            std::printf("%-44s %9.2f us %9.2f us %6.2fx", q.figure, a->second * 1e6, b->second * 1e6, r);
            if (q.target > 0)
                std::printf(" <= %.1fx %s", q.target, r <= q.target ? "met" : "NOT met");
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> real_;   // seconds per iteration
    std::map<std::string, double> cpu_;
};

// The body of a benchmark program's main().
inline int RunWithRatios(int argc, char **argv, const std::vector<Ratio> &ratios)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(ratios);
    benchmark::Shutdown();
    return 0;
}

}  // namespace trkbench

#endif
