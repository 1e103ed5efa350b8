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
    for (auto _ : state) {
        char line[512];
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm local;
        localtime_r(&ts.tv_sec, &local);
        int n = int(strftime(line, sizeof line, "%d.%m.%Y %H:%M:%S", &local));
        n += std::snprintf(line + n, sizeof line - size_t(n), ".%03ld %s %d\n", ts.tv_nsec / 1000000, kText, 42);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(::write(fd, line, size_t(n)));
        ::close(fd);
    }
}
BENCHMARK(BM_CLoopLogLine);

}  // namespace

int main(int argc, char **argv)
{
    return trkbench::RunWithRatios(
        argc, argv, {{"one service log line (CPU) / C loop", "BM_ServiceLogLine", "BM_CLoopLogLine", 2.0, true}});
}
