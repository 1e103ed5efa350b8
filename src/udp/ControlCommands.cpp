#include "udp/ControlCommands.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/PasswordCheck.h"
#include "core/ServiceGlobals.h"
#include "supervision/ProgramControl.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ThreadRegistry.h"
#include "udp/CUDPThread.h"
#include "udp/NodeData.h"

namespace {

constexpr int kPeerBufferSize = 128;
constexpr int kControlArgs = 3;
constexpr int kDisconnectArgs = 4;
enum { kArgPassword = 0, kArgKey = 1, kArgTarget = 2, kArgUser = 2, kArgServer = 3 };
// Field positions of _PACKET.
enum { kPacketName = 0, kPacketData = 1 };
constexpr int kTypePacket = 6;
const char kDisconnectUser[] = "DISCONNECT_USER";

// The peer's host name and address as the library gives them.
struct Peer {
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
    char name[kPeerBufferSize] = {0};
    char address[kPeerBufferSize] = {0};
};

bool sameGuid(const char *guid, const QString &wanted)
{
    return QString::fromLocal8Bit(guid).compare(wanted, Qt::CaseInsensitive) == 0;
}

// Caller holds g_ModelMutex.
SSrvDescr *findServer(const QString &guid)
{
    for (SSrvDescr *s : g_SrvList)
        if (sameGuid(s->GUID, guid))
            return s;
    return nullptr;
}

SProgDescr *findProgram(const QString &guid)
{
    for (SProgDescr *p : g_ProgList)
        if (sameGuid(p->GUID, guid))
            return p;
    return nullptr;
}

bool serverListed(const SSrvDescr *s)
{
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    return g_SrvList.contains(const_cast<SSrvDescr *>(s));
}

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
    bool start(const void *owner, std::function<void()> action)
    {
        auto done = m_done;
        return ThreadRegistry::instance().start(owner, [action = std::move(action), done]() {
            try {
                action();
            } catch (...) {
            }
            done->set_value();
        });
    }
    void wait() { m_done->get_future().wait(); }

private:
    std::shared_ptr<std::promise<void>> m_done = std::make_shared<std::promise<void>>();
};

// The start part of a server command. A start while the service stops, or
// for a server that was taken out of the list meanwhile, would leave a child
// behind nobody stops: it is refused, or undone when it raced with the stop.
void startServerChecked(SSrvDescr *s)
{
    if (g_aIsStoping.load()) {
        CLogDebug() << "Запуск сервера " + serverName(s) + " отменён: служба останавливается.";
        return;
    }
    if (_startServer(s) != 1)
        return;
    if (g_aIsStoping.load() || !serverListed(s)) {
        CLogDebug() << "Сервер " + serverName(s) + " остановлен: служба останавливается или сервер удалён из конфигурации.";
        _stopServer(s);
    }
}

enum class Action { Start, Stop, Restart };

struct ServerCommand {
    const char *handler;        // for the exception line
    const char *countText;
    bool stoppingCheck;
    const char *arrivalText;
    bool arrivalBrackets;
    QMutex *mutex;
    const char *notFoundText;
    const char *noGroupText;
    const char *wrongPasswordText;
    Action action;
};

// A control command for the journal once its action ended.
struct DoneNote {
    QString message, name, guid;
};

struct ProgramCommand {
    const char *handler;
    const char *countText;
    const char *arrivalText;
    QMutex *mutex;
    bool logNotFound;
    const char *wrongPasswordText;
    Action action;
};

void logCount(const char *text, int count, const Peer &peer)
{
    CLogDebug() << QString::fromUtf8(text) + QString::number(count) + " Хост: " + peer.hostName() + "\\" +
                       peer.hostAddress();
}

// The command's arguments are exactly the control command's; otherwise the
// count is logged with the sender.
bool hasControlArgs(const SNodeData &data, const char *countText)
{
    if (data.args.size() == kControlArgs)
        return true;
    logCount(countText, data.args.size(), Peer(data.peer));
    return false;
}

