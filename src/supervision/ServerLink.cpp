#include "supervision/ServerLink.h"

#include <QList>
#include <cstring>
#include <mutex>

#include "core/ConfigModel.h"
#include "core/CoreRecordFields.h"
#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "core/LogText.h"
#include "core/ServiceGlobals.h"
#include "supervision/LinkPass.h"
#include "supervision/LinkScheduler.h"
#include "supervision/ServerLifecycle.h"

namespace srvlink {

const char *const kLogin = "TrkSys_Service";
const char *const kPassword = "VenKal_Morbust";
const char *const kServiceInfo = "SERVICE_INFO";

namespace {

// Record type numbers and field positions of the core types the link uses.
constexpr int32_t kTypeResult = 1;   // _Code, _Text, _Data
constexpr int32_t kTypePacket = 6;   // _Name, _Data

QByteArray fieldBytes(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QByteArray();
    return QByteArray(static_cast<const char *>(bytes), static_cast<int>(length));
}

}  // namespace

namespace {

// What the log last said about a server's texts (SSrvDescr::statusComplaint).
enum : uint8_t { kComplaintNone = 0, kComplaintCut = 1, kComplaintOther = 2 };

// Each field at most kStatusFieldMax bytes, never cut inside a UTF-8 character.
QByteArray cutFields(const QList<QByteArray> &fields, bool *cut)
{
    QByteArray text;
    *cut = false;
    for (int i = 0; i < fields.size(); ++i) {
        QByteArray f = fields[i];
        if (f.size() > kStatusFieldMax) {
            int end = kStatusFieldMax;
            while (end > 0 && (static_cast<unsigned char>(f[end]) & 0xC0) == 0x80)
                --end;
            f.truncate(end);
            *cut = true;
        }
        if (i > 0)
            text += '|';
        text += f;
    }
    return text;
}

}  // namespace

InfoStored StoreServiceInfo(SSrvDescr *own, const QByteArray &data)
{
    const QList<QByteArray> fields = data.split('|');
    if (fields.size() != kStatusFields)
        return InfoStored::Malformed;
    bool cut = false;
    const QByteArray text = cutFields(fields, &cut);
    // The list may change under a restart of the supervised set; the server
    // is written before the list lock is let go.
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    bool listed = false;
    for (const SSrvDescr *s : g_SrvList)
        listed = listed || s == own;
    if (!listed)
        return InfoStored::NotListed;
    uint8_t complaint = kComplaintNone;
    InfoStored result = cut ? InfoStored::Cut : InfoStored::Stored;
    {
        WriteLocker lock(own->lock);
        if (fields.first() != own->GUID) {
            complaint = kComplaintOther;
            result = InfoStored::OtherServer;
        } else {
            own->statusText = QString::fromLocal8Bit(text);
            if (cut)
                complaint = kComplaintCut;
        }
        if (complaint == own->statusComplaint)
            complaint = kComplaintNone;   // said already
        else if (complaint != kComplaintNone || result == InfoStored::Stored)
            own->statusComplaint = complaint;
    }
    if (complaint == kComplaintOther)
        CLogDebug() << "Сервер " + ServerDisplayName(own) + " прислал состояние другого сервера, не принято:"
                    << LogCap(fields.first());
    else if (complaint == kComplaintCut)
        CLogDebug() << "Текст состояния сервера " + ServerDisplayName(own) + " урезан, получено байт:"
                    << static_cast<qlonglong>(data.size());
    return result;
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

namespace {

bool listedLocked(const SSrvDescr *s)
{
    for (const SSrvDescr *listed : g_SrvList)
        if (listed == s)
            return true;
    return false;
}

// Caller holds g_ModelMutex.
LinkEnd endLocked(const SSrvDescr *s, double mark)
{
    if (g_aIsStoping.load())
        return LinkEnd::Stopping;
    if (s->startTime.load() != mark)
        return LinkEnd::Restarted;
    if (!listedLocked(s))
        return LinkEnd::Removed;
    return LinkEnd::None;
}

QString timeText(double t) { return QString::number(t, 'f', 3); }

bool openTo(RVXCli *session, const char *address, const SSrvDescr *s)
{
    return RVXCliOpen(session, address, s->ServerPort, kLogin, kPassword, 0, kOpenTimeoutMs) == 0;
}

// The session becomes the server's link only while the link is still wanted.
// Checked and stored in one hold of the list lock: whoever takes the server
// out of the list (and then closes its link) either sees this session or
// makes this check fail.
bool commitLink(SSrvDescr *s, double mark, RVXCli *session)
{
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    if (endLocked(s, mark) != LinkEnd::None)
        return false;
    WriteLocker lock(s->lock);
    if (s->clientLink.load())
        return false;   // not expected: one connect per link at a time
    s->clientLink = session;
    return true;
}

}  // namespace

void CheckLinkEnds(std::vector<LinkCheck> &links)
{
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    for (LinkCheck &l : links)
        l.end = endLocked(l.server, l.mark);
}

LinkEnd LinkEndOf(const SSrvDescr *s, double mark)
{
    std::lock_guard<std::recursive_mutex> list(g_ModelMutex);
    return endLocked(s, mark);
}

void LogLinkOpened(const SSrvDescr *s)
{
    CLogDebug() << "Открыт поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(s);
}

void LogLinkClosed(const SSrvDescr *s, double mark, LinkEnd why)
{
    const QString closed =
        "Закрылся поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(s) + " Причина: ";
    switch (why) {
    case LinkEnd::Stopping:
        CLogDebug() << closed + "Остановка службы.";
        break;
    case LinkEnd::Restarted:
        CLogDebug() << closed + "Отличаются времена запуска: " + timeText(s->startTime.load()) + " и " +
                           timeText(mark);
        break;
    case LinkEnd::Removed:
        CLogDebug() << closed + "Сервер исключён из конфигурации.";
        break;
    case LinkEnd::None:
        break;
    }
}

bool HasAddress(const SSrvDescr *s) { return s->IP_address_1[0] != 0 || s->IP_address_2[0] != 0; }

bool HasLink(const SSrvDescr *s) { return s->clientLink.load() != nullptr; }

void DropClosedLink(SSrvDescr *s)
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

QByteArray ServiceInfoData() { return ServiceGUID().toLocal8Bit(); }

// The read lock keeps the session from being freed meanwhile. The post only
// queues the frame (or writes it without waiting when the socket takes it).
void PostServiceInfo(SSrvDescr *s, const QByteArray &guid)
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
    if (RVRSetAsText(kPacketName, rec, static_cast<uint32_t>(strlen(kServiceInfo)), kServiceInfo) != 0 ||
        RVRSetAsText(kPacketData, rec, static_cast<uint32_t>(guid.size()), guid.constData()) != 0) {
        RVRRecFree(rec);
        return;
    }
    RVXCliPost(link, rec);
}

bool ConnectLink(SSrvDescr *s, double mark, ConnectWatch &watch)
{
    const bool have1 = s->IP_address_1[0] != 0;
    const bool have2 = s->IP_address_2[0] != 0;
    if (!have1 && !have2)
        return false;
    RVXCli *session = nullptr;
    const int rc = RVXCliCreate(&session);
    if (rc != 0 || !session) {
        CLogDebug() << "Ошибка вызова RVXCliCreate. Объект сессии не создан для сервера: " + ServerDisplayName(s) +
                           " Код ошибки: " + QString::number(rc);
        return false;
    }
    RVXCliSetHandlers(session, CliSockClose, CliMessage);
    RVXCliSetDat(session, s);
    const char *label = nullptr;
    const char *address = nullptr;
    if (watch.attach(session)) {
        if (have1 && openTo(session, s->IP_address_1, s)) {
            label = "IP1";
            address = s->IP_address_1;
        } else if (have2 && !watch.givenUp() && openTo(session, s->IP_address_2, s)) {
            label = "IP2";
            address = s->IP_address_2;
        }
        watch.detach();
    }
    if (!address || !commitLink(s, mark, session)) {
        RVXCliFree(session);
        return false;
    }
    CLogDebug() << QString("Подключились к серверу, адрес (%1): %2 Порт: %3")
                       .arg(label, QString::fromLocal8Bit(address))
                       .arg(s->ServerPort);
    PostServiceInfo(s, ServiceInfoData());
    return true;
}

}  // namespace srvlink

