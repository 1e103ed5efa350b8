/*
 * Carries out the six control commands (start, stop or restart a server or a server program) and
 * the disconnect-user command sent over UDP. Each control command passes two stages: a check that
 * validates the arguments, the stopping flag, the peer's password throttle, the target's form, the
 * descriptor and the group password under g_ModelMutex, and then a run that takes the command
 * kind's QMutex, looks the target up again and hands the action to a supervision thread tagged
 * with the descriptor. The run waits for that thread only after releasing the model lock, then
 * writes the journal entry. A VerdictOnExit settles the control outcome whichever way the handler
 * leaves, and a table of rows supplies each command's texts, mutex and action.
 */
#include "udp/ControlCommands.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "TrkRvx.h"
#include "RVXServer/RVXLimits.h"
#include "core/ConfigModel.h"
#include "core/ControlOutcomes.h"
#include "core/CoreRecordFields.h"
#include "core/Guid.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/LogText.h"
#include "core/PasswordCheck.h"
#include "core/PasswordGuard.h"
#include "core/ServiceGlobals.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ThreadRegistry.h"
#include "udp/CUDPThread.h"
#include "udp/NodeData.h"

namespace {

// Password, key and target GUID, at the indexes named below.
constexpr int kControlArgs = 3;
// Password, key, user id and server GUID.
constexpr int kDisconnectArgs = 4;
// kArgTarget and kArgUser share index 2 because they belong to different argument layouts: the
// control commands and the disconnect command.
enum { kArgPassword = 0, kArgKey = 1, kArgTarget = 2, kArgUser = 2, kArgServer = 3 };
// The "_PACKET" request's record must carry this header type before its fields are filled; a
// record of any other type counts as a failed preparation.
constexpr int kTypePacket = 6;
// The packet name; its length without the terminator is sizeof - 1, so the terminator is never
// sent.
const char kDisconnectUser[] = "DISCONNECT_USER";

// The peer's host name and address as the library gives them.
struct Peer {
    // A zero peer leaves both buffers as zero-filled empty strings. The last byte is forced to a
    // terminator so that a full-length write from the library still gives a terminated string.
    explicit Peer(uint32_t peer)
    {
        if (peer) {
            GetPeerHostName(peer, name, sizeof name);
            GetPeerHostAddr(peer, address, sizeof address);
        }
        name[sizeof name - 1] = '\0';
        address[sizeof address - 1] = '\0';
    }
    QString hostName() const { return QString::fromLocal8Bit(name); }
    QString hostAddress() const { return QString::fromLocal8Bit(address); }
    char name[rvx::kPeerBufferSize] = {0};
    char address[rvx::kPeerBufferSize] = {0};
};

// The stored GUID is compared without case, so "ABC-1" and "abc-1" name the same object.
bool sameGuid(const char *guid, const QString &wanted)
{
    return QString::fromLocal8Bit(guid).compare(wanted, Qt::CaseInsensitive) == 0;
}

// Caller holds g_ModelMutex.
SSrvDescr *findServer(const QString &guid)
{
    // Linear scan; if two descriptors carry the same GUID, the first one listed is the one
    // returned.
    for (SSrvDescr *s : g_SrvList)
        if (sameGuid(s->GUID, guid))
            return s;
    return nullptr;
}

// Same scan over the program list; every caller in this file holds g_ModelMutex while it uses the
// result.
SProgDescr *findProgram(const QString &guid)
{
    for (SProgDescr *p : g_ProgList)
        if (sameGuid(p->GUID, guid))
            return p;
    return nullptr;
}

// Takes the model lock itself, which works for callers already holding it because the mutex is
// recursive. The test is by pointer, so a descriptor replaced by a new one with the same GUID
// counts as no longer listed.
bool serverListed(const SSrvDescr *s)
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_SrvList.contains(const_cast<SSrvDescr *>(s));
}

// For example, computer "HOST" and port 5000 give "HOST:5000".
QString serverName(const SSrvDescr *s)
{
    return QString::fromLocal8Bit(s->computerName) + ":" + QString::number(s->ServerPort);
}