void runServerCommand(SNodeData *data, const ServerCommand &c)
{
    const std::unique_ptr<SNodeData> owned(data);
    if (!owned || !hasControlArgs(*owned, c.countText))
        return;
    const QStringList &args = owned->args;
    const Peer peer(owned->peer);
    if (c.stoppingCheck && g_aIsStoping.load())
        return;
    const QString &guid = args.at(kArgTarget);
    try {
        if (c.arrivalBrackets)
            CLogDebug() << c.arrivalText << guid + "]" << "адрес отправителя:" << peer.hostName()
                        << peer.hostAddress();
        else
            CLogDebug() << c.arrivalText << guid << "адрес отправителя:" << peer.hostName() << peer.hostAddress();
        QMutexLocker serial(c.mutex);
        TaggedAction action;
        DoneNote done;   // what the journal is told once the action ended
        {
            std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
            SSrvDescr *s = findServer(guid);
            if (!s) {
                CLogDebug() << QString::fromUtf8(c.notFoundText) + guid;
                return;
            }
            const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(s->GroupGUID));
            if (!group) {
                CLogDebug() << QString::fromUtf8(c.noGroupText) + QString::fromLocal8Bit(s->GroupGUID) +
                                   QString::number(s->ServerPort);
                return;
            }
            if (!CheckPassword(args.at(kArgPassword), args.at(kArgKey), group)) {
                CLogDebug() << QString::fromUtf8(c.wrongPasswordText) + serverName(s);
                NoteJournal(JournalEvent::PasswordRefused, QString::fromUtf8(c.wrongPasswordText) + serverName(s),
                            QString::fromStdString(srvctl::JournalTagOf(s)), s->GUID);
                return;
            }
            done = {QStringLiteral("Команда %1 выполнена: ").arg(QLatin1String(c.handler)) + serverName(s),
                    QString::fromStdString(srvctl::JournalTagOf(s)), QString::fromLatin1(s->GUID)};
            const Action what = c.action;
            const bool started = action.start(s, [s, what]() {
                switch (what) {
                case Action::Start:
                    // _startServer refuses a server with a child of its own
                    // and says so; one line per refused start.
                    if (s->started.load())
                        CLogDebug() << "Этот сервер уже был запущен...";
                    else
                        startServerChecked(s);
                    break;
                case Action::Stop:
                    _stopServer(s);
                    break;
                case Action::Restart:
                    _stopServer(s);
                    startServerChecked(s);
                    break;
                }
            });
            if (!started) {
                CLogDebug() << "Ошибка создания потока команды сервера " + serverName(s);
                return;
            }
        }
        action.wait();
        NoteJournal(JournalEvent::ControlDone, done.message, done.name, done.guid);
    } catch (...) {
        CLogDebug() << QString("Неожиданное исключение: CUDPThread::") + c.handler + "()";
    }
}

void notify(const char *text, const SProgDescr *p)
{
    SendMonitorsMessage(QtInfoMsg, QString::fromUtf8(text) + QString::fromLocal8Bit(p->PathProg));
}

bool programRuns(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner != nullptr;
}

void requestProgramStart(SProgDescr *p)
{
    p->stopRequested = false;
    p->startRequest = true;
}

