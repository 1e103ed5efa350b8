#include "supervision/ServerLink.h"

#include <QList>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ThreadRegistry.h"

namespace srvlink {

const char *const kLogin = "TrkSys_Service";
const char *const kPassword = "VenKal_Morbust";
const char *const kServiceInfo = "SERVICE_INFO";

namespace {

// Record type numbers and field positions of the core types the link uses.
constexpr int32_t kTypeResult = 1;   // _Code, _Text, _Data
constexpr int32_t kTypePacket = 6;   // _Name, _Data
constexpr int kResultText = 1, kResultData = 2;
constexpr int kPacketName = 0, kPacketData = 1;

QByteArray fieldBytes(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QByteArray();
    return QByteArray(static_cast<const char *>(bytes), static_cast<int>(length));
}

}  // namespace

bool StoreServiceInfo(const QByteArray &data)
{
    const QList<QByteArray> fields = data.split('|');
    if (fields.size() != kStatusFields)
        return false;
    const QByteArray &guid = fields.first();
    // The list may change under a restart of the supervised set; the server
    // found is written before the list lock is let go.
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    for (SSrvDescr *s : g_SrvList) {
        if (guid != s->GUID)
            continue;
        WriteLocker lock(s->lock);
        s->statusText = QString::fromLocal8Bit(data);
        return true;
    }
    return false;
}

QString CloseReason(uint32_t code, bool abnormal, bool closedByPeer)
{
    QString text = QString("(0x%1)").arg(code, 16, 16, QChar(' ')) + " ";
    if (abnormal)
        text += "закрыта аварийно";
    else if (closedByPeer)
        text += "закрыта сервером";
    else
        text += "закрыта пользователем";
    return text;
}

}  // namespace srvlink

namespace {

using namespace srvlink;

QString linkName(const SSrvDescr *s) { return ServerDisplayName(s); }

bool stillListed(const SSrvDescr *s)
{
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    for (const SSrvDescr *listed : g_SrvList)
        if (listed == s)
            return true;
    return false;
}

enum class LinkEnd { None, Stopping, Restarted, Removed };

LinkEnd endReason(const SSrvDescr *s, double mark)
{
    if (g_aIsStoping.load())
        return LinkEnd::Stopping;
    if (s->startTime.load() != mark)
        return LinkEnd::Restarted;
    if (!stillListed(s))
        return LinkEnd::Removed;
    return LinkEnd::None;
}

// Wakes link threads; a generation number, so a wake between a thread's look
// at its end conditions and its wait is not lost. The end conditions are read
// outside g_wakeMutex: they take g_ModelMutex, which a waker may hold before.
std::mutex g_wakeMutex;
std::condition_variable g_wake;
uint64_t g_wakeGeneration = 0;   // guarded by g_wakeMutex

uint64_t wakeGeneration()
{
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    return g_wakeGeneration;
}

bool hasAddress(const SSrvDescr *s) { return s->IP_address_1[0] != 0 || s->IP_address_2[0] != 0; }

// Sleeps one pass, waking early only when WakeServerLinks was called. A
// server without any address has nothing to do at a pass: its thread sleeps
// until it is woken to end.
LinkEnd sleepCycle(const SSrvDescr *s, double mark)
{
    const bool idle = !hasAddress(s);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCycleMs);
    for (;;) {
        const uint64_t seen = wakeGeneration();
        const LinkEnd end = endReason(s, mark);
        if (end != LinkEnd::None)
            return end;
        std::unique_lock<std::mutex> lock(g_wakeMutex);
        auto woken = [&]() { return g_wakeGeneration != seen; };
        if (idle) {
            g_wake.wait(lock, woken);
        } else if (!g_wake.wait_until(lock, until, woken)) {
            lock.unlock();
            return endReason(s, mark);
        }
    }
}

QString timeText(double t) { return QString::number(t, 'f', 3); }

// Frees a session that is no longer open (closed by the server or the network).
void dropClosedLink(SSrvDescr *s)
{
    RVXCli *stale = nullptr;
    {
        WriteLocker lock(s->lock);
        RVXCli *link = s->clientLink.load();
        if (link && RVXCliIsOpen(link) != 1)
            stale = s->clientLink.exchange(nullptr);
    }
    // Freed outside the lock: freeing waits for a close handler, which takes it.
    if (stale)
        RVXCliFree(stale);
}

bool openTo(RVXCli *session, const char *address, const SSrvDescr *s)
{
    return RVXCliOpen(session, address, s->ServerPort, kLogin, kPassword, 0, kOpenTimeoutMs) == 0;
}