// Runs `action` on a supervision thread tagged with the descriptor `owner`
// and waits for it. Whoever frees the descriptor joins that thread first, so
// the action never meets a freed descriptor. The caller holds g_ModelMutex
// (the descriptor is listed) and gives it up before waiting.
class TaggedAction {
public:
    // `failLine` is the command's line for an exception in its action.
    bool start(const void *owner, const QString &failLine, std::function<void()> action)
    {
        // The lambda holds its own copy of the shared promise, so it can signal whatever happens
        // to this object. Catching every exception guarantees set_value runs, so wait() cannot
        // hang on an action that threw. If start returns false the promise is never set, which is
        // why callers return instead of waiting.
        auto done = m_done;
        return ThreadRegistry::instance().start(owner, [action = std::move(action), done, failLine]() {
            try {
                action();
            } catch (...) {
                CLogDebug() << failLine;
            }
            done->set_value();
        });
    }
    // A promise's future can be taken only once, so wait() is called at most once per
    // TaggedAction.
    void wait() { m_done->get_future().wait(); }
    // The verdict the action writes; read only after wait().
    void setOutcome(std::shared_ptr<ControlVerdict> outcome) { m_outcome = std::move(outcome); }
    // Without setOutcome, which is the case when thread creation failed, the verdict is Failed.
    ControlVerdict outcome() const { return m_outcome ? *m_outcome : ControlVerdict::Failed; }

private:
    std::shared_ptr<std::promise<void>> m_done = std::make_shared<std::promise<void>>();
    std::shared_ptr<ControlVerdict> m_outcome;
};

// The start part of a server command. A start while the service stops, or
// for a server that was taken out of the list meanwhile, would leave a child
// behind nobody stops: it is refused, or undone when it raced with the stop.
ControlVerdict startServerChecked(SSrvDescr *s)
{
    // Checked before the start so that no child is created while the service shuts down.
    if (g_aIsStoping.load()) {
        CLogDebug() << "Запуск сервера " + serverName(s) + " отменён: служба останавливается.";
        return ControlVerdict::RefusedStopping;
    }
    // A restart whose stop half met a removal of the configuration: the
    // server is no longer the configuration's, nothing of it may start.
    if (!serverListed(s)) {
        CLogDebug() << "Запуск сервера " + serverName(s) + " отменён: сервер удалён из конфигурации.";
        return ControlVerdict::UnknownTarget;
    }
    // Only a return of 1 counts as a started server.
    if (_startServer(s) != 1)
        return ControlVerdict::Failed;
    // A second check after the start catches a stop or a removal that happened while the child was
    // starting. In that case the fresh child is stopped at once and the verdict is Failed, not
    // Done.
    if (g_aIsStoping.load() || !serverListed(s)) {
        CLogDebug() << "Сервер " + serverName(s) + " остановлен: служба останавливается или сервер удалён из конфигурации.";
        _stopServer(s);
        return ControlVerdict::Failed;
    }
    return ControlVerdict::Done;
}

enum class Action { Start, Stop, Restart };

// The verdict of one command among the control outcomes, given when the
// handler ends, whichever way it ends.
class VerdictOnExit {
public:
    // A null request gives id 0.
    explicit VerdictOnExit(const SNodeData *data) : m_id(data ? data->controlId : 0) {}
    // Runs on every way out of the handler, including exceptions, so each command settles exactly
    // one outcome. Failed is the value if set was never reached.
    ~VerdictOnExit() { control_outcomes::Settle(m_id, m_verdict); }
    VerdictOnExit(const VerdictOnExit &) = delete;
    VerdictOnExit &operator=(const VerdictOnExit &) = delete;
    void set(ControlVerdict verdict) { m_verdict = verdict; }

private:
    const uint64_t m_id;
    ControlVerdict m_verdict = ControlVerdict::Failed;
};

// One row per server command; the handlers share their code and differ only in these fields.
struct ServerCommand {
    const char *handler;        // for the exception line
    const char *countText;
    // Only restart has this false: its stop half always runs, and its start half is refused
    // through startServerChecked instead.
    bool stoppingCheck;
    const char *arrivalText;
    const char *senderText;     // the item after the GUID
    // Serialises commands of one kind. Restart shares the stop mutex, so a stop and a restart of
    // any server never overlap.
    QMutex *mutex;
    const char *notFoundText;
    const char *noGroupText;
    const char *wrongPasswordText;
    Action action;
};

