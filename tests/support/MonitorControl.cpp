/*
 * Implements ComplexKey with the messaging library's RSA calls, and MonitorSession as one RVXCli
 * client that logs in and sends _PACKET requests. LibText gives each text the library allocates
 * back to RVMemFree on scope exit, early returns included.
 */
#include "support/MonitorControl.h"

#include <cstring>

namespace trktest {

namespace {

struct LibText {
    char *text = nullptr;
    ~LibText() { RVMemFree(text); }
};

}  // namespace

bool ComplexKey::make()
{
    LibText p;
    p.text = RSAKeyGenerate(1024);
    if (!p.text)
        return false;
    // The text is copied here, before p frees the library's copy at return.
    pem = p.text;
    LibText m, e;
    if (RSAKeyPublicText(pem.c_str(), &m.text, &e.text) != 0)
        return false;
    modulus = m.text;
    exponent = e.text;
    return true;
}

std::string ComplexKey::encipher(const std::string &plain) const
{
    LibText t;
    int length = 0;
    t.text = RSAPrivEncrypt(pem.c_str(), plain.data(), int(plain.size()), &length);
    // The copy uses the returned length because the ciphertext may hold zero bytes; a failed call
    // gives an empty string.
    return t.text ? std::string(t.text, size_t(length)) : std::string();
}

std::string ComplexKey::args(const std::string &plain, const std::string &target) const
{
    return encipher(plain) + "|" + exponent + "|" + target;
}

MonitorSession::~MonitorSession()
{
    if (m_cli)
        RVXCliFree(m_cli);
}

bool MonitorSession::open(int port, const std::string &source, int timeoutMs)
{
    // The library's sockets start only when inactive; on a second open an existing client is
    // reused.
    if (RVSockIsActive() == RVX_ERR_INACTIVE && RVSockInit(4) != 0)
        return false;
    if (!m_cli && RVXCliCreate(&m_cli) != 0)
        return false;
    if (!source.empty() && RVXCliSetSource(m_cli, source.c_str()) != 0)
        return false;
    return RVXCliOpen(m_cli, "127.0.0.1", port, "login", "", 0, timeoutMs) == 0;
}

int MonitorSession::command(const std::string &name, const std::string &data, std::string *text, int timeoutMs)
{
    RVRRec *rec = nullptr;
    if (!m_cli || RVXCliRequest(m_cli, "_PACKET", &rec, 0) != 0)
        return INT32_MIN;
    // Field 0 carries the command name and field 1 its arguments.
    RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
    RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
    RVRRec *reply = nullptr;
    if (RVXCliCall(m_cli, rec, &reply, timeoutMs) != 0)
        return INT32_MIN;
    int32_t code = INT32_MIN;
    RVRGetAsInt32(0, reply, &code);
    if (text) {
        const void *bytes = nullptr;
        uint32_t length = 0;
        text->clear();
        // text is cleared first, so it stays empty when the reply has no field 1; strnlen stops at
        // the first zero byte within the length.
        if (RVRGetTextRef(1, reply, &bytes, &length) == 0 && bytes)
            text->assign(static_cast<const char *>(bytes), strnlen(static_cast<const char *>(bytes), length));
    }
    RVXCliPrmFree(reply);
    return code;
}

}  // namespace trktest
