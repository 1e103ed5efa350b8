#include "monitor/ServiceSession.h"

#include <QString>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "RVXServer/AnonymousLogGate.h"
#include "RVXServer/Cp1251.h"
#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RVXServer.h"
#include "RVXServer/RecordTypes.h"
#include "core/CoreRecordFields.h"
#include "core/Guid.h"
#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "core/LogText.h"
#include "core/ServiceGlobals.h"
#include "monitor/FileRequest.h"
#include "monitor/LocalTime.h"
#include "monitor/LogAccess.h"
#include "monitor/MonitorAccount.h"
#include "monitor/MonitorCommands.h"
#include "monitor/ServiceLogAccess.h"
#include "monitor/StatusReport.h"
#include "monitor/SupervisorStatus.h"

namespace {

// Values 3 and 4 of the CONNECT_SET text.
constexpr int kConnectSetValue3 = 25;
constexpr int kConnectSetValue4 = 0;

// The text of a counted field up to its first NUL, never past its length.
std::string FieldText(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (!rec || RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return std::string();
    const auto *text = static_cast<const char *>(bytes);
    return std::string(text, strnlen(text, length));
}

}  // namespace

ServiceSession::ServiceSession(uint32_t socket)
    : RVXSession(socket), m_login(&MonitorAccountCheck), m_sSessionId(GuidStr32Create().toStdString())
{
    CTimeUTC(&m_dCreateTime);
}

ServiceSession::~ServiceSession() = default;

std::string ServiceSession::SessInfo() const
{
    char text[32];
    std::snprintf(text, sizeof text, "(0x%x)", Socket());
    return text;
}

const std::string &ServiceSession::LogOriginName()
{
    if (m_sLogOrigin.empty()) {
        char address[rvx::kPeerBufferSize] = {0};
        GetPeerHostAddr(Socket(), address, sizeof address);
        address[sizeof address - 1] = '\0';
        m_sLogOrigin = std::string("Монитор ") + (address[0] ? address : SessInfo().c_str());
    }
    return m_sLogOrigin;
}

bool ServiceSession::Authenticated() const
{
    return m_szUserName[0] != '\0' && !m_bTwoFactor;
}

void ServiceSession::DataHandling()
{
    const LogOriginScope origin(LogOriginName());
    try {
        while (std::unique_ptr<RVXSrvDat> dat = TakeIncoming()) {
            if (IsClosed())
                continue;
            if (dat->hdr.Type == RVX_TYPE_LOGIN_NO) {
                DoLogin(dat.get());
            } else if (m_szUserName[0] != '\0') {
                if (m_bTwoFactor)
                    CLogDebug() << "Проигнорирован запрос" << dat->hdr.Type
                                << "клиентской сессии, по причине активной процедуры двухфакторной авторизации";
                else
                    DataProcessing(dat.get());
            }
            // Before login: dropped without reply.
        }
        if (m_bAbort)
            throw RVXFault{RVX_FAULT_ABORTED};
        m_PassCounter = 0;
        PostPending();
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: TrkSession::DataHandling().";
        CloseFromHandler();
        DeletePending();
    }
}

void ServiceSession::DoLogin(RVXSrvDat *dat)
{
    const LoginRequest req = LoginResponder::Read(*dat);
    if (req.step == LoginRequest::Step::First) {
        if (!req.fourth.empty())
            m_sFourthText = req.fourth;
        m_bTwoFactor = true;
        if (!_loginPrepare(dat, req)) {
            CLogDebug() << "Не удалось выполнить _loginPrepare при подключении пользователя.";
            throw RVXFault{RVX_FAULT_LOGIN};
        }
        const std::string challenge = LoginResponder::Challenge(m_sSessionId, req.keyText);
        m_bAddType = req.addType;
        SendAddType(dat, uint32_t(challenge.size()), challenge.data());
        return;
    }

    // Step 2 answers this session's own challenge, which only an accepted step 1 sent.
    if (m_szUserName[0] == '\0' || !LoginResponder::Answers(req, m_sSessionId))
        throw RVXFault{RVX_FAULT_LOGIN};
    m_bTwoFactor = false;
    _loginFinish();
    SendError(dat, 0, nullptr);
    try {
        SendConnectSet();
    } catch (...) {
        CLogDebug() << "EXCEPTION: ServiceSession::DoLogin";
    }
}

bool ServiceSession::_loginPrepare(RVXSrvDat *, const LoginRequest &req)
{
    if (!m_login.Admits(req))
        return false;
    Cp1251ToUtf8(req.login.data(), req.login.size(), m_szUserName, sizeof m_szUserName);
    return m_szUserName[0] != '\0';
}

void ServiceSession::_loginFinish()
{
    CLogDebug() << "Открыта сессия Монитора" << SessInfo().c_str();
}

void ServiceSession::SendConnectSet()
{
    const QByteArray data =
        QString("%1~|~%2~|~%3~|~%4~|~%5~|~%6")
            .arg(g_sCompName, ServiceGUID(), QString::number(kConnectSetValue3),
                 QString::number(kConnectSetValue4),
                 QString::fromLatin1(LocalTimeText().c_str()), g_FileVersion)
            .toUtf8();
    static const char kText[] = "CONNECT_SET";
    RVXSrvMsg *msg = Server()->MsgItemNew(RVX_TYPE_RESULT_NO);
    if (RVRSetAsInt32(kResultCode, msg->rec, 0) != 0 ||
        RVRSetAsText(kResultText, msg->rec, uint32_t(sizeof kText - 1), kText) != 0 ||
        RVRSetAsText(kResultData, msg->rec, uint32_t(data.size()), data.constData()) != 0) {
        Server()->MsgItemDel(msg);
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    SendResult(nullptr, msg);
}

void ServiceSession::DataProcessing(RVXSrvDat *dat)
{
    ++m_RequestCount;
    const int64_t start = CTimeTick64();
    switch (dat->hdr.Type) {
    case RVX_TYPE_PACKET_NO:
        DoPacket(dat);
        break;
    case RVX_TYPE_SUB_PARAM_NO:
        DoSubParam(dat);
        break;
    default:
        RVXSession::DoPacket(dat);
        break;
    }
    const int64_t took = CTimeTick64() - start;
    if (IsSlowRequest(took))
        LogSlowRequest(dat, took);
}

void ServiceSession::LogSlowRequest(const RVXSrvDat *dat, int64_t ms) const
{
    if (dat->hdr.Type == RVX_TYPE_PACKET_NO)
        CLogDebug() << "Время запроса превышает заданный интервал. Type 'string' ="
                    << LogCap(FieldText(dat->rec, kPacketName)).c_str() << "Time =" << (long long)ms
                    << "ms. Count =" << m_RequestCount;
    else
        CLogDebug() << "Время запроса превышает заданный интервал. Type =" << static_cast<const RVRRec *>(dat->rec)
                    << "Time =" << (long long)ms << "ms. Count =" << m_RequestCount;
}

void ServiceSession::DoPacket(RVXSrvDat *dat)
{
    const std::string name = FieldText(dat->rec, kPacketName);
    switch (FindMonitorCommand(name)) {
    case MonitorCommand::Unknown:
        CLogDebug() << "  Неизвестная текстовая команда:" << LogCap(name).c_str();
        RVXSession::DoPacket(dat);
        break;
    case MonitorCommand::FileRequest:
        DoFileRequest(*this, dat, &m_LogDataLimit);
        break;
    case MonitorCommand::GetStatus:
        DoGetStatus(*this, dat);
        break;
    case MonitorCommand::GetLogs:
        DoGetLogs(*this, dat);
        break;
    case MonitorCommand::GetLogData:
        DoGetLogData(*this, dat, m_LogDataLimit);
        break;
    case MonitorCommand::LogRequestUpdate:
        DoLogRequestUpdate(*this, dat, m_LogDataLimit);
        break;
    case MonitorCommand::StartServer:
        DoStartServer(dat);
        break;
    case MonitorCommand::StopServer:
        DoStopServer(dat);
        break;
    case MonitorCommand::RestartServer:
        DoRestartServer(dat);
        break;
    case MonitorCommand::StartSrvProg:
        DoStartProg(dat);
        break;
    case MonitorCommand::StopSrvProg:
        DoStopProg(dat);
        break;
    case MonitorCommand::RestartSrvProg:
        DoRestartProg(dat);
        break;
    case MonitorCommand::DisconnectUser:
        DoDisconnectUser(dat);
        break;
    case MonitorCommand::TrksvcStatus:
        DoSupervisorStatus(*this, dat);
        break;
    case MonitorCommand::ServiceLog:
        DoServiceLog(*this, dat);
        break;
    default:
        // Every command of the table has its handler above.
        RVXSession::DoPacket(dat);
        break;
    }
}

void ServiceSession::OnSockClose(bool abnormal)
{
    m_bAbnormalClose = abnormal;
    if (!WasAuthenticated() && !AnonymousLogAdmit())
        return;   // counted: one summary line a second tells how many
    CLogDebug() << "Сессия Монитора" << SessInfo().c_str() << "закрыта"
                << (abnormal ? "аварийно." : "пользователем.");
    char host[rvx::kPeerBufferSize] = {0};
    char address[rvx::kPeerBufferSize] = {0};
    GetPeerHostName(Socket(), host, sizeof host);
    GetPeerHostAddr(Socket(), address, sizeof address);
    char hostUtf8[rvx::kPeerBufferSize * 3] = {0};
    Cp1251ToUtf8(host, strnlen(host, sizeof host), hostUtf8, sizeof hostUtf8);
    char line[sizeof hostUtf8 + rvx::kPeerBufferSize + 16];
    std::snprintf(line, sizeof line, "Host/IP: %s/%s", hostUtf8, address);
    CLogDebug() << line;
}
