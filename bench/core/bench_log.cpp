// One service log line beside the plain C loop that any log could not beat:
// format the same time prefix and text, open the file for append, write,
// close. CPU time is the figure (the line is written on the caller's thread).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "RatioReporter.h"
#include "core/LogDebug.h"

namespace {

const char kText[] = "Сервер 127.0.0.1:21000 запущен с параметрами: /opt/plant/bin/server 1 plant.cfg";

QTemporaryDir &dir()
{
    static QTemporaryDir *d = new QTemporaryDir;
    return *d;
}

// The peer: the same time prefix and text, open for append, write, close.
bool WriteCLine(const std::string &path)
{
    char line[512];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    int n = int(strftime(line, sizeof line, "%d.%m.%Y %H:%M:%S", &local));
    n += std::snprintf(line + n, sizeof line - size_t(n), ".%03ld %s %d\n", ts.tv_nsec / 1000000, kText, 42);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    benchmark::DoNotOptimize(::write(fd, line, size_t(n)));
    ::close(fd);
    return true;
}

void BM_ServiceLogLine(benchmark::State &state)
{
    CLogDebug::_setPath(dir().path());
    for (auto _ : state)
        CLogDebug() << kText << 42;
}
BENCHMARK(BM_ServiceLogLine);

void BM_CLoopLogLine(benchmark::State &state)
{
    const std::string path = (dir().path() + "/cloop.log").toStdString();
    for (auto _ : state)
        if (!WriteCLine(path)) {
            state.SkipWithError("open failed");
            return;
        }
}
BENCHMARK(BM_CLoopLogLine);

double ThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Batches of service lines and of C loop lines by turns, each batch's CPU
// time taken on this thread: both meet the same state of the machine.
void BM_LogLineVsCLoop(benchmark::State &state)
{
    constexpr int kBatch = 16;
    CLogDebug::_setPath(dir().path());
    const std::string path = (dir().path() + "/cloop.log").toStdString();
    trkbench::Pair pair;
    for (auto _ : state) {
        const double t0 = ThreadCpuSeconds();
        for (int i = 0; i < kBatch; ++i)
            CLogDebug() << kText << 42;
        const double t1 = ThreadCpuSeconds();
        for (int i = 0; i < kBatch; ++i)
            if (!WriteCLine(path)) {
                state.SkipWithError("open failed");
                return;
            }
        const double t2 = ThreadCpuSeconds();
        pair.Add((t1 - t0) / kBatch, (t2 - t1) / kBatch);
    }
    pair.Report(state);
}
BENCHMARK(BM_LogLineVsCLoop);

}  // namespace

int main(int argc, char **argv)
{
    return trkbench::RunWithRatios(
        argc, argv,
        {{"one service log line (CPU) / C loop", "BM_LogLineVsCLoop", "", 2.0},
         {"  the same, measured one after the other", "BM_ServiceLogLine", "BM_CLoopLogLine", 2.0, true}});
}
