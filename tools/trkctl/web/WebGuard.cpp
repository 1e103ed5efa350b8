#include "web/WebGuard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace trkweb {
namespace {

// Tokens of page sessions kept at once; the oldest goes first.
constexpr size_t kMaxTokens = 256;
constexpr int kTokenBytes = 32;

}  // namespace

WebGuard::WebGuard(const std::string &listenHost, int port, bool allowRemote) : m_allowRemote(allowRemote)
{
    const std::string p = ":" + std::to_string(port);
    for (const std::string &h : {listenHost, std::string("localhost"), std::string("127.0.0.1")}) {
        m_hosts.insert(h + p);
        if (port == 80)
            m_hosts.insert(h);
    }
    if (listenHost == "::1" || listenHost == "0.0.0.0" || listenHost == "::")
        m_hosts.insert("[::1]" + p);
    if (listenHost.find(':') != std::string::npos)
        m_hosts.insert("[" + listenHost + "]" + p);
}

bool WebGuard::hostAllowed(const std::string &hostHeader) const
{
    return m_allowRemote || m_hosts.count(hostHeader) != 0;
}

bool WebGuard::originMatches(const std::string &origin, const std::string &hostHeader)
{
    return origin.empty() || origin == "http://" + hostHeader;
}

std::string WebGuard::issueToken()
{
    unsigned char bytes[kTokenBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return std::string();   // no token: control stays refused
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens.insert(token);
    m_order.push_back(token);
    while (m_order.size() > kMaxTokens) {
        m_tokens.erase(m_order.front());
        m_order.pop_front();
    }
    return token;
}

bool WebGuard::tokenValid(const std::string &token) const
{
    if (token.size() != 2 * kTokenBytes)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compared in constant time, so the answer's timing tells nothing of a token.
    bool found = false;
    for (const std::string &t : m_tokens)
        found = (CRYPTO_memcmp(t.data(), token.data(), token.size()) == 0) || found;
    return found;
}

}  // namespace trkweb
