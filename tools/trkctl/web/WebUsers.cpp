/*
 * Reads the operators' password file into a map from name to salt, iteration count and hash,
 * checks passwords against it, and makes new lines for it. load parses every line into a fresh map
 * and replaces the current one only when all lines are valid, so a failed load keeps the users
 * loaded before. check re-derives PBKDF2-HMAC-SHA256 with the stored salt and iteration count, one
 * caller at a time, and compares in constant time. MakeUserEntry writes the same five-field format
 * that load reads.
 */
#include "web/WebUsers.h"

#include <QFile>
#include <cctype>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "web/WebGuard.h"

namespace trkweb {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr int kMinIterations = 10000;
constexpr int kMaxIterations = 10000000;
constexpr qint64 kMaxFileBytes = 1024 * 1024;

bool derive(const std::string &password, const std::string &salt, int iterations, std::string *out)
{
    unsigned char hash[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes, hash) != 1)
        return false;
    out->assign(reinterpret_cast<const char *>(hash), kHashBytes);
    return true;
}

std::string toHex(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// Accepts exactly 2 * bytes hex digits, e.g. 32 for a 16-byte salt; anything else, including a
// sign or space, fails before decoding.
bool fromHex(const QByteArray &text, int bytes, std::string *out)
{
    if (text.size() != 2 * bytes)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    *out = QByteArray::fromHex(text).toStdString();
    return int(out->size()) == bytes;
}

}  // namespace

bool WebUsers::load(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    // The size check comes before readAll, so an oversized file is never read into memory.
    if (f.size() > kMaxFileBytes) {
        *error = QStringLiteral("larger than %1 bytes: not a password file").arg(kMaxFileBytes);
        return false;
    }
    std::map<std::string, Entry> entries;
    int number = 0;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Five fields are needed because none of them may contain a colon.
        const QList<QByteArray> f5 = line.split(':');
        Entry e;
        bool ok = f5.size() == 5 && ValidUserName(f5[0].toStdString()) && f5[1] == kScheme;
        if (ok) {
            e.iterations = f5[2].toInt(&ok);
            ok = ok && e.iterations >= kMinIterations && e.iterations <= kMaxIterations &&
                 fromHex(f5[3], kSaltBytes, &e.salt) && fromHex(f5[4], kHashBytes, &e.hash);
        }
        if (!ok) {
            *error = QStringLiteral("line %1 is not NAME:%2:ITERATIONS:SALT:HASH (make one with trkctl web-user)")
                         .arg(number)
                         .arg(QLatin1String(kScheme));
            return false;
        }
        // A repeated name is not an error; the later line wins.
        entries[f5[0].toStdString()] = e;
    }
    m_entries = std::move(entries);
    return true;
}

bool WebUsers::check(const std::string &name, const std::string &password) const
{
    // Unknown names are hashed against this entry at the default cost, so they take as long as a
    // real check.
    static const Entry kNobody{kUserHashIterations, std::string(kSaltBytes, '\0'), std::string(kHashBytes, '\1')};
    auto it = m_entries.find(name);
    const Entry &e = it == m_entries.end() ? kNobody : it->second;
    std::lock_guard<std::mutex> lock(m_checking);
    std::string got;
    if (!derive(password, e.salt, e.iterations, &got))
        return false;
    // The result needs a found name as well, so the built-in entry never passes. CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    return it != m_entries.end() && CRYPTO_memcmp(got.data(), e.hash.data(), kHashBytes) == 0;
}

std::string MakeUserEntry(const std::string &name, const std::string &password, int iterations)
{
    // Uses the same limits that load enforces, so every line made here can be loaded.
    if (!ValidUserName(name) || iterations < kMinIterations || iterations > kMaxIterations)
        return std::string();
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return std::string();
    const std::string s(reinterpret_cast<const char *>(salt), sizeof salt);
    std::string hash;
    if (!derive(password, s, iterations, &hash))
        return std::string();
    return name + ":" + kScheme + ":" + std::to_string(iterations) + ":" + toHex(s) + ":" + toHex(hash);
}

}  // namespace trkweb