void runProgramCommand(SNodeData *data, const ProgramCommand &c)
{
    const std::unique_ptr<SNodeData> owned(data);
    if (!owned || !hasControlArgs(*owned, c.countText))
        return;
    const QStringList &args = owned->args;
    const Peer peer(owned->peer);
    if (g_aIsStoping.load())
        return;
    const QString &guid = args.at(kArgTarget);
    try {
        CLogDebug() << c.arrivalText << guid << " адрес отправителя:" << peer.hostName() << peer.hostAddress();
        QMutexLocker serial(c.mutex);
        TaggedAction action;
        DoneNote done;   // what the journal is told once the action ended
        {
            std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
            SProgDescr *p = findProgram(guid);
            if (!p) {
                if (c.logNotFound)
                    CLogDebug() << "Серверная программа не найдена. Описание: GUID = " + guid + " Len Pwd\\Key = " +
                                       QString::number(args.at(kArgPassword).size()) + "\\" +
                                       QString::number(args.at(kArgKey).size());
                return;
            }
            const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(p->GroupGUID));
            if (!group) {
                CLogDebug() << "Не найдена серверная группа для программы: " + QString::fromLocal8Bit(p->GroupGUID);
                return;
            }
            if (!CheckPassword(args.at(kArgPassword), args.at(kArgKey), group)) {
                CLogDebug() << QString::fromUtf8(c.wrongPasswordText) + QString::fromLocal8Bit(p->GroupGUID);
                NoteJournal(JournalEvent::PasswordRefused,
                            QString::fromUtf8(c.wrongPasswordText) + QString::fromLocal8Bit(p->GroupGUID),
                            QString::fromStdString(progctl::JournalTagOf(p)), p->GUID);
                return;
            }
            done = {QStringLiteral("Команда %1 выполнена: ").arg(QLatin1String(c.handler)) + ProgramDisplayName(p),
                    QString::fromStdString(progctl::JournalTagOf(p)), QString::fromLatin1(p->GUID)};
            const Action what = c.action;
            const bool started = action.start(p, [p, what]() {
                switch (what) {
                case Action::Start:
                    if (programRuns(p)) {
                        CLogDebug() << "Серверная программа уже запущена: " + QString::fromLocal8Bit(p->PathProg);
                    } else {
                        requestProgramStart(p);
                        notify("Серверная программа запущена: ", p);
                    }
                    break;
                case Action::Stop:
                    ProcSrvStop(p);
                    notify("Серверная программа остановлена: ", p);
                    break;
                case Action::Restart:
                    ProcSrvStop(p);
                    // The start thread is gone once the service stops; a
                    // request then would only be misleading.
                    if (g_aIsStoping.load()) {
                        CLogDebug() << "Запуск серверной программы " + ProgramDisplayName(p) +
                                           " отменён: служба останавливается.";
                        break;
                    }
                    requestProgramStart(p);
                    notify("Серверная программа перезапущена: ", p);
                    break;
                }
            });
            if (!started) {
                CLogDebug() << "Ошибка создания потока команды программы " + ProgramDisplayName(p);
                return;
            }
        }
        action.wait();
        NoteJournal(JournalEvent::ControlDone, done.message, done.name, done.guid);
    } catch (...) {
        if (c.action == Action::Start)
            CLogDebug() << "EXCEPTION CUDPThread::SrvSTART_SRVPROG_T_COMMAND()";
        else
            CLogDebug() << QString("Неожиданное исключение: CUDPThread::") + c.handler + "()";
    }
}

}  // namespace

void SrvSTART_SRV_T_COMMAND(SNodeData *data)
{
    static const ServerCommand c{"SrvSTART_SRV_T_COMMAND",
                                 "Ошибка запуска сервера. Не верное кол-во аргументов для запуска: ",
                                 true,
                                 "Пришла команда на запуск сервера:",
                                 false,
                                 &CUDPThread::m_START_SRV_Mutex,
                                 "Не найден запускаемый сервер или сервер не задействован:",
                                 "Не найдена серверная группа для сервера:",
                                 "Указан не верный пароль для запуска сервера: ",
                                 Action::Start};
    runServerCommand(data, c);
}

void SrvSTOP_SRV_T_COMMAND(SNodeData *data)
{
    static const ServerCommand c{"SrvSTOP_SRV_T_COMMAND",
                                 "Ошибка остановки сервера. Не верное кол-во аргументов для останова: ",
                                 true,
                                 "Пришла команда на остановку сервера: [",
                                 true,
                                 &CUDPThread::m_STOP_SRV_Mutex,
                                 "Не найден останавливаемый сервер: ",
                                 "Не найдена серверная группа для сервера: ",
                                 "Указан не верный пароль для остановки сервера: ",
                                 Action::Stop};
    runServerCommand(data, c);
}

void SrvRESTART_SRV_T_COMMAND(SNodeData *data)
{
    static const ServerCommand c{"SrvRESTART_SRV_T_COMMAND",
                                 "Ошибка перезапуска сервера. Не верное кол-во аргументов: ",
                                 false,
                                 "Пришла команда на перезапуск сервера: [",
                                 true,
                                 &CUDPThread::m_STOP_SRV_Mutex,
                                 "Не найден останавливаемый сервер: ",
                                 "Не найдена серверная группа для сервера: ",
                                 "Указан не верный пароль для перезапуска сервера: ",
                                 Action::Restart};
    runServerCommand(data, c);
}

