// One service log line (prefix, a text, a number, a Qt string) beside the
// plain C loop a line costs at least: open with append, one formatted write,
// close. The ratio of the two is what to read.
#include <benchmark/benchmark.h>

#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"

namespace {

struct LogDir {
    QTemporaryDir dir;
    QString log;
    LogDir()
    {
        CLogDebug::_setPath(dir.path());
        log = dir.path() + "/TrkService.log";
        g_aIsStoping = false;
    }
};

LogDir &logDir()
{
    static LogDir d;
    return d;
}

const QString kServer = QStringLiteral("Сервер_1");

void BM_ServiceLogLine(benchmark::State &state)
{
    logDir();
    int i = 0;
    for (auto _ : state)
        CLogDebug() << "Запуск сервера" << kServer << "pid" << ++i;
}
BENCHMARK(BM_ServiceLogLine)->MeasureProcessCPUTime()->UseRealTime();

void BM_PlainCAppendLine(benchmark::State &state)
{
    const QByteArray path = (logDir().dir.path() + "/plain.log").toLocal8Bit();
    int i = 0;
    for (auto _ : state) {
        FILE *f = fopen(path.constData(), "a");
        if (!f) {
            state.SkipWithError("fopen");
            break;
        }
        fprintf(f, "=> %s %s %s %s %i\n", "12.12.26 21:00:00.000", "Запуск сервера", "Сервер_1     ", "pid", ++i);
        fclose(f);
    }
}
BENCHMARK(BM_PlainCAppendLine)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
