#include "RVXServer/RVXSession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RVXServer.h"
#include "RVXServer/RecordTypes.h"
#include "core/CoreRecordFields.h"
#include "core/LogDebug.h"

namespace {

// Field positions of _RESULT and _TYPE.
enum { kTypeChanges = 0, kTypeData = 1 };

}  // namespace

RVXSession::RVXSession(uint32_t socket)
    : m_hSocket(socket),
      m_pCommandThreads(std::make_shared<CommandThreadLimit>(rvx::kMaxCommandThreadsPerSession))
{
}

RVXSession::~RVXSession()
{
    if (m_hSocket) {
        RVSockSetDat(m_hSocket, nullptr);
        if (!m_bClosed.load())
            RVSockClose(m_hSocket);
    }
    try {
        DiscardIncoming();
        DeletePending();
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: RVXSession::~RVXSession().";
    }
    if (m_pServer) {
        // The caller holds g_CliSes for writing.
        if (m_pPrev)
            m_pPrev->m_pNext = m_pNext;
        else if (m_pServer->m_pSesHead == this)
            m_pServer->m_pSesHead = m_pNext;
        if (m_pNext)
            m_pNext->m_pPrev = m_pPrev;
        else if (m_pServer->m_pSesTail == this)
            m_pServer->m_pSesTail = m_pPrev;
        m_pServer->m_SesCount.fetch_sub(1);
        std::lock_guard<std::mutex> lock(m_pServer->m_mutex);
        m_pServer->m_paramSubTotal -= m_paramSub.size();
    }
}

void RVXSession::Close()
{
    if (m_hSocket && !m_bClosed.load())
        RVSockClose(m_hSocket);
}

void RVXSession::CloseFromHandler()
{
    if (!m_bSockClosing) {
        m_bSockClosing = true;
        RVSockClose(m_hSocket);
    }
    DiscardIncoming();
}

std::unique_ptr<RVXSrvDat> RVXSession::TakeIncoming()
{
    if (m_incoming.empty())
        return nullptr;
    std::unique_ptr<RVXSrvDat> dat = std::move(m_incoming.front());
    m_incoming.pop_front();
    m_incomingBytes -= dat->size;
    return dat;
}

void RVXSession::DiscardIncoming()
{
    m_incoming.clear();
    m_incomingBytes = 0;
}

void RVXSession::AddPending(RVXSrvMsg *msg)
{
    if (!msg)
        return;
    if (m_pending.size() >= rvx::kMaxPendingRecords) {
        m_pServer->MsgItemDel(msg);
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    m_pending.push_back(msg);
}

void RVXSession::PostPending()
{
    while (!m_pending.empty()) {
        RVXSrvMsg *msg = m_pending.front();
        m_pending.pop_front();
        m_pServer->MsgItemPost(msg);
    }
}

void RVXSession::DeletePending()
{
    while (!m_pending.empty()) {
        RVXSrvMsg *msg = m_pending.front();
        m_pending.pop_front();
        if (m_pServer)
            m_pServer->MsgItemDel(msg);
    }
}

void RVXSession::SendResult(RVXSrvDat *dat, RVXSrvMsg *msg)
{
    if (dat) {
        msg->rec->Hdr.ReqId[0] = dat->hdr.ReqId[0];
        msg->rec->Hdr.ReqId[1] = dat->hdr.ReqId[1];
    }
    bool sent = false;
    if (RVRRecPack(msg->rec, 1, 1) != 0) {
        CLogDebug() << "Error call RVRRecPack(...)";
    } else {
        msg->refs.store(1);
        m_pServer->m_sendsInFlight.fetch_add(1);
        if (RVSockSendEx(m_hSocket, msg->rec, &RVXServer::SendDone, msg) == 0) {
            sent = true;
        } else {
            msg->refs.store(0);
            m_pServer->m_sendsInFlight.fetch_sub(1);
            CLogDebug() << "Error call RVSockSendEx(...)";
        }
    }
    if (!sent) {
        CLogDebug() << "Ошибка в работе RVXSession::SendResult()";
        m_pServer->MsgItemDel(msg);
        throw RVXFault{RVX_FAULT_NOMEM};
    }
}

void RVXSession::SendError(RVXSrvDat *dat, int32_t code, const char *text)
{
    if (!dat || !dat->ExpectsReply())
        return;
    RVXSrvMsg *msg = m_pServer->MsgItemNew(RVX_TYPE_RESULT_NO);
    if (RVRSetAsInt32(kResultCode, msg->rec, code) != 0 ||
        (text && RVRSetAsText(kResultText, msg->rec, uint32_t(std::strlen(text)), text) != 0)) {
        m_pServer->MsgItemDel(msg);
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    SendResult(dat, msg);
}

void RVXSession::SendErrorF(RVXSrvDat *dat, int32_t code, const char *format, ...)
{
    char buffer[rvx::kFormatBufferSize] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = '\0';
    SendError(dat, code, buffer);
}

void RVXSession::DoPacket(RVXSrvDat *dat)
{
    if (!dat || !dat->ExpectsReply())
        return;
    std::string name = "???";
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (dat->rec && RVRGetTextRef(0, dat->rec, &bytes, &length) == 0 && bytes) {
        const auto *text = static_cast<const char *>(bytes);
        name.assign(text, strnlen(text, length));
    }
    SendErrorF(dat, -1, "Обработка для данного пакета (%s) не предусмотрена", name.c_str());
}

void RVXSession::SendAddType(RVXSrvDat *dat, uint32_t length, const void *data)
{
    RVXSrvMsg *msg = nullptr;
    try {
        msg = m_pServer->MsgItemNew(RVX_TYPE_CHANGE_NO);
        if (m_bAddType) {
            std::vector<uint8_t> list;
            if (!m_pServer->BuildTypeList(&list) ||
                RVRSetAsText(kTypeChanges, msg->rec, uint32_t(list.size()), list.data()) != 0)
                throw RVXFault{RVX_FAULT_NOMEM};
        }
        if (RVRSetAsText(kTypeData, msg->rec, length, data) != 0)
            throw RVXFault{RVX_FAULT_NOMEM};
        RVXSrvMsg *sending = msg;
        msg = nullptr;   // SendResult takes it over, sent or not
        SendResult(dat, sending);
    } catch (...) {
        if (msg)
            m_pServer->MsgItemDel(msg);
        CLogDebug() << "Неожиданное исключение: RVXSession::SendAddType().";
        throw;
    }
}