// A control command for the journal once its action ended.
struct DoneNote {
    // Taken while the descriptor is still locked and listed, because the journal is written after
    // the lock is gone.
    QString message, name, guid;
};

struct ProgramCommand {
    const char *handler;
    const char *countText;
    const char *arrivalText;
    QMutex *mutex;
    // Only the program start logs an unknown GUID, together with the lengths of the password and
    // the key rather than their text.
    bool logNotFound;
    const char *wrongPasswordText;
    Action action;
};

QString exceptionLine(const char *handler)
{
    return QString("Неожиданное исключение: CUDPThread::") + handler + "()";
}

// The program start has a line of its own for an exception in its locked part.
QString programExceptionLine(const ProgramCommand &c)
{
    // For example, the start row gives "EXCEPTION CUDPThread::SrvSTART_SRVPROG_T_COMMAND()", while
    // the stop row gives the common "Неожиданное исключение" line built from its handler name.
    return c.action == Action::Start ? QString("EXCEPTION CUDPThread::SrvSTART_SRVPROG_T_COMMAND()")
                                     : exceptionLine(c.handler);
}

// A target that cannot name any configured object is refused with one line,
// its text capped, before any other line would carry it.
bool wellFormedTarget(const QString &guid, const Peer &peer)
{
    // The rejected GUID is logged only through LogCap, so a long text from the network cannot
    // flood the log.
    if (IsIdentifierText(guid))
        return true;
    CLogDebug() << "Отклонена команда управления: идентификатор неверной формы:" << LogCap(guid)
                << "адрес отправителя:" << peer.hostName() << peer.hostAddress();
    return false;
}

// A refused command: its verdict among the control outcomes.
ControlCheck refuse(ControlVerdict *why, ControlVerdict verdict, ControlCheck check = ControlCheck::Dropped)
{
    // `why` may be null, as callers that do not want the reason pass it; the return value defaults
    // to Dropped.
    if (why)
        *why = verdict;
    return check;
}

void logCount(const char *text, int count, const Peer &peer)
{
    CLogDebug() << QString::fromUtf8(text) + QString::number(count) + " Хост: " + peer.hostName() + "\\" +
                       peer.hostAddress();
}

// The command's arguments are exactly the control command's; otherwise the
// count is logged with the sender.
bool hasControlArgs(const SNodeData &data, const char *countText)
{
    // For example, two or four arguments log their count, 2 or 4, together with the sender and the
    // command's text.
    if (data.args.size() == kControlArgs)
        return true;
    logCount(countText, data.args.size(), Peer(data.peer));
    return false;
}

// The password of a command is checked before it waits for its kind's
// mutex: a command that may not run never queues behind one that does.
// `guid` gets the target's GUID as configured.
ControlCheck checkServerCommand(const SNodeData &data, const ServerCommand &c, QString *guid, ControlVerdict *why)
{
    // The order is: argument count, stopping flag, throttle, target form, and then lookups under
    // the lock. The cheap refusals therefore never touch the model or the password guard.
    if (!hasControlArgs(data, c.countText))
        return refuse(why, ControlVerdict::BadRequest);
    const QStringList &args = data.args;
    const Peer peer(data.peer);
    if (c.stoppingCheck && g_aIsStoping.load())
        return refuse(why, ControlVerdict::RefusedStopping);
    // A throttled peer yields Guessing rather than Dropped, the same result as a Refused password
    // below.
    if (!PeerMayTryPassword(peer.hostAddress()))
        return refuse(why, ControlVerdict::Throttled, ControlCheck::Guessing);
    const QString &wanted = args.at(kArgTarget);
    if (!wellFormedTarget(wanted, peer))
        return refuse(why, ControlVerdict::BadRequest);
    try {
        CLogDebug() << c.arrivalText << LogCap(wanted) << c.senderText << peer.hostName() << peer.hostAddress();
        // Held through the password check, so the descriptor and its group stay listed while they
        // are read.
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        SSrvDescr *s = findServer(wanted);
        if (!s) {
            CLogDebug() << QString::fromUtf8(c.notFoundText) + LogCap(wanted);
            return refuse(why, ControlVerdict::UnknownTarget);
        }
        const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(s->GroupGUID));
        if (!group) {
            CLogDebug() << QString::fromUtf8(c.noGroupText) + QString::fromLocal8Bit(s->GroupGUID) +
                               QString::number(s->ServerPort);
            // A server without its group has no password to check against, so the command fails
            // instead of being treated as unknown.
            return refuse(why, ControlVerdict::Failed);
        }
        *guid = QString::fromLocal8Bit(s->GUID);
        switch (CheckPasswordGuarded(args.at(kArgPassword), args.at(kArgKey), group, peer.hostAddress(), *guid)) {
        case GuardedPassword::Accepted:
            return ControlCheck::Accepted;
        case GuardedPassword::Wrong:
            CLogDebug() << QString::fromUtf8(c.wrongPasswordText) + serverName(s);
            NoteJournal(JournalEvent::PasswordRefused, QString::fromUtf8(c.wrongPasswordText) + serverName(s),
                        QString::fromStdString(srvctl::JournalTagOf(s)), s->GUID);
            return refuse(why, ControlVerdict::WrongPassword);
        case GuardedPassword::Refused:
            return refuse(why, ControlVerdict::Throttled, ControlCheck::Guessing);
        }
    } catch (...) {
        CLogDebug() << exceptionLine(c.handler);
    }
    return refuse(why, ControlVerdict::Failed);
}

