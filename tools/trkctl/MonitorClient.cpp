#include "MonitorClient.h"
#include "core/CoreRecordFields.h"

#include <cstring>
#include <mutex>

namespace trkctl {
namespace {

constexpr int kConnectSetMs = 5000;
constexpr int kLoginKeyBits = 512;   // the size the messaging library makes for a login

struct RecDeleter {
    void operator()(RVRRec *r) const { RVXCliPrmFree(r); }
};

QByteArray FieldBytes(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QByteArray();
    return QByteArray(static_cast<const char *>(bytes), int(length));
}

// One login key for every session of this process: making a key costs more
// CPU than the rest of a login, and a command that asks many computers would
// otherwise spend most of its time making keys. Made on first use; null when
// it cannot be made (each login then makes its own).
const char *ProcessLoginKey()
{
    static std::once_flag once;
    static char *pem = nullptr;   // lives as long as the process
    std::call_once(once, [] { pem = RSAKeyGenerate(kLoginKeyBits); });
    return pem;
}

}  // namespace

MonitorLibrary::MonitorLibrary()
{
    m_ok = (RVSockIsActive() != RVX_ERR_INACTIVE || RVSockInit(2) == 0) && RVXInit() == 0;
}

MonitorLibrary::~MonitorLibrary()
{
    RVSockFree();
}

void RvxCliDeleter::operator()(RVXCli *c) const
{
    RVXCliFree(c);
}

MonitorClient::MonitorClient() = default;
MonitorClient::~MonitorClient() = default;

QString MonitorError(int rc)
{
    switch (rc) {
    case RVX_ERR_LOGIN: return QStringLiteral("login refused by the server");
    case RVX_ERR_TIMEOUT: return QStringLiteral("no answer in time");
    case RVX_ERR_NOCONN: return QStringLiteral("no connection (is the service running?)");
    case RVX_ERR_BADDATA: return QStringLiteral("the server sent data that does not parse");
    case RVX_ERR_PARAM: return QStringLiteral("bad host or port");
    default: return QStringLiteral("error %1").arg(rc);
    }
}

bool MonitorClient::open(const QString &host, int port, int timeoutMs, QString *error)
{
    RVXCli *raw = nullptr;
    if (RVXCliCreate(&raw) != 0) {
        *error = QStringLiteral("the messaging library cannot start");
        return false;
    }
    m_cli.reset(raw);
    if (const char *key = ProcessLoginKey())
        RVXCliSetLoginKey(raw, key);
    const QByteArray hostText = host.toLocal8Bit();
    const int rc = RVXCliOpen(raw, hostText.constData(), port, kMonitorLogin, "", 0, timeoutMs);
    if (rc != 0) {
        *error = MonitorError(rc);
        m_cli.reset();
        return false;
    }
    RVRRec *msg = nullptr;
    if (RVXCliGetMessage(raw, &msg, kConnectSetMs) == 0) {
        std::unique_ptr<RVRRec, RecDeleter> owned(msg);
        if (FieldBytes(msg, kResultText) == "CONNECT_SET")
            m_connectSet = QString::fromUtf8(FieldBytes(msg, kResultData));
    }
    return true;
}

bool MonitorClient::call(const char *command, const QByteArray *data, int timeoutMs, MonitorReply *reply,
                         QString *error)
{
    if (!m_cli) {
        *error = QStringLiteral("not connected");
        return false;
    }
    RVRRec *rec = nullptr;
    int rc = RVXCliRequest(m_cli.get(), "_PACKET", &rec, 0);
    if (rc != 0) {
        *error = MonitorError(rc);
        return false;
    }
    RVRSetAsText(0, rec, uint32_t(std::strlen(command)), command);
    if (data)
        RVRSetAsText(1, rec, uint32_t(data->size()), data->constData());
    RVRRec *answer = nullptr;
    rc = RVXCliCall(m_cli.get(), rec, &answer, timeoutMs);
    if (rc != 0) {
        *error = MonitorError(rc);
        return false;
    }
    std::unique_ptr<RVRRec, RecDeleter> owned(answer);
    int32_t code = -1;
    RVRGetAsInt32(kResultCode, answer, &code);
    reply->code = code;
    reply->text = QString::fromUtf8(FieldBytes(answer, kResultText));
    reply->data = FieldBytes(answer, kResultData);
    return true;
}

}  // namespace trkctl
