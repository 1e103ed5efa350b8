#include "RVXServer/RVXServer.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RVXServerRegistry.h"
#include "RVXServer/RecordTypes.h"
#include "core/LogDebug.h"

NonRecursiveRWLock g_CliSes;

namespace {

// The information line of each error code of RVSockSrvOpen (-1 .. -8).
const char *const kOpenErrorInfo[] = {
    "ERROR info: Недостаточно оперативной памяти",
    "ERROR info: Модуль не активен",
    "ERROR info: Сервер или соединение не создан(о)",
    "ERROR info: Неверный идентификатор соединения или тип соединения не соответствует операции",
    "ERROR info: Неверные параметры при задании опций датаграмм",
    "ERROR info: Неверные данные по каналу. Соединение закрывается",
    "ERROR info: Данные по каналу не переданы",
    "ERROR info: Операция отвергнута т.к. модуль в процессе останова",
};

}  // namespace

// The log names the records this framework defines.
RVXServer::RVXServer() { SetLogRecordNamer(&RvxTypeLogName); }

RVXServer::~RVXServer()
{
    Close();
    WaitSendsDrained();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_types.Free();
}

void RVXServer::TypesPrepare()
{
    m_types.PrepareCore();
}

int RVXServer::TypesAdd(const char *definition)
{
    return m_types.Add(definition);
}

bool RVXServer::TypesDel(int number)
{
    return m_types.Del(number);
}

void RVXServer::OnSockClose(bool)
{
}

bool RVXServer::Open(int port, const char *name)
{
    try {
        Close();
        // Records of an earlier opening may still use the old type objects.
        WaitSendsDrained();
        TypesPrepare();
    } catch (const RVXFault &fault) {
        CLogDebug() << "ERROR: RVXServer::Open() TypesPrepare() error code:" << fault.code;
        return false;
    } catch (...) {
        CLogDebug() << "ERROR: RVXServer::Open() TypesPrepare().";
        return false;
    }

    uint32_t handle = 0;
    RVXServerRegistry::BeginOpen();
    const int rc = RVSockSrvOpen(port, &RVXServer::_SockSrvEvent, &handle, name);
    if (rc == 0) {
        m_hSocket.store(handle);
        m_bClosing.store(false);
        m_bClosedMark.store(false);
        {
            std::lock_guard<std::mutex> lock(m_Mutex_SrvClose);
            m_bSignEnd_SrvClose = true;
        }
        RVXServerRegistry::Add(handle, this);
    }
    RVXServerRegistry::EndOpen();

    if (rc != 0) {
        Close();
        CLogDebug() << "ERROR: Call RVSockSrvOpen(...) returned an error code:" << rc << "Port:" << port;
        if (rc >= -8 && rc <= -1)
            CLogDebug() << kOpenErrorInfo[-rc - 1];
        return false;
    }

    RVSockSetDat(handle, this);
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRunning = true;
        }
        m_thread = std::thread(&RVXServer::ThreadWorkSubscription, this);
    } catch (...) {
        CLogDebug() << "ERROR: RVXServer::Open() не удалось запустить поток передачи событий по подписке.";
        Close();
        return false;
    }
    return true;
}

void RVXServer::Close()
{
    const uint32_t handle = m_hSocket.load();
    if (handle) {
        const int state = RVSockGetState(handle);
        if (state >= 0 && !(state & RVSOCK_STATE_CLOSING) && RVSockClose(handle) == 0)
            m_bClosing.store(true);
        if (state >= 0) {
            // Let the close event run while the server is still reachable, so
            // that the derived server hears of it.
            std::unique_lock<std::mutex> lock(m_Mutex_SrvClose);
            m_condition_SrvClose.wait_for(lock, std::chrono::milliseconds(rvx::kListenerCloseWaitMs),
                                          [this] { return !m_bSignEnd_SrvClose; });
        }
        if (!RVXServerRegistry::Remove(this, rvx::kCallbackDrainWaitMs))
            CLogDebug() << "ERROR: RVXServer::Close() обработчики событий сервера не завершились за"
                        << rvx::kCallbackDrainWaitMs << "мс.";
        RVSockSetDat(handle, nullptr);
        m_hSocket.store(0);
    }
    StopSubscription();
    ClearList();
}

void RVXServer::StopSubscription()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRunning = false;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();   // cannot happen: the thread never closes its server
        else
            m_thread.join();
    }
}

bool RVXServer::SubscriptionRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bRunning;
}

void RVXServer::ClearList()
{
    try {
        std::deque<RVXSrvMsg *> queued;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            queued.swap(m_outQueue);
        }
        for (RVXSrvMsg *msg : queued)
            MsgItemDel(msg);

        WriteLocker lock(g_CliSes);
        while (m_pSesHead)
            delete m_pSesHead;   // unlinks itself
        m_ClosedSesCount.store(0);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: RVXServer::ClearList()";
    }
}

