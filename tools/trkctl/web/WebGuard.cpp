/*
 * Guards the web interface: a Host header must match one of the names built at construction, an
 * Origin, when sent, must match that host, and tokens are HMAC-SHA256 signed strings under a
 * random secret made per instance, so a token is valid only for the instance that issued it. If
 * the secret cannot be generated, no token is issued or accepted.
 */
#include "web/WebGuard.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace trkweb {
namespace {

constexpr int kNonceBytes = 16;

std::string hex(const unsigned char *bytes, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // Two lower-case hex digits per byte, high nibble first.
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

bool ValidUserName(const std::string &name)
{
    // 1 to 64 letters, digits, _ or -; with no dot allowed, a user never breaks the token's
    // dot-separated fields.
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

WebGuard::WebGuard(const std::string &listenHost, int port) : WebGuard(WebGuardSettings{listenHost, port, false, {}, false})
{
}

WebGuard::WebGuard(const WebGuardSettings &settings) : m_tls(settings.tls)
{
    m_haveSecret = RAND_bytes(m_secret, sizeof m_secret) == 1;
    const std::string p = ":" + std::to_string(settings.port);
    const int defaultPort = settings.tls ? 443 : 80;
    std::vector<std::string> names = {settings.listenHost, "localhost", "127.0.0.1"};
    if (settings.allowRemote)
        names.insert(names.end(), settings.publicNames.begin(), settings.publicNames.end());
    for (const std::string &h : names) {
        if (h.empty() || h == "0.0.0.0" || h == "::")
            continue;   // a wildcard is no name a browser sends
        // IPv6 literals are bracketed as in a Host header and each name is stored with its port;
        // the bare name is added only for the scheme's default port, e.g. box on 8080 allows
        // box:8080, on 80 also box.
        const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
        m_hosts.push_back(lower(host + p));
        if (settings.port == defaultPort)
            m_hosts.push_back(lower(host));
    }
    if (settings.listenHost == "::1" || settings.listenHost == "::")
        m_hosts.push_back("[::1]" + p);
}

bool WebGuard::hostAllowed(const std::string &hostHeader) const
{
    return std::find(m_hosts.begin(), m_hosts.end(), lower(hostHeader)) != m_hosts.end();
}

bool WebGuard::originMatches(const std::string &origin, const std::string &hostHeader) const
{
    // A request without Origin passes; otherwise the origin must equal scheme plus Host,
    // case-insensitively.
    return origin.empty() || lower(origin) == (m_tls ? "https://" : "http://") + lower(hostHeader);
}

std::string WebGuard::mac(const std::string &body) const
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), m_secret, int(sizeof m_secret), reinterpret_cast<const unsigned char *>(body.data()),
              body.size(), out, &n))
        return std::string();
    return hex(out, n);
}

// A token: USER.ISSUED.NONCE.MAC, MAC signing what goes before it.
std::string WebGuard::issueToken(const std::string &user) const
{
    // An empty user is allowed; a nonempty invalid one gets no token.
    if (!m_haveSecret || (!user.empty() && !ValidUserName(user)))
        return std::string();
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        return std::string();   // no token: control stays refused
    const std::string body = user + "." + std::to_string(long(std::time(nullptr))) + "." + hex(nonce, sizeof nonce);
    const std::string m = mac(body);
    return m.empty() ? std::string() : body + "." + m;
}

bool WebGuard::tokenValid(const std::string &token, std::string *user) const
{
    if (!m_haveSecret || token.size() > 256)
        return false;
    // The MAC follows the last dot, and the body it signs is everything before that dot.
    const size_t last = token.rfind('.');
    if (last == std::string::npos)
        return false;
    const std::string body = token.substr(0, last);
    const std::string want = mac(body);
    const std::string got = token.substr(last + 1);
    // Compared in constant time, so the answer's timing tells nothing of a token.
    if (want.empty() || got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
        return false;
    const size_t first = body.find('.');
    const size_t second = body.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return false;
    const long issued = std::strtol(body.c_str() + first + 1, nullptr, 10);
    const long now = long(std::time(nullptr));
    // Up to 60 s of clock lead is tolerated: a token issued 61 s ahead, or older than
    // kTokenLifetimeS, is refused.
    if (issued > now + 60 || now - issued > kTokenLifetimeS)
        return false;
    if (user)
        *user = body.substr(0, first);
    return true;
}

}  // namespace trkweb