// The work of an accepted command, after its kind's mutex. The server is
// looked up again: it may have left the configuration meanwhile.
ControlVerdict runServerCommand(const QString &guid, const ServerCommand &c)
{
    try {
        // Held across the wait, so the next command of the same kind starts only after this action
        // has ended.
        QMutexLocker serial(c.mutex);
        TaggedAction action;
        DoneNote done;   // what the journal is told once the action ended
        {
            std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
            SSrvDescr *s = findServer(guid);
            // The server may have left the configuration between the check and this point.
            if (!s) {
                CLogDebug() << QString::fromUtf8(c.notFoundText) + guid;
                return ControlVerdict::UnknownTarget;
            }
            done = {QStringLiteral("Команда %1 выполнена: ").arg(QLatin1String(c.handler)) + serverName(s),
                    QString::fromStdString(srvctl::JournalTagOf(s)), QString::fromLatin1(s->GUID)};
            const Action what = c.action;
            // Written by the action's thread, read here after its end.
            auto outcome = std::make_shared<ControlVerdict>(ControlVerdict::Failed);
            // The descriptor is captured as a raw pointer; the tagged thread is what keeps it
            // valid, as the class comment explains. A start of a server that is already started
            // logs a line and still counts as Done.
            const bool started = action.start(s, exceptionLine(c.handler), [s, what, outcome]() {
                switch (what) {
                case Action::Start:
                    // _startServer refuses a server with a child of its own
                    // and says so; one line per refused start. It runs, as asked.
                    if (s->started.load()) {
                        CLogDebug() << "Этот сервер уже был запущен...";
                        *outcome = ControlVerdict::Done;
                    } else {
                        *outcome = startServerChecked(s);
                    }
                    break;
                case Action::Stop:
                    _stopServer(s);
                    *outcome = ControlVerdict::Done;
                    break;
                // Stop first, then a checked start. A restart during shutdown therefore stops the
                // server but leaves it stopped, reporting RefusedStopping.
                case Action::Restart:
                    _stopServer(s);
                    *outcome = startServerChecked(s);
                    break;
                }
            });
            // The thread never ran, so there is nothing to wait for and no journal entry is
            // written.
            if (!started) {
                CLogDebug() << "Ошибка создания потока команды сервера " + serverName(s);
                return ControlVerdict::Failed;
            }
            action.setOutcome(outcome);
        }
        action.wait();
        // The journal notes the command once the action has ended, whatever its outcome was.
        NoteJournal(JournalEvent::ControlDone, done.message, done.name, done.guid);
        return action.outcome();
    } catch (...) {
        CLogDebug() << exceptionLine(c.handler);
    }
    return ControlVerdict::Failed;
}

