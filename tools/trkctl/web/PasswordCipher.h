#ifndef TRKCTL_WEB_PASSWORDCIPHER_H
#define TRKCTL_WEB_PASSWORDCIPHER_H

// Control commands carry the operator's password enciphered with the
// complex's private key, and the key's exponent text: the service deciphers
// it with the stored modulus and compares it with the stored password.

#include <QByteArray>
#include <QString>

namespace trkweb {

class PasswordCipher {
public:
    // Reads a PEM private key. False with `error` set.
    bool load(const QString &pemFile, QString *error);
    bool loaded() const { return !m_pem.isEmpty(); }

    // The password and key texts of a control command. False when the key
    // cannot encipher it (too long for one block).
    bool encipher(const QString &password, QByteArray *cipher, QByteArray *keyText) const;

private:
    QByteArray m_pem;
    QByteArray m_exponent;
};

}  // namespace trkweb

#endif
