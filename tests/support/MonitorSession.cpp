/*
 * Keeps one RVXCli client logged in to the local service. open stores its timeout for every later
 * call. call sends one _PACKET and copies fields out of the reply.
 */
#include "support/MonitorSession.h"

#include <cstring>

#include "TrkRvx.h"

namespace trktest {

MonitorSession::~MonitorSession()
{
    if (m_cli)
        RVXCliFree(m_cli);
}

bool MonitorSession::open(int port, int timeoutMs, const std::string &source)
{
    m_timeoutMs = timeoutMs;
    if (RVSockIsActive() == RVX_ERR_INACTIVE && RVSockInit(4) != 0)
        return false;
    if (!m_cli && RVXCliCreate(&m_cli) != 0)
        return false;
    if (!source.empty() && RVXCliSetSource(m_cli, source.c_str()) != 0)
        return false;
    return RVXCliOpen(m_cli, "127.0.0.1", port, "login", "", 0, timeoutMs) == 0;
}

int MonitorSession::call(const std::string &name, const std::string &data, std::string *text, QByteArray *out,
                         bool withData)
{
    RVRRec *rec = nullptr;
    if (!m_cli || RVXCliRequest(m_cli, "_PACKET", &rec, 0) != 0)
        return INT32_MIN;
    RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
    // With withData false the request has no field 1 at all, which differs from sending an empty
    // string.
    if (withData)
        RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
    RVRRec *reply = nullptr;
    if (RVXCliCall(m_cli, rec, &reply, m_timeoutMs) != 0)
        return INT32_MIN;
    int32_t code = INT32_MIN;
    RVRGetAsInt32(0, reply, &code);
    // Reads the field at index as text cut at its first zero byte; a missing field gives an empty
    // string.
    auto field = [&](int index) {
        const void *bytes = nullptr;
        uint32_t length = 0;
        if (RVRGetTextRef(index, reply, &bytes, &length) != 0 || !bytes)
            return std::string();
        return std::string(static_cast<const char *>(bytes), strnlen(static_cast<const char *>(bytes), length));
    };
    if (text)
        *text = field(1);
    // _Data (field 2) also passes through std::string, so it too ends at its first zero byte.
    if (out)
        *out = QByteArray::fromStdString(field(2));
    RVXCliPrmFree(reply);
    return code;
}

}  // namespace trktest