// A thread body of either kind: owns its request, checks and runs it, and
// settles its entry among the control outcomes.
template <class Row>
void ownedCommand(SNodeData *data, const Row &c,
                  ControlCheck (*check)(const SNodeData &, const Row &, QString *, ControlVerdict *),
                  ControlVerdict (*run)(const QString &, const Row &))
{
    // Ownership is taken first, so the request is freed on every return.
    const std::unique_ptr<SNodeData> owned(data);
    VerdictOnExit verdict(owned.get());
    QString guid;
    // BadRequest stands for a null request; a refusal overwrites it through check, and an accepted
    // command through run.
    ControlVerdict why = ControlVerdict::BadRequest;
    if (owned && check(*owned, c, &guid, &why) == ControlCheck::Accepted)
        why = run(guid, c);
    verdict.set(why);
}

void serverCommand(SNodeData *data, const ServerCommand &c)
{
    ownedCommand(data, c, checkServerCommand, runServerCommand);
}

void notify(const char *text, const SProgDescr *p)
{
    SendMonitorsMessage(QtInfoMsg, QString::fromUtf8(text) + QString::fromLocal8Bit(p->PathProg));
}

bool programRuns(SProgDescr *p)
{
    // A program is running exactly when its runner is set, read under its own mutex.
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner != nullptr;
}

void requestProgramStart(SProgDescr *p)
{
    // The stop request is cleared before the start is raised, so the start thread does not find
    // both set.
    p->stopRequested = false;
    p->startRequest = true;
}

void logProgramException(const ProgramCommand &c) { CLogDebug() << programExceptionLine(c); }

ControlCheck checkProgramCommand(const SNodeData &data, const ProgramCommand &c, QString *guid, ControlVerdict *why)
{
    if (!hasControlArgs(data, c.countText))
        return refuse(why, ControlVerdict::BadRequest);
    const QStringList &args = data.args;
    const Peer peer(data.peer);
    // Unlike the server rows, every program command is refused during shutdown, restart included.
    if (g_aIsStoping.load())
        return refuse(why, ControlVerdict::RefusedStopping);
    if (!PeerMayTryPassword(peer.hostAddress()))
        return refuse(why, ControlVerdict::Throttled, ControlCheck::Guessing);
    const QString &wanted = args.at(kArgTarget);
    if (!wellFormedTarget(wanted, peer))
        return refuse(why, ControlVerdict::BadRequest);
    try {
        CLogDebug() << c.arrivalText << LogCap(wanted) << " адрес отправителя:" << peer.hostName() << peer.hostAddress();
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        SProgDescr *p = findProgram(wanted);
        if (!p) {
            if (c.logNotFound)
                CLogDebug() << "Серверная программа не найдена. Описание: GUID = " + LogCap(wanted) + " Len Pwd\\Key = " +
                                   QString::number(args.at(kArgPassword).size()) + "\\" +
                                   QString::number(args.at(kArgKey).size());
            return refuse(why, ControlVerdict::UnknownTarget);
        }
        const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(p->GroupGUID));
        if (!group) {
            CLogDebug() << "Не найдена серверная группа для программы: " + QString::fromLocal8Bit(p->GroupGUID);
            return refuse(why, ControlVerdict::Failed);
        }
        *guid = QString::fromLocal8Bit(p->GUID);
        switch (CheckPasswordGuarded(args.at(kArgPassword), args.at(kArgKey), group, peer.hostAddress(), *guid)) {
        case GuardedPassword::Accepted:
            return ControlCheck::Accepted;
        case GuardedPassword::Wrong:
            CLogDebug() << QString::fromUtf8(c.wrongPasswordText) + QString::fromLocal8Bit(p->GroupGUID);
            NoteJournal(JournalEvent::PasswordRefused,
                        QString::fromUtf8(c.wrongPasswordText) + QString::fromLocal8Bit(p->GroupGUID),
                        QString::fromStdString(progctl::JournalTagOf(p)), p->GUID);
            return refuse(why, ControlVerdict::WrongPassword);
        case GuardedPassword::Refused:
            return refuse(why, ControlVerdict::Throttled, ControlCheck::Guessing);
        }
    } catch (...) {
        logProgramException(c);
    }
    return refuse(why, ControlVerdict::Failed);
}

