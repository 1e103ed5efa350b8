/*
 * Reads an operator's PEM key file and hands it to the library's key calls. load keeps the PEM
 * text and copies out the modulus and exponent texts. encipher passes that same stored PEM on
 * every call, so load must succeed first.
 */
#include "OperatorKey.h"

#include "ToolSupport.h"
#include "TrkRvx.h"

namespace trkctl {
namespace {

struct LibText {
    char *text = nullptr;
    // Each text the library hands out is freed on every return path, and the values are copied
    // into QByteArrays before this runs.
    ~LibText() { RVMemFree(text); }
};

}  // namespace

bool OperatorKey::load(const QString &path, QString *error)
{
    if (!ReadWholeFile(path, kMaxKeyFileSize, &pem, error))
        return false;
    LibText m, e;
    if (RSAKeyPublicText(pem.constData(), &m.text, &e.text) != 0 || !m.text || !e.text) {
        *error = QStringLiteral("not a PEM RSA private key");
        return false;
    }
    modulus = m.text;
    exponent = e.text;
    return true;
}

bool OperatorKey::encipher(const QByteArray &plain, QByteArray *cipher) const
{
    LibText c;
    int length = 0;
    c.text = RSAPrivEncrypt(pem.constData(), plain.constData(), plain.size(), &length);
    if (!c.text || length <= 0)
        return false;
    *cipher = QByteArray(c.text, length);
    return true;
}

}  // namespace trkctl
