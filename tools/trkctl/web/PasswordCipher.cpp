/*
 * Loads an RSA private key from a PEM file and uses it to encipher passwords with RSAPrivEncrypt,
 * handing back the cipher text together with the key's exponent text. encipher refuses until a
 * load has succeeded.
 */
#include "web/PasswordCipher.h"

#include <QFile>
#include <memory>

#include "TrkRvx.h"

namespace trkweb {
namespace {

constexpr qint64 kMaxKeyFileSize = 64 * 1024;

// Frees texts allocated by the Rvx functions when the owning unique_ptr is destroyed.
struct RvxFree {
    void operator()(char *p) const { RVMemFree(p); }
};
using RvxText = std::unique_ptr<char, RvxFree>;

}  // namespace

bool PasswordCipher::load(const QString &pemFile, QString *error)
{
    QFile file(pemFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    if (file.size() > kMaxKeyFileSize) {
        *error = QStringLiteral("too large for a key file");
        return false;
    }
    const QByteArray pem = file.readAll();
    char *m = nullptr, *e = nullptr;
    const int rc = RSAKeyPublicText(pem.constData(), &m, &e);
    // Taken into ownership at once, so both are freed on every return path, the failing ones
    // included.
    RvxText modulus(m), exponent(e);
    if (rc != 0 || !modulus) {
        *error = QStringLiteral("not an RSA private key in PEM form");
        return false;
    }
    m_pem = pem;
    // Only a missing modulus counts as failure; a missing or empty exponent takes the fixed
    // fallback text.
    m_exponent = exponent && *exponent ? QByteArray(exponent.get()) : QByteArray("10001");
    return true;
}

bool PasswordCipher::encipher(const QString &password, QByteArray *cipher, QByteArray *keyText) const
{
    if (m_pem.isEmpty())
        return false;
    // The service compares local 8-bit texts.
    const QByteArray plain = password.toLocal8Bit();
    int length = 0;
    RvxText c(RSAPrivEncrypt(m_pem.constData(), plain.constData(), plain.size(), &length));
    if (!c || length <= 0)
        return false;
    *cipher = QByteArray(c.get(), length);
    *keyText = m_exponent;
    return true;
}

}  // namespace trkweb