ControlVerdict runProgramCommand(const QString &guid, const ProgramCommand &c)
{
    try {
        // Held until the action has ended, as in runServerCommand.
        QMutexLocker serial(c.mutex);
        TaggedAction action;
        DoneNote done;   // what the journal is told once the action ended
        {
            std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
            SProgDescr *p = findProgram(guid);
            if (!p)
                return ControlVerdict::UnknownTarget;   // left the configuration since its check
            done = {QStringLiteral("Команда %1 выполнена: ").arg(QLatin1String(c.handler)) + ProgramDisplayName(p),
                    QString::fromStdString(progctl::JournalTagOf(p)), QString::fromLatin1(p->GUID)};
            const Action what = c.action;
            // A program start is a request the start thread carries out: done
            // once asked for.
            auto outcome = std::make_shared<ControlVerdict>(ControlVerdict::Failed);
            // The action only files a request for the start thread and sends the monitors a
            // notice, so Done means the start was asked for, not that it succeeded.
            const bool started = action.start(p, programExceptionLine(c), [p, what, outcome]() {
                switch (what) {
                case Action::Start:
                    // Starting a running program logs a line and still reports Done.
                    if (programRuns(p)) {
                        CLogDebug() << "Серверная программа уже запущена: " + QString::fromLocal8Bit(p->PathProg);
                    } else {
                        requestProgramStart(p);
                        notify("Серверная программа запущена: ", p);
                    }
                    *outcome = ControlVerdict::Done;
                    break;
                case Action::Stop:
                    // The stop is done here; the monitors are told afterwards.
                    ProcSrvStop(p);
                    notify("Серверная программа остановлена: ", p);
                    *outcome = ControlVerdict::Done;
                    break;
                case Action::Restart:
                    ProcSrvStop(p);
                    // The start thread is gone once the service stops; a
                    // request then would only be misleading.
                    if (g_aIsStoping.load()) {
                        CLogDebug() << "Запуск серверной программы " + ProgramDisplayName(p) +
                                           " отменён: служба останавливается.";
                        *outcome = ControlVerdict::RefusedStopping;
                        break;
                    }
                    requestProgramStart(p);
                    notify("Серверная программа перезапущена: ", p);
                    *outcome = ControlVerdict::Done;
                    break;
                }
            });
            if (!started) {
                CLogDebug() << "Ошибка создания потока команды программы " + ProgramDisplayName(p);
                return ControlVerdict::Failed;
            }
            action.setOutcome(outcome);
        }
        action.wait();
        NoteJournal(JournalEvent::ControlDone, done.message, done.name, done.guid);
        return action.outcome();
    } catch (...) {
        logProgramException(c);
    }
    return ControlVerdict::Failed;
}

void programCommand(SNodeData *data, const ProgramCommand &c)
{
    ownedCommand(data, c, checkProgramCommand, runProgramCommand);
}

// The six commands side by side.
const ServerCommand kStartServer{"SrvSTART_SRV_T_COMMAND",
    "Ошибка запуска сервера. Не верное кол-во аргументов для запуска: ",
    true,
    "Пришла команда на запуск сервера:",
    "адрес отправителя:",
    &CUDPThread::m_START_SRV_Mutex,
    "Не найден запускаемый сервер или сервер не задействован:",
    "Не найдена серверная группа для сервера:",
    "Указан не верный пароль для запуска сервера: ",
    Action::Start};
const ServerCommand kStopServer{"SrvSTOP_SRV_T_COMMAND",
    "Ошибка остановки сервера. Не верное кол-во аргументов для останова: ",
    true,
    "Пришла команда на остановку сервера: [",
    "] адрес отправителя:",
    &CUDPThread::m_STOP_SRV_Mutex,
    "Не найден останавливаемый сервер: ",
    "Не найдена серверная группа для сервера: ",
    "Указан не верный пароль для остановки сервера: ",
    Action::Stop};
// The restart row has no early stopping check and uses the stop mutex; its not-found and no-group
// texts are the stop row's.
const ServerCommand kRestartServer{"SrvRESTART_SRV_T_COMMAND",
    "Ошибка перезапуска сервера. Не верное кол-во аргументов: ",
    false,
    "Пришла команда на перезапуск сервера: [",
    "] адрес отправителя:",
    &CUDPThread::m_STOP_SRV_Mutex,
    "Не найден останавливаемый сервер: ",
    "Не найдена серверная группа для сервера: ",
    "Указан не верный пароль для перезапуска сервера: ",
    Action::Restart};
