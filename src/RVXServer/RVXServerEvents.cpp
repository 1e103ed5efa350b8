// The library's event callback: new connections, records, closes.
#include <new>

#include "RVXServer/RVXLimits.h"
#include "RVXServer/RVXServer.h"
#include "RVXServer/RVXServerRegistry.h"
#include "RVXServer/RecordTypes.h"
#include "core/LogDebug.h"

void RVXServer::_SockSrvEvent(int event, uint32_t sock, RVSockEvData *data)
{
    try {
        const int state = RVSockGetState(sock);
        const bool listener = state >= 0 && (state & RVSOCK_STATE_LISTEN);
        const uint32_t listenerHandle = listener ? sock : RVSockGetServer(sock);
        RVXServerRegistry::Ref server = RVXServerRegistry::Acquire(listenerHandle, event == 1);

        switch (event) {
        case 1:
            if (RVSockGetPort(sock) < 0) {
                CLogDebug() << "Ошибка вызова RVSockGetPort()";
                RVSockClose(sock);
                return;
            }
            if (!server) {
                CLogDebug() << "Ошибка вызова reinterpret_cast<RVXServer*>(g_pServerApp)";
                RVSockClose(sock);
                return;
            }
            server.get()->OnNewConnection(sock);
            return;
        case 0:
            if (server && data)
                server.get()->OnRecord(sock, data);
            return;
        case 2:
        case 3:
            if (!server)
                return;
            try {
                if (listener)
                    server.get()->OnListenerClosed(event == 3);
                else
                    server.get()->OnSessionClosed(sock, event == 3);
            } catch (...) {
                CLogDebug() << "Неожиданное исключение при закрытии сессии: _SockSrvEvent().";
            }
            return;
        default:
            return;
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _SockSrvEvent() exceptions.";
    }
}

void RVXServer::OnNewConnection(uint32_t sock)
{
    RVXSession *ses = nullptr;
    try {
        ses = NewSession(sock);
    } catch (...) {
        ses = nullptr;
    }
    if (!ses) {
        CLogDebug() << "ERROR: RVXServer: не удалось создать сессию" << sock;
        RVSockClose(sock);
        return;
    }
    ses->m_pServer = this;
    {
        WriteLocker lock(g_CliSes);
        ses->m_pPrev = m_pSesTail;
        if (m_pSesTail)
            m_pSesTail->m_pNext = ses;
        else
            m_pSesHead = ses;
        m_pSesTail = ses;
        m_SesCount.fetch_add(1);
    }
    // A session that needs no login is trusted from the start.
    NoteAuthenticated(ses, sock);
    if (RVSockSetDat(sock, ses) != 0) {
        // The socket is gone already and no close event will name this
        // session: count it closed so that DelSesClosed frees it.
        std::lock_guard<std::mutex> lock(ses->m_mutex);
        ses->m_bClosed.store(true);
        m_ClosedSesCount.fetch_add(1);
    }
}

void RVXServer::OnRecord(uint32_t sock, RVSockEvData *data)
{
    auto *ses = static_cast<RVXSession *>(RVSockGetDat(sock));
    if (!ses)
        return;
    std::lock_guard<std::mutex> lock(ses->m_mutex);
    if (ses->m_bClosed.load() || ses->m_bSockClosing)
        return;

    const int type = data->Hdr.Type;
    RVXTypeTable::Entry entry;
    if (type <= 0 || type >= m_types.Count() || !m_types.Lookup(type, &entry)) {
        ses->CloseFromHandler();
        return;
    }
    if (entry.isFree)
        return;   // a withdrawn type: dropped

    std::unique_ptr<RVXSrvDat> dat(new (std::nothrow) RVXSrvDat);
    if (!dat) {
        ses->CloseFromHandler();
        return;
    }
    dat->hdr = data->Hdr;
    dat->type = entry.type;
    dat->session = ses;
    dat->size = data->DataLen;
    // The body buffer is ours from here; its fields are copied by the unpack.
    void *body = data->Data;
    data->Data = nullptr;
    dat->rec = RVRRecNew(entry.type);
    const bool unpacked = dat->rec && RVRRecInit(dat->rec, body, data->DataLen) == 0;
    RVMemFree(body);
    if (!unpacked) {
        CLogDebug() << "ERROR: RVXServer: запись не соответствует типу" << type << "сессия" << sock;
        ses->CloseFromHandler();
        return;
    }
    ses->m_incoming.push_back(std::move(dat));
    ses->m_incomingBytes += data->DataLen;

    switch (type) {
    case RVX_TYPE_BLOCK_BEG_NO:
        if (ses->m_bBlock)
            ses->CloseFromHandler();
        else
            ses->m_bBlock = true;
        return;
    case RVX_TYPE_BLOCK_END_NO:
        if (!ses->m_bBlock) {
            ses->CloseFromHandler();
            return;
        }
        ses->m_bBlock = false;
        break;
    default:
        if (ses->m_bBlock) {
            const bool known = ses->Authenticated();
            const size_t maxRecords = known ? rvx::kMaxBlockRecords : rvx::kMaxBlockRecordsAnonymous;
            const size_t maxBytes = known ? rvx::kMaxBlockBytes : rvx::kMaxBlockBytesAnonymous;
            if (ses->m_incoming.size() > maxRecords || ses->m_incomingBytes > maxBytes) {
                CLogDebug() << "ERROR: RVXServer: пакет записей сессии" << sock << "превышает предел:"
                            << (unsigned long)ses->m_incoming.size() << "записей,"
                            << (unsigned long)ses->m_incomingBytes << "байт. Соединение закрывается.";
                ses->CloseFromHandler();
            }
            return;
        }
        break;
    }

    try {
        ses->DataHandling();
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _SockSrvEvent(): in call DataHandling().";
    }
    NoteAuthenticated(ses, sock);
}

void RVXServer::NoteAuthenticated(RVXSession *ses, uint32_t sock)
{
    if (!ses->m_bTrusted.load() && ses->Authenticated()) {
        ses->m_bTrusted.store(true);
        RVSockSetTrusted(sock);
    }
}

void RVXServer::OnSessionClosed(uint32_t sock, bool abnormal)
{
    auto *ses = static_cast<RVXSession *>(RVSockGetDat(sock));
    if (ses) {
        std::lock_guard<std::mutex> lock(ses->m_mutex);
        if (!ses->m_bClosed.load()) {
            try {
                ses->OnSockClose(abnormal);
            } catch (...) {
                CLogDebug() << "Неожиданное исключение при закрытии сессии: _SockSrvEvent().";
            }
            ses->m_bClosed.store(true);
            m_ClosedSesCount.fetch_add(1);
        }
        // Nothing touches the session past this point: DelSesClosed may free it.
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex_SrvClose);
        m_bSignEnd_SesCloseEvent = false;
        ++m_SesCloseEvents;
    }
    m_condition_SrvClose.notify_all();
}

void RVXServer::OnListenerClosed(bool abnormal)
{
    m_bClosedMark.store(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRunning = false;
    }
    m_cond.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_Mutex_SrvClose);
        m_bSignEnd_SrvClose = false;
    }
    m_condition_SrvClose.notify_all();
    OnSockClose(abnormal);
}
