#include "supervision/ProgramControl.h"

#include <mutex>

#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ChildWatcher.h"
#include "supervision/Process.h"
#include "supervision/ServerPrograms.h"
#include "supervision/StopEvents.h"
#include "supervision/ThreadRegistry.h"

namespace progctl {

const char *const kEventParam = "EVENT_END";

int ProgramKind::run(Process *runner) { return runProgram(m_p, runner); }

std::string ProgramKind::stopEventText() const
{
    const QString params = QString::fromLocal8Bit(m_p->Parameters);
    QString value;
    if (!params.contains(kEventParam) || !GetParamFromName(params, kEventParam, value))
        return std::string();
    return value.toLocal8Bit().toStdString();
}

void ProgramKind::onCommitLocked(bool restart)
{
    setupStopEvent(m_p, restart ? "ThreadMonitoringStatusSrvProg: неудачная попытка создания сообщения "
                                  "серверной программе"
                                : "ProcSrvStart: неудачная попытка создания сообщения серверной программе");
}

bool ProgramKind::startMonitorThread()
{
    SProgDescr *p = m_p;
    return ThreadRegistry::instance().start(p, [p]() { ThreadMonitoringStatusSrvProg(p); });
}

void ProgramKind::onStopAskedLocked()
{
    m_p->startCountdown = 0;
    m_p->stopRequested = true;
    m_p->startRequest = false;
}

void ProgramKind::reportLaunch(lifecycle::Launch result, bool restart, int stateAfterRun)
{
    const QString command = commandText(m_p);
    if (result == lifecycle::Launch::RunFailed && restart) {
        // The start thread tries again at its next pass.
        m_p->startRequest = true;
        CLogDebug() << "ThreadMonitoringStatusSrvProg. Ошибка запуска серверной программы: " + command +
                           " Ошибка вызова Process::Run().";
    } else if (result == lifecycle::Launch::RunFailed) {
        CLogDebug() << "Ошибка запуска серверной подпрограммы: " + command + " Ошибка вызова Process::Run().";
    } else if ((result == lifecycle::Launch::NotRunning || result == lifecycle::Launch::Retry) && restart) {
        CLogDebug() << "Ошибка запуска серверной программы: " + command + " " + ProgramDisplayName(m_p);
    } else if (result == lifecycle::Launch::NotRunning) {
        CLogDebug() << "Ошибка запуска серверной подпрограммы: " + command;
        if (!m_p->Login.isEmpty() && stateAfterRun != Process::StateRunning)
            CLogDebug() << "Серверная программа " + ProgramDisplayName(m_p) +
                               " не запущена: запуск от имени пользователя: " + m_p->Login +
                               " невозможен на этом компьютере (" + QString(Process::StateText(stateAfterRun)) + ").";
    }
}

void ProgramKind::reportStop(lifecycle::Stopped how)
{
    const QString name = ProgramDisplayName(m_p);
    if (how == lifecycle::Stopped::ThroughEvent) {
        CLogDebug() << "Серверная программа " + name + " остановлена через событие останова.";
    } else if (how == lifecycle::Stopped::Forced) {
        const QString text = "Серверная программа " + name + " остановлена принудительно.";
        CLogDebug() << text;
        NoteJournal(JournalEvent::ChildForcedStop, text, QString::fromStdString(JournalTagOf(m_p)), m_p->GUID);
    } else {   // nothing to stop, or killed at once
        CLogDebug() << "Серверная программа " + name + " остановлена принудительно (Без события останова).";
    }
}

void ProgramKind::reportBackoff(int streak, int64_t delayMs)
{
    const QString text = "Серверная программа " + ProgramDisplayName(m_p) + ": аварийных завершений подряд: " +
                         QString::number(streak) + ", перезапуск через " + QString::number((delayMs + 999) / 1000) +
                         " с.";
    CLogDebug() << text;
    NoteJournal(JournalEvent::ChildBackoff, text, QString::fromStdString(JournalTagOf(m_p)), m_p->GUID);
}

void ProgramKind::reportCrash(const std::string &endText)
{
    const QString crash =
        "Аварийное завершение работы серверной программы: " + ProgramDisplayName(m_p) + QString::fromStdString(endText);
    CLogDebug() << crash;
    NoteJournal(JournalEvent::ChildCrashed, crash, QString::fromStdString(progctl::JournalTagOf(m_p)), m_p->GUID);
    lifecycle::clearStats(*m_p);
}

QString commandText(const SProgDescr *p)
{
    return QString::fromLocal8Bit(p->PathProg) + " " + QString::fromLocal8Bit(p->Parameters);
}

std::vector<std::string> startArguments(const SProgDescr *p)
{
    std::vector<std::string> args;
    for (const std::string &a : Process::split_(commandText(p).toLocal8Bit().toStdString(), ' '))
        if (!a.empty())
            args.push_back(a);
    return args;
}

int runProgram(const SProgDescr *p, Process *runner)
{
    const std::vector<std::string> args = startArguments(p);
    if (!p->Login.isEmpty())
        // su offers no working folder of its own; the account's shell starts
        // the program with the argument list as given.
        return runner->RunAsUser(p->Login.toLocal8Bit().toStdString(), p->Pass.toLocal8Bit().toStdString(), args,
                                 false, nullptr);
    runner->SetJournalTag(JournalTagOf(p));
    return runner->Run(args, false, p->Directory[0] ? p->Directory : nullptr);
}

std::string JournalTagOf(const SProgDescr *p)
{
    // Its name, or its program's when the configuration names none.
    const std::string path = p->PathProg;
    return p->Name.isEmpty() ? path.substr(path.find_last_of('/') + 1) : p->Name.toStdString();
}

void setupStopEvent(SProgDescr *p, const char *failureText)
{
    const QString params = QString::fromLocal8Bit(p->Parameters);
    if (params.isEmpty() || !params.contains(kEventParam))
        return;
    QString value;
    GetParamFromName(params, kEventParam, value);
    if (value.isEmpty()) {
        // Present without a name: the program can only be stopped by force.
        p->stopEvent = -1;
        p->stopEventName[0] = 0;
        CLogDebug() << failureText;
        return;
    }
    const QByteArray name = value.toLocal8Bit();
    const int queue = CopyToField(p->stopEventName, name) ? CreateLinuxEvent(name.constData(), true) : 0;
    if (queue == 0) {
        // Nothing was made, so nothing of that name is ours to remove later.
        p->stopEventName[0] = 0;
        CLogDebug() << failureText;
    }
    p->stopEvent = queue;
}

QList<SProgDescr *> programSnapshot()
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_ProgList;
}

}  // namespace progctl

QString ProgramDisplayName(const SProgDescr *p)
{
    return QString::fromLocal8Bit(p->PathProg) + "(" + QString::fromLocal8Bit(p->GUID) + ")";
}

bool JoinProgramThreads(const SProgDescr *p, int timeoutMs)
{
    return ChildWatcher::joinOwner(p, timeoutMs);
}