// Only this program row logs an unknown GUID.
const ProgramCommand kStartProgram{"SrvSTART_SRVPROG_T_COMMAND",
    "Ошибка запуска серверной программы. Не верное кол-во аргументов для запуска: ",
    "Пришла команда на запуск серверной программы:",
    &CUDPThread::m_START_SRVPROG_Mutex,
    true,
    "Указан не верный пароль для запуска программы: ",
    Action::Start};
const ProgramCommand kStopProgram{"SrvSTOP_SRVPROG_T_COMMAND",
    "Ошибка остановки серверной программы. Не верное кол-во аргументов для остановки: ",
    "Пришла команда на остановку серверной программы:",
    &CUDPThread::m_STOP_SRVPROG_Mutex,
    false,
    "Указан не верный пароль для остановки программы: ",
    Action::Stop};
const ProgramCommand kRestartProgram{"SrvRESTART_SRVPROG_T_COMMAND",
    "Ошибка перезапуска серверной программы. Не верное кол-во аргументов для остановки: ",
    "Пришла команда на перезапуск серверной программы:",
    &CUDPThread::m_STOP_SRVPROG_Mutex,
    false,
    "Указан не верный пароль для перезапуска программы: ",
    Action::Restart};

}  // namespace

// Thread entry points: each owns `data` and settles its outcome before returning.
void SrvSTART_SRV_T_COMMAND(SNodeData *data) { serverCommand(data, kStartServer); }
void SrvSTOP_SRV_T_COMMAND(SNodeData *data) { serverCommand(data, kStopServer); }
void SrvRESTART_SRV_T_COMMAND(SNodeData *data) { serverCommand(data, kRestartServer); }
void SrvSTART_SRVPROG_T_COMMAND(SNodeData *data) { programCommand(data, kStartProgram); }
void SrvSTOP_SRVPROG_T_COMMAND(SNodeData *data) { programCommand(data, kStopProgram); }
void SrvRESTART_SRVPROG_T_COMMAND(SNodeData *data) { programCommand(data, kRestartProgram); }

namespace {

// Any kind that is not a server command gives null, which sends callers on to the program table.
const ServerCommand *serverRow(ControlCommand which)
{
    switch (which) {
    case ControlCommand::StartServer: return &kStartServer;
    case ControlCommand::StopServer: return &kStopServer;
    case ControlCommand::RestartServer: return &kRestartServer;
    default: return nullptr;
    }
}

const ProgramCommand *programRow(ControlCommand which)
{
    switch (which) {
    case ControlCommand::StartProgram: return &kStartProgram;
    case ControlCommand::StopProgram: return &kStopProgram;
    case ControlCommand::RestartProgram: return &kRestartProgram;
    default: return nullptr;
    }
}

}  // namespace

// Only the check stage: on Accepted, `target` holds the configured GUID that RunControlCommand
// expects later. Any kind outside both tables is refused as BadRequest.
ControlCheck CheckControlCommand(ControlCommand which, const SNodeData &data, QString *target, ControlVerdict *refusal)
{
    if (const ServerCommand *c = serverRow(which))
        return checkServerCommand(data, *c, target, refusal);
    if (const ProgramCommand *c = programRow(which))
        return checkProgramCommand(data, *c, target, refusal);
    return refuse(refusal, ControlVerdict::BadRequest);
}

// Runs a command that was already checked; the target is looked up again there, and UnknownTarget
// results if it has left the configuration.
ControlVerdict RunControlCommand(ControlCommand which, const QString &target)
{
    if (const ServerCommand *c = serverRow(which))
        return runServerCommand(target, *c);
    if (const ProgramCommand *c = programRow(which))
        return runProgramCommand(target, *c);
    return ControlVerdict::BadRequest;
}

// Decimal text becomes hex, right-aligned in eight places and padded with spaces: "255" gives "0x
// ff". Text that does not parse as a number, such as "abc", gives "0xabc".
QString FormatUserId(const QString &id)
{
    bool ok = false;
    const qulonglong value = id.toULongLong(&ok, 10);
    return "0x" + (ok ? QString("%1").arg(value, 8, 16, QChar(' ')) : id);
}

