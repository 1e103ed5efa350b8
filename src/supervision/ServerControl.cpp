#include "supervision/ServerControl.h"

#include <QDateTime>
#include <QDebug>
#include <cstring>

#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "supervision/ChildWatcher.h"
#include "supervision/Process.h"
#include "supervision/ServerLink.h"
#include "supervision/StopEvents.h"
#include "supervision/ThreadRegistry.h"

namespace srvctl {

const char *const kStopEventFormat = "StopTrkSrvNOVRA14_%s_%s";

void ServerKind::beforeRun(bool restart)
{
    // A restart's monitor thread has already let the old link go.
    if (!restart)
        closeClientLink(m_s);
}

int ServerKind::run(Process *runner)
{
    runner->SetJournalTag(JournalTagOf(m_s));
    return runner->Run(startArguments(m_s), false, nullptr);
}

std::string JournalTagOf(const SSrvDescr *s)
{
    // Its name, or its program and number when the configuration names none.
    if (!s->Name.isEmpty())
        return s->Name.toStdString();
    const std::string path = s->PathProg;
    return path.substr(path.find_last_of('/') + 1) + "-" + std::to_string(s->Id);
}

std::string ServerKind::stopEventText() const
{
    std::string name;
    return stopEventName(m_s, &name) ? name : std::string();
}

void ServerKind::onCommitLocked(bool restart)
{
    m_s->started = true;
    createStopEvent(m_s, restart);
}

bool ServerKind::startMonitorThread()
{
    SSrvDescr *s = m_s;
    return ThreadRegistry::instance().start(s, [s]() { ServiceThreadMonitoringStatusServer(s); });
}

void ServerKind::reportLaunch(lifecycle::Launch result, bool restart, int)
{
    const QString command = QString::fromLocal8Bit(m_s->startCommand);
    switch (result) {
    case lifecycle::Launch::Refused:
        CLogDebug() << "Этот сервер уже был запущен...";
        break;
    case lifecycle::Launch::RunFailed:
        if (restart) {
            CLogDebug() << "Ошибка перезапуска сервера: " + command + "Ошибка вызова Process::Run().";
        } else {
            const QString text = QString("Ошибка запуска серверной программы:") + " " + command + " " +
                                 "Ошибка вызова Process::Run().";
            qDebug().noquote() << text;
            CLogDebug() << text;
        }
        break;
    case lifecycle::Launch::NotRunning:
    case lifecycle::Launch::Retry:
        if (restart)
            CLogDebug() << "Ошибка перезапуска сервера: " + command;
        else
            CLogDebug() << QString("Ошибка запуска серверной программы:") + " " + command;
        break;
    case lifecycle::Launch::Running:
    case lifecycle::Launch::Cancelled:
        break;
    }
}

void ServerKind::reportStop(lifecycle::Stopped how)
{
    const QString name = ServerDisplayName(m_s);
    switch (how) {
    case lifecycle::Stopped::Nothing:
        break;
    case lifecycle::Stopped::ThroughEvent: {
        const QString text = "Сервер " + name + " остановлен штатно.";
        SendMonitorsMessage(4, text);
        CLogDebug() << text;
        break;
    }
    case lifecycle::Stopped::Forced: {
        const QString text = "Сервер " + name + " остановлен принудительно!";
        SendMonitorsMessage(1, text);
        CLogDebug() << text;
        NoteJournal(JournalEvent::ChildForcedStop, text, QString::fromStdString(JournalTagOf(m_s)), m_s->GUID);
        break;
    }
    case lifecycle::Stopped::ForcedNoEvent: {
        const QString text = "Сервер " + name + " остановлен принудительно! Нет системного события.";
        CLogDebug() << text;
        NoteJournal(JournalEvent::ChildForcedStop, text, QString::fromStdString(JournalTagOf(m_s)), m_s->GUID);
        break;
    }
    }
}

void ServerKind::reportBackoff(int streak, int64_t delayMs)
{
    const QString text = "Сервер " + ServerDisplayName(m_s) + ": аварийных завершений подряд: " +
                         QString::number(streak) + ", перезапуск через " + QString::number((delayMs + 999) / 1000) +
                         " с.";
    SendMonitorsMessage(1, text);
    CLogDebug() << text;
    NoteJournal(JournalEvent::ChildBackoff, text, QString::fromStdString(JournalTagOf(m_s)), m_s->GUID);
}

void ServerKind::reportCrash(const std::string &endText)
{
    const QString crash = "Аварийное завершение работы сервера: " + QString::fromLocal8Bit(m_s->startCommand) +
                          QString::fromStdString(endText);
    SendMonitorsMessage(1, crash);
    CLogDebug() << crash;
    NoteJournal(JournalEvent::ChildCrashed, crash, QString::fromStdString(srvctl::JournalTagOf(m_s)), m_s->GUID);
}

std::vector<std::string> startArguments(const SSrvDescr *s)
{
    return Process::split_(s->startCommand, ' ');
}

bool stopEventName(const SSrvDescr *s, std::string *name)
{
    char buf[2 * model::kGuidSize];
    int n = snprintf(buf, sizeof(buf), kStopEventFormat, s->computerName, s->GUID);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
        return false;
    *name = buf;
    return name->size() < sizeof(s->stopEventName);
}

void createStopEvent(SSrvDescr *s, bool keepNameOnFailure)
{
    std::string name;
    // A name that does not fit its field is a failed creation, never an overrun.
    const bool fits = stopEventName(s, &name);
    const int queue = fits ? CreateLinuxEvent(name.c_str(), true) : 0;
    if (queue != 0) {
        memcpy(s->stopEventName, name.c_str(), name.size() + 1);
        s->stopEvent = queue;
        return;
    }
    CLogDebug() << QString("Ошибка созлания системного события:") + QString::fromLocal8Bit(name.c_str());
    s->stopEvent = 0;
    if (keepNameOnFailure && fits)
        memcpy(s->stopEventName, name.c_str(), name.size() + 1);
    else
        s->stopEventName[0] = 0;
}

RVXCli *detachClientLink(SSrvDescr *s)
{
    WriteLocker lock(s->lock);
    return s->clientLink.exchange(nullptr);
}

// The session is closed and freed after the lock is released: freeing waits
// for a running close handler, which takes the same lock.
void closeClientLink(SSrvDescr *s)
{
    if (RVXCli *link = detachClientLink(s)) {
        RVXCliClose(link, 0);
        RVXCliFree(link);
    }
}

void freeClientLink(SSrvDescr *s)
{
    if (RVXCli *link = detachClientLink(s))
        RVXCliFree(link);
}

void clearRuntimeStatus(SSrvDescr *s)
{
    {
        WriteLocker lock(s->lock);
        s->statusText.clear();
    }
    s->runtimeStatus = 0;
    s->linkState = 0;
    lifecycle::clearStats(*s);
}

double utcSecondsNow() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

QList<SSrvDescr *> serverSnapshot()
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_SrvList;
}

}  // namespace srvctl

QString ServerDisplayName(const SSrvDescr *server)
{
    return QString("%1:%2").arg(QString::fromLocal8Bit(server->computerName)).arg(server->ServerPort);
}

bool JoinServerThreads(const SSrvDescr *server, int timeoutMs)
{
    // The links first: a connect in progress is given up rather than waited for.
    return ForgetServerLinks(server, timeoutMs) && ChildWatcher::joinOwner(server, timeoutMs);
}

void SendMonitorsMessage(int level, const QString &text)
{
    // Monitor clients are not notified; the hook stays for the callers.
    (void)level;
    (void)text;
}