void RVXServer::WaitSendsDrained()
{
    // The last touch of the server by a send-done callback is its decrement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rvx::kSendDrainWaitMs);
    while (m_sendsInFlight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (m_sendsInFlight.load() > 0)
        CLogDebug() << "ERROR: RVXServer: отправка записей не завершилась за" << rvx::kSendDrainWaitMs << "мс.";
}

int RVXServer::PortNo() const
{
    const uint32_t handle = m_hSocket.load();
    if (!handle)
        return 0;
    const int port = RVSockGetPort(handle);
    return port > 0 ? port : 0;
}

void RVXServer::CloseSes()
{
    ReadLocker lock(g_CliSes);
    for (RVXSession *ses = m_pSesHead; ses; ses = ses->m_pNext)
        ses->Close();
}

RVXSession *RVXServer::FindClosedSessionLocked(int *count) const
{
    RVXSession *first = nullptr;
    int n = 0;
    for (RVXSession *ses = m_pSesHead; ses; ses = ses->m_pNext) {
        if (ses->m_hSocket == 0 || ses->m_bClosed.load()) {
            if (!first)
                first = ses;
            ++n;
        }
    }
    if (count)
        *count = n;
    return first;
}

std::vector<RVXSession *> RVXServer::ClosedSessionsLocked() const
{
    std::vector<RVXSession *> closed;
    for (RVXSession *ses = m_pSesHead; ses; ses = ses->m_pNext)
        if (ses->m_hSocket == 0 || ses->m_bClosed.load())
            closed.push_back(ses);
    return closed;
}

void RVXServer::DeleteSessionLocked(RVXSession *ses)
{
    bool wasCounted;
    {
        // The close event handles the session under its mutex: once we hold
        // it, that handler has returned and nothing else will use the session.
        std::lock_guard<std::mutex> lock(ses->m_mutex);
        wasCounted = ses->m_bClosed.load();
    }
    delete ses;
    if (wasCounted) {
        uint32_t n = m_ClosedSesCount.load();
        while (n > 0 && !m_ClosedSesCount.compare_exchange_weak(n, n - 1)) {
        }
    }
}

bool RVXServer::WaitSessionCloseEvent(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex_SrvClose);
    const uint64_t seen = m_SesCloseEvents;
    return m_condition_SrvClose.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return m_SesCloseEvents != seen; });
}

RVXSrvMsg *RVXServer::MsgItemNew(int type)
{
    RVXTypeTable::Entry entry;
    const int count = m_types.Count();
    const bool known = type > 0 && type < count && m_types.Lookup(type, &entry);
    if (!known || entry.isFree || entry.isRequest) {
        CLogDebug() << "ERROR: RVXServer::MsgItemNew() Type =" << type << "TypeNum =" << count
                    << "TypeArr =" << (entry.type != nullptr) << "IsFree =" << entry.isFree
                    << "IsRequest =" << entry.isRequest;
        throw RVXFault{RVX_FAULT_TYPE};
    }
    auto *msg = new (std::nothrow) RVXSrvMsg;
    if (!msg) {
        CLogDebug() << "ERROR: RVXServer::MsgItemNew() STATUS_INSUFFICIENT_MEM." << type;
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    msg->rec = RVRRecNew(entry.type);
    if (!msg->rec) {
        delete msg;
        CLogDebug() << "ERROR: RVXServer::MsgItemNew() -> RVRRecNew() Type =" << type;
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    msg->type = entry.type;
    msg->server = this;
    return msg;
}

void RVXServer::FreeMsg(RVXSrvMsg *msg)
{
    if (msg->rec)
        RVRRecFree(msg->rec);
    delete msg;
}

bool RVXServer::MsgItemDel(RVXSrvMsg *msg)
{
    if (!msg || msg->refs.load() != 0)
        return false;
    FreeMsg(msg);
    return true;
}

bool RVXServer::MsgItemPost(RVXSrvMsg *msg)
{
    if (!msg)
        return false;
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (RVRRecPack(msg->rec, 1, 1) != 0) {
            lock.unlock();
            CLogDebug() << "RVXServer::MsgItemPost(). Ошибка вызова RVRRecPack()";
            MsgItemDel(msg);
            return false;
        }
        if (!m_bRunning) {
            // Nobody will deliver it: the server is closed.
            lock.unlock();
            MsgItemDel(msg);
            return false;
        }
        const bool wasEmpty = m_outQueue.empty();
        m_outQueue.push_back(msg);
        const bool wake = wasEmpty || m_outQueue.size() > rvx::kWakeQueueCount;
        lock.unlock();
        if (wake)
            m_cond.notify_all();
        return true;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: RVXServer::MsgItemPost().";
        MsgItemDel(msg);
        throw;
    }
}

void RVXServer::SetEventSubscription(RVXSession *ses, std::vector<int32_t> codes)
{
    std::sort(codes.begin(), codes.end());
    std::lock_guard<std::mutex> lock(m_mutex);
    ses->m_eventSub.swap(codes);
}

bool RVXServer::SetParamSubscription(RVXSession *ses, std::vector<int32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t others = m_paramSubTotal - ses->m_paramSub.size();
    if (others + ids.size() > rvx::kMaxParamSubscriptionTotal)
        return false;
    m_paramSubTotal = others + ids.size();
    ses->m_paramSub.swap(ids);
    return true;
}

size_t RVXServer::ParamSubscriptionTotal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paramSubTotal;
}

std::vector<int32_t> RVXServer::ParamSubscription(uint32_t socket) const
{
    ReadLocker list(g_CliSes);
    for (const RVXSession *ses = m_pSesHead; ses; ses = ses->Next()) {
        if (ses->Socket() != socket)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        return ses->m_paramSub;
    }
    return {};
}

RVXSubscriptionStats RVXServer::SubscriptionStats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

void RVXServer::SendDone(uint32_t, RVRRec *, int, void *user)
{
    auto *msg = static_cast<RVXSrvMsg *>(user);
    if (!msg)
        return;
    RVXServer *server = msg->server;
    if (msg->refs.fetch_sub(1) == 1)
        FreeMsg(msg);
    if (server)
        server->m_sendsInFlight.fetch_sub(1);   // last touch: the server may go now
}