void commitLink(SSrvDescr *s, RVXCli *session, const char *label, const char *address)
{
    RVXCli *surplus = nullptr;
    {
        WriteLocker lock(s->lock);
        if (!s->clientLink.load())
            s->clientLink = session;
        else
            surplus = session;   // not expected: only this thread connects
    }
    if (surplus) {
        RVXCliFree(surplus);
        return;
    }
    CLogDebug() << QString("Подключились к серверу, адрес (%1): %2 Порт: %3")
                       .arg(label, QString::fromLocal8Bit(address))
                       .arg(s->ServerPort);
}

void connectLink(SSrvDescr *s)
{
    const bool have1 = s->IP_address_1[0] != 0;
    const bool have2 = s->IP_address_2[0] != 0;
    if (!have1 && !have2)
        return;
    RVXCli *session = nullptr;
    const int rc = RVXCliCreate(&session);
    if (rc != 0 || !session) {
        CLogDebug() << "Ошибка вызова RVXCliCreate. Объект сессии не создан для сервера: " + linkName(s) +
                           " Код ошибки: " + QString::number(rc);
        return;
    }
    RVXCliSetHandlers(session, CliSockClose, CliMessage);
    RVXCliSetDat(session, s);
    if (have1 && openTo(session, s->IP_address_1, s)) {
        commitLink(s, session, "IP1", s->IP_address_1);
        return;
    }
    if (have2 && openTo(session, s->IP_address_2, s)) {
        commitLink(s, session, "IP2", s->IP_address_2);
        return;
    }
    RVXCliFree(session);
}

// Posts the SERVICE_INFO packet; the read lock keeps the session from being
// freed meanwhile.
void postServiceInfo(SSrvDescr *s)
{
    ReadLocker lock(s->lock);
    RVXCli *link = s->clientLink.load();
    if (!link || RVXCliIsOpen(link) != 1)
        return;
    RVRRec *rec = nullptr;
    if (RVXCliRequest(link, "_PACKET", &rec, 0) != 0 || !rec)
        return;
    if (rec->Hdr.Type != kTypePacket) {
        RVRRecFree(rec);
        return;
    }
    const QByteArray guid = ServiceGUID().toLocal8Bit();
    if (RVRSetAsText(kPacketName, rec, static_cast<uint32_t>(strlen(kServiceInfo)), kServiceInfo) != 0 ||
        RVRSetAsText(kPacketData, rec, static_cast<uint32_t>(guid.size()), guid.constData()) != 0) {
        RVRRecFree(rec);
        return;
    }
    RVXCliPost(link, rec);
}

}  // namespace

void ServiceThreadSrvClient(SSrvDescr *s)
{
    try {
        const double mark = s->startTime.load();
        const QString name = linkName(s);
        const QString closed = "Закрылся поток связи \"Служба <--> Сервер\", для сервера: " + name + " Причина: ";
        CLogDebug() << "Открыт поток связи \"Служба <--> Сервер\", для сервера: " + name;
        for (;;) {
            switch (sleepCycle(s, mark)) {
            case LinkEnd::Stopping:
                CLogDebug() << closed + "Остановка службы.";
                return;
            case LinkEnd::Restarted:
                CLogDebug() << closed + "Отличаются времена запуска: " + timeText(s->startTime.load()) + " и " +
                                   timeText(mark);
                return;
            case LinkEnd::Removed:
                CLogDebug() << closed + "Сервер исключён из конфигурации.";
                return;
            case LinkEnd::None:
                break;
            }
            dropClosedLink(s);
            if (!s->clientLink.load())
                connectLink(s);
            postServiceInfo(s);
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadSrvClient().";
    }
}

void WakeServerLinks()
{
    {
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        ++g_wakeGeneration;
    }
    g_wake.notify_all();
}

bool StartServerLinkThread(SSrvDescr *s)
{
    return ThreadRegistry::instance().start(s, [s]() { ServiceThreadSrvClient(s); });
}

void CliMessage(RVXCli *session)
{
    RVRRec *msg = nullptr;
    try {
        if (RVXCliGetMessage(session, &msg, -1) != 0 || !msg)
            return;
        if (msg->Hdr.Type == kTypeResult) {
            const QByteArray name = fieldBytes(msg, kResultText);
            if (QString::fromLocal8Bit(name).compare(kServiceInfo, Qt::CaseInsensitive) == 0 &&
                RVRIsNull(kResultData, msg) == 0)
                StoreServiceInfo(fieldBytes(msg, kResultData));
        }
    } catch (...) {
    }
    if (msg)
        RVXCliPrmFree(msg);
}

void CliSockClose(RVXCli *session, uint32_t code, int abnormal)
{
    try {
        auto *s = static_cast<SSrvDescr *>(RVXCliGetDat(session));
        if (!s)
            return;
        {
            WriteLocker lock(s->lock);
            s->statusText.clear();
        }
        CLogDebug() << "Сессия обмена с сервером " + ServerDisplayName(s) + " " +
                           CloseReason(code, abnormal != 0, RVXCliClosedByPeer(session) == 1);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CliSockClose().";
    }
}