// True only once the packet has been posted to the server's client link; every refusal and failure
// returns false.
bool SrvDISCONNECT_USER_COMMAND(const QStringList &args, uint32_t peer)
{
    try {
        const Peer from(peer);
        // A wrong argument count or a throttled peer is refused without a log line.
        if (args.size() != kDisconnectArgs || !PeerMayTryPassword(from.hostAddress()))
            return false;
        const QString &guid = args.at(kArgServer);
        // Both identifiers are checked before either appears in a log line other than through
        // LogCap.
        if (!IsDecimalId(args.at(kArgUser)) || !IsIdentifierText(guid)) {
            CLogDebug() << "Отклонена команда на отключение пользователя: идентификатор неверной формы:"
                        << LogCap(args.at(kArgUser)) << LogCap(guid) << "адрес отправителя:" << from.hostName()
                        << from.hostAddress();
            return false;
        }
        const QString user = FormatUserId(args.at(kArgUser));
        // The descriptor stays listed, and so alive, while the model lock is held.
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        SSrvDescr *s = findServer(guid);
        if (!s) {
            CLogDebug() << "Не найден сервер, для отключения клиента:" << LogCap(guid);
            return false;
        }
        CLogDebug() << "Пришла команда на отключение пользователя:" << user << "адрес отправителя:"
                    << from.hostName() << from.hostAddress();
        const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(s->GroupGUID));
        if (!group) {
            CLogDebug() << "Не найдена серверная группа:" << QString::fromLocal8Bit(s->GroupGUID) << LogCap(guid);
            return false;
        }
        switch (CheckPasswordGuarded(args.at(kArgPassword), args.at(kArgKey), group, from.hostAddress(),
                                     QString::fromLocal8Bit(s->GUID))) {
        case GuardedPassword::Accepted:
            break;
        case GuardedPassword::Wrong:
            CLogDebug() << "Указан не верный пароль для отключения пользователя:" << user;
            NoteJournal(JournalEvent::PasswordRefused, "Указан не верный пароль для отключения пользователя: " + user);
            return false;
        // A guarded refusal returns false silently, since the guard deals with the guessing peer.
        case GuardedPassword::Refused:
            return false;
        }
        // The read lock on the descriptor is held for the rest of the exchange with the link.
        ReadLocker lock(s->lock);
        RVXCli *link = s->clientLink.load();
        if (!link) {
            // Nothing reached the server: the caller learns it failed.
            CLogDebug() << "m_pSes=0, SrvDISCONNECT_USER_COMMAND";
            return false;
        }
        RVRRec *rec = nullptr;
        // Asks the link for an empty packet record; a nonzero code or a null record ends the
        // command.
        const int rc = RVXCliRequest(link, "_PACKET", &rec, 0);
        if (rc != 0 || !rec || rec->Hdr.Type != kTypePacket) {
            // A record that exists but has the wrong type is freed before returning.
            if (rec)
                RVRRecFree(rec);
            CLogDebug() << "Ошибка подготовки команды отключения пользователя" << user << "серверу" << serverName(s)
                        << "Код ошибки:" << rc;
            return false;
        }
        // The raw decimal id is sent, not its hex form from FormatUserId, which is used only for
        // logging.
        const QByteArray id = args.at(kArgUser).toUtf8();
        // The packet name is sent without its terminator, followed by the id bytes as the data
        // field.
        if (RVRSetAsText(kPacketName, rec, uint32_t(sizeof kDisconnectUser - 1), kDisconnectUser) != 0 ||
            RVRSetAsText(kPacketData, rec, uint32_t(id.size()), id.constData()) != 0) {
            RVRRecFree(rec);
            CLogDebug() << "Ошибка подготовки команды отключения пользователя" << user << "серверу" << serverName(s);
            return false;
        }
        if (RVXCliPost(link, rec) != 0) {
            CLogDebug() << "Ошибка отправки команды отключения пользователя" << user << "серверу" << serverName(s);
            return false;
        }
        return true;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::SrvDISCONNECT_USER_COMMAND()";
        return false;
    }
}