void ServiceThreadSrvClient()
{
    try {
        LinkScheduler::instance().run();
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadSrvClient().";
    }
}

void WakeServerLinks() { LinkScheduler::instance().wake(); }

bool StartServerLinkThread(SSrvDescr *s) { return LinkScheduler::instance().add(s); }

bool ForgetServerLinks(const SSrvDescr *s, int timeoutMs) { return LinkScheduler::instance().forget(s, timeoutMs); }

void CliMessage(RVXCli *session)
{
    RVRRec *msg = nullptr;
    try {
        if (RVXCliGetMessage(session, &msg, -1) != 0 || !msg)
            return;
        auto *own = static_cast<SSrvDescr *>(RVXCliGetDat(session));
        if (own && msg->Hdr.Type == srvlink::kTypeResult) {
            const QByteArray name = srvlink::fieldBytes(msg, kResultText);
            if (QString::fromLocal8Bit(name).compare(srvlink::kServiceInfo, Qt::CaseInsensitive) == 0 &&
                RVRIsNull(kResultData, msg) == 0) {
                // The lines a linked server causes count against it.
                const LogOriginScope origin(("сервер " + ServerDisplayName(own)).toStdString());
                srvlink::StoreServiceInfo(own, srvlink::fieldBytes(msg, kResultData));
            }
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
                           srvlink::CloseReason(code, abnormal != 0, RVXCliClosedByPeer(session) == 1);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CliSockClose().";
    }
}
