// The monitor thread of a running program: it owns the program's runner,
// waits for the child to end, and restarts it after an unexpected end.

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/Process.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerPrograms.h"

void ThreadMonitoringStatusSrvProg(SProgDescr *p)
{
    try {
        Process *runner = lifecycle::currentRunner(*p);
        if (!runner)
            return;
        CLogDebug() << "Серверная программа " + ProgramDisplayName(p) + " запущена от имени " +
                           (p->Login.isEmpty() ? QString("СЛУЖБЫ.") : "пользователя: " + p->Login);
        runner->Wait(true);
        p->startRequest = false;

        progctl::ProgramKind kind(p);
        lifecycle::EndOutcome end;
        try {
            end = lifecycle::afterEnd(kind, runner);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 2.";
        }
        if (!end.crashed)
            return;
        CLogDebug() << "Аварийное завершение работы серверной программы: " + ProgramDisplayName(p);
        lifecycle::clearStats(*p);
        if (!end.replacement)
            return;
        try {
            lifecycle::restart(kind, end.replacement);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg 3.";
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ThreadMonitoringStatusSrvProg().";
    }
}
