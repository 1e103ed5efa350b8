// Runs the registered benchmarks and then prints each figure as a ratio
// against its peer measured in the same run: on a shared machine absolute
// times drift, the ratio of two neighbours much less.
#ifndef BENCH_SUPPORT_RATIOREPORTER_H
#define BENCH_SUPPORT_RATIOREPORTER_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trkbench {

inline constexpr char kOursCounter[] = "ours_s";
inline constexpr char kPeerCounter[] = "peer_s";

struct Ratio {
    const char *figure;   // what the line is about
    std::string ours;     // full benchmark name, e.g. "BM_RequestReply/64/real_time"
    std::string peer;     // empty: `ours` is a paired benchmark (below)
    double target;        // the ratio to stay at or under; 0 = none
    bool cpu = false;     // compare CPU time instead of real time
};

// A paired benchmark does one operation of ours and one of the peer in each
// iteration, timing each, so both meet the same load; it reports a trimmed
// mean of each side in seconds (below).
class Pair {
public:
    void Add(double oursSeconds, double peerSeconds)
    {
        ours_.push_back(oursSeconds);
        peer_.push_back(peerSeconds);
    }
    // Times `ours` and `peer` once each (both return false on a failure) and
    // adds the pair. Each is timed right after an untimed run of its own
    // kind: this machine halts an idle CPU at once and waking one costs tens
    // of microseconds, so a run that directly follows the other kind would
    // be timed in whatever state that one left the CPUs (awake after a run
    // that leaves work behind, asleep after one that does not). They still
    // go first in turns, so both meet the same load of the machine.
    template <class Ours, class Peer>
    bool TimeInTurns(Ours &&ours, Peer &&peer)
    {
        double o = 0, e = 0;
        auto primedOurs = [&] { return ours() && Timed(ours, &o); };
        auto primedPeer = [&] { return peer() && Timed(peer, &e); };
        const bool ok = oursFirst_ ? primedOurs() && primedPeer() : primedPeer() && primedOurs();
        oursFirst_ = !oursFirst_;
        if (ok)
            Add(o, e);
        return ok;
    }
    void Report(benchmark::State &state)
    {
        state.counters[kOursCounter] = TrimmedMean(ours_);
        state.counters[kPeerCounter] = TrimmedMean(peer_);
    }

private:
    template <class Work>
    static bool Timed(Work &&work, double *seconds)
    {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = work();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ok;
    }
    // The mean of the middle 80 %: on this machine a round trip has two
    // modes (the other CPU still awake, or woken from a halt), and a median
    // jumps between them from run to run; the trimmed mean weighs both and
    // still drops the long outliers of a loaded machine.
    static double TrimmedMean(std::vector<double> &v)
    {
        if (v.empty())
            return -1;
        std::sort(v.begin(), v.end());
        const size_t cut = v.size() / 10;
        double sum = 0;
        for (size_t i = cut; i < v.size() - cut; ++i)
            sum += v[i];
        return sum / double(v.size() - 2 * cut);
    }
    std::vector<double> ours_, peer_;
    bool oursFirst_ = true;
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
                const auto ours = r.counters.find(kOursCounter);
                const auto peer = r.counters.find(kPeerCounter);
                if (ours != r.counters.end() && peer != r.counters.end())
                    pairs_[r.benchmark_name()] = {ours->second.value, peer->second.value};
            }
        ConsoleReporter::ReportRuns(runs);
    }

    // One line per figure: ours, the peer, the ratio and the target.
    void PrintRatios(const std::vector<Ratio> &ratios) const
    {
        std::printf("\n%-44s %12s %12s %7s %s\n", "figure (same run)", "ours", "peer", "ratio", "target");
        for (const Ratio &q : ratios) {
            double ours = -1, peer = -1;
            if (q.peer.empty()) {
                const auto p = pairs_.find(q.ours);
                if (p != pairs_.end()) {
                    ours = p->second.first;
                    peer = p->second.second;
                }
            } else {
                const auto &times = q.cpu ? cpu_ : real_;
                const auto a = times.find(q.ours);
                const auto b = times.find(q.peer);
                if (a != times.end() && b != times.end()) {
                    ours = a->second;
                    peer = b->second;
                }
            }
            if (ours < 0 || peer <= 0) {
                std::printf("%-44s not measured (%s %s)\n", q.figure, q.ours.c_str(), q.peer.c_str());
                continue;
            }
            const double r = ours / peer;
            std::printf("%-44s %9.2f us %9.2f us %6.2fx", q.figure, ours * 1e6, peer * 1e6, r);
            if (q.target > 0)
                std::printf(" <= %.1fx %s", q.target, r <= q.target ? "met" : "NOT met");
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> real_;   // seconds per iteration
    std::map<std::string, double> cpu_;
    std::map<std::string, std::pair<double, double>> pairs_;   // paired: ours, peer (seconds)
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
