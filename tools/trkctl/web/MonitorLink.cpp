#include "web/MonitorLink.h"

#include <memory>

#include "TrkRvx.h"

namespace trkweb {
namespace {

constexpr char kLogin[] = "login";
// Fields of _PACKET and _RESULT.
enum { kPacketName = 0, kPacketData = 1 };
enum { kResultCode = 0, kResultText = 1, kResultData = 2 };

struct RecDeleter {
    void operator()(RVRRec *r) const { RVXCliPrmFree(r); }
};

QByteArray fieldBytes(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QByteArray();
    return QByteArray(static_cast<const char *>(bytes), int(length));
}

QString why(int rc)
{
    switch (rc) {
    case RVX_ERR_LOGIN: return QStringLiteral("login refused");
    case RVX_ERR_TIMEOUT: return QStringLiteral("no answer in time");
    case RVX_ERR_NOCONN: return QStringLiteral("no connection");
    case RVX_ERR_PARAM: return QStringLiteral("bad host or port");
    default: return QStringLiteral("error %1").arg(rc);
    }
}

}  // namespace

MonitorLink::MonitorLink(const QString &host, int port, int timeoutMs)
    : m_host(host), m_port(port), m_timeoutMs(timeoutMs)
{
}

MonitorLink::~MonitorLink()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLocked();
}

void MonitorLink::dropLocked()
{
    if (m_cli)
        RVXCliFree(m_cli);
    m_cli = nullptr;
}

bool MonitorLink::openLocked(QString *error)
{
    if (m_cli && RVXCliIsOpen(m_cli))
        return true;
    dropLocked();
    RVXCli *cli = nullptr;
    if (RVXCliCreate(&cli) != 0) {
        *error = QStringLiteral("the messaging library cannot make a session");
        return false;
    }
    const QByteArray host = m_host.toLocal8Bit();
    const int rc = RVXCliOpen(cli, host.constData(), m_port, kLogin, "", 0, m_timeoutMs);
    if (rc != 0) {
        RVXCliFree(cli);
        *error = QStringLiteral("Monitor session with %1:%2: %3").arg(m_host).arg(m_port).arg(why(rc));
        return false;
    }
    m_cli = cli;
    return true;
}

bool MonitorLink::call(const QString &name, const QByteArray &data, MonitorReply *reply, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!openLocked(error))
        return false;
    // Unsolicited messages (CONNECT_SET after the login) are not wanted here.
    for (RVRRec *msg = nullptr; RVXCliGetMessage(m_cli, &msg, 0) == 0; msg = nullptr)
        RVXCliPrmFree(msg);
    RVRRec *rec = nullptr;
    if (RVXCliRequest(m_cli, "_PACKET", &rec, 0) != 0) {
        *error = QStringLiteral("the messaging library cannot make a request");
        return false;
    }
    const QByteArray nameBytes = name.toUtf8();
    RVRSetAsText(kPacketName, rec, uint32_t(nameBytes.size()), nameBytes.constData());
    if (!data.isNull())
        RVRSetAsText(kPacketData, rec, uint32_t(data.size()), data.constData());
    RVRRec *raw = nullptr;
    const int rc = RVXCliCall(m_cli, rec, &raw, m_timeoutMs);
    if (rc != 0) {
        dropLocked();
        *error = QStringLiteral("%1 to %2: %3").arg(name, m_host, why(rc));
        return false;
    }
    std::unique_ptr<RVRRec, RecDeleter> answer(raw);
    int32_t code = 0;
    if (RVRGetAsInt32(kResultCode, raw, &code) != 0) {
        *error = QStringLiteral("%1 to %2: the answer is not a result").arg(name, m_host);
        return false;
    }
    reply->code = code;
    reply->text = QString::fromUtf8(fieldBytes(raw, kResultText));
    reply->data = fieldBytes(raw, kResultData);
    return true;
}

MessagingLayer::MessagingLayer()
{
    m_ok = (RVSockIsActive() != RVX_ERR_INACTIVE || RVSockInit(2) == 0) && RVXInit() == 0;
}

MessagingLayer::~MessagingLayer()
{
    RVSockFree();
}

}  // namespace trkweb
