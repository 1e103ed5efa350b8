#include "DemoLinkServer.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RecordTypes.h"
#include "core/Guid.h"

namespace {

enum { kResultCode = 0, kResultText = 1, kResultData = 2 };
enum { kPacketName = 0, kPacketData = 1 };

std::string fieldText(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (!rec || RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return std::string();
    return std::string(static_cast<const char *>(bytes), length);
}

long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool serviceAccount(const LoginRequest &req)
{
    return req.login == DemoLinkServer::kLogin && req.password == DemoLinkServer::kPassword;
}

}  // namespace

RVXSession *DemoLinkServer::NewSession(uint32_t socket) { return new DemoLinkSession(socket, this); }

void DemoLinkServer::DropClosedSession()
{
    if (ClosedSessionCount() == 0)
        return;
    WriteLocker lock(g_CliSes);
    int count = 0;
    if (RVXSession *ses = FindClosedSessionLocked(&count))
        DeleteSessionLocked(ses);
}

std::string DemoLinkServer::StatusText() const
{
    const long uptime = (nowMs() - m_identity.startedMs) / 1000;
    const std::string &guid = m_identity.statusGuid.empty() ? m_identity.guid : m_identity.statusGuid;
    const std::string pad(size_t(m_identity.statusPad > 0 ? m_identity.statusPad : 0), 'x');
    return guid + "|trk-demo-server" + pad + "|running|" + std::to_string(getpid()) + "|" +
           std::to_string(m_identity.port) + "|" + m_identity.computer + "|" + std::to_string(uptime) + "|" +
           std::to_string(SessionCount());
}

DemoLinkSession::DemoLinkSession(uint32_t socket, DemoLinkServer *server)
    : RVXSession(socket), m_server(server), m_login(&serviceAccount),
      m_sessionId(GuidStr32Create().toStdString())
{
}

void DemoLinkSession::DataHandling()
{
    try {
        while (std::unique_ptr<RVXSrvDat> dat = TakeIncoming()) {
            if (IsClosed())
                continue;
            if (dat->hdr.Type == RVX_TYPE_LOGIN_NO)
                doLogin(dat.get());
            else if (m_loggedIn && dat->hdr.Type == RVX_TYPE_PACKET_NO)
                doPacket(dat.get());
            else if (m_loggedIn)
                RVXSession::DoPacket(dat.get());
            // Before login: dropped without reply.
        }
        PostPending();
    } catch (...) {
        CloseFromHandler();
        DeletePending();
    }
}

void DemoLinkSession::doLogin(RVXSrvDat *dat)
{
    const LoginRequest req = LoginResponder::Read(*dat);
    if (req.step == LoginRequest::Step::First) {
        if (!m_login.Admits(req)) {
            m_server->Log("login refused " + req.login);
            throw RVXFault{RVX_FAULT_LOGIN};
        }
        const std::string challenge = LoginResponder::Challenge(m_sessionId, req.keyText);
        m_bAddType = req.addType;
        m_challenged = true;
        SendAddType(dat, uint32_t(challenge.size()), challenge.data());
        return;
    }
    if (!m_challenged || !LoginResponder::Answers(req, m_sessionId))
        throw RVXFault{RVX_FAULT_LOGIN};
    m_loggedIn = true;
    SendError(dat, 0, nullptr);
    m_server->Log("service logged in");
}

void DemoLinkSession::doPacket(RVXSrvDat *dat)
{
    const std::string name = fieldText(dat->rec, kPacketName);
    if (name == "SERVICE_INFO") {
        static const char kText[] = "SERVICE_INFO";
        const std::string data = m_server->StatusText();
        RVXSrvMsg *msg = m_server->MsgItemNew(RVX_TYPE_RESULT_NO);
        if (RVRSetAsInt32(kResultCode, msg->rec, 0) != 0 ||
            RVRSetAsText(kResultText, msg->rec, uint32_t(sizeof kText - 1), kText) != 0 ||
            RVRSetAsText(kResultData, msg->rec, uint32_t(data.size()), data.data()) != 0) {
            m_server->MsgItemDel(msg);
            throw RVXFault{RVX_FAULT_NOMEM};
        }
        // Unsolicited: the service posts its packet without waiting for a reply.
        SendResult(nullptr, msg);
    } else if (name == "DISCONNECT_USER") {
        m_server->Log("disconnect user " + fieldText(dat->rec, kPacketData));
        SendError(dat, 0, nullptr);
    } else {
        RVXSession::DoPacket(dat);
    }
}