void SrvSTART_SRVPROG_T_COMMAND(SNodeData *data)
{
    static const ProgramCommand c{"SrvSTART_SRVPROG_T_COMMAND",
                                  "Ошибка запуска серверной программы. Не верное кол-во аргументов для запуска: ",
                                  "Пришла команда на запуск серверной программы:",
                                  &CUDPThread::m_START_SRVPROG_Mutex,
                                  true,
                                  "Указан не верный пароль для запуска программы: ",
                                  Action::Start};
    runProgramCommand(data, c);
}

void SrvSTOP_SRVPROG_T_COMMAND(SNodeData *data)
{
    static const ProgramCommand c{"SrvSTOP_SRVPROG_T_COMMAND",
                                  "Ошибка остановки серверной программы. Не верное кол-во аргументов для остановки: ",
                                  "Пришла команда на остановку серверной программы:",
                                  &CUDPThread::m_STOP_SRVPROG_Mutex,
                                  false,
                                  "Указан не верный пароль для остановки программы: ",
                                  Action::Stop};
    runProgramCommand(data, c);
}

void SrvRESTART_SRVPROG_T_COMMAND(SNodeData *data)
{
    static const ProgramCommand c{"SrvRESTART_SRVPROG_T_COMMAND",
                                  "Ошибка перезапуска серверной программы. Не верное кол-во аргументов для остановки: ",
                                  "Пришла команда на перезапуск серверной программы:",
                                  &CUDPThread::m_STOP_SRVPROG_Mutex,
                                  false,
                                  "Указан не верный пароль для перезапуска программы: ",
                                  Action::Restart};
    runProgramCommand(data, c);
}

QString FormatUserId(const QString &id)
{
    bool ok = false;
    const qulonglong value = id.toULongLong(&ok, 10);
    return "0x" + (ok ? QString("%1").arg(value, 8, 16, QChar(' ')) : id);
}

bool SrvDISCONNECT_USER_COMMAND(const QStringList &args, uint32_t peer)
{
    try {
        const Peer from(peer);
        if (args.size() != kDisconnectArgs)
            return false;
        const QString user = FormatUserId(args.at(kArgUser));
        const QString &guid = args.at(kArgServer);
        // The descriptor stays listed, and so alive, while the model lock is held.
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        SSrvDescr *s = findServer(guid);
        if (!s) {
            CLogDebug() << "Не найден сервер, для отключения клиента:" << guid;
            return false;
        }
        CLogDebug() << "Пришла команда на отключение пользователя:" << user << "адрес отправителя:"
                    << from.hostName() << from.hostAddress();
        const SGroupDescr *group = FindGroupByGUID(QString::fromLocal8Bit(s->GroupGUID));
        if (!group) {
            CLogDebug() << "Не найдена серверная группа:" << QString::fromLocal8Bit(s->GroupGUID) << guid;
            return false;
        }
        if (!CheckPassword(args.at(kArgPassword), args.at(kArgKey), group)) {
            CLogDebug() << "Указан не верный пароль для отключения пользователя:" << user;
            NoteJournal(JournalEvent::PasswordRefused, "Указан не верный пароль для отключения пользователя: " + user);
            return false;
        }
        ReadLocker lock(s->lock);
        RVXCli *link = s->clientLink.load();
        if (!link) {
            // Nothing reached the server: the caller learns it failed.
            CLogDebug() << "m_pSes=0, SrvDISCONNECT_USER_COMMAND";
            return false;
        }
        RVRRec *rec = nullptr;
        if (RVXCliRequest(link, "_PACKET", &rec, 0) != 0 || !rec)
            return false;
        if (rec->Hdr.Type != kTypePacket) {
            RVRRecFree(rec);
            return false;
        }
        const QByteArray id = args.at(kArgUser).toUtf8();
        if (RVRSetAsText(kPacketName, rec, uint32_t(sizeof kDisconnectUser - 1), kDisconnectUser) != 0 ||
            RVRSetAsText(kPacketData, rec, uint32_t(id.size()), id.constData()) != 0) {
            RVRRecFree(rec);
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
