#ifndef TRKCTL_OPERATORKEY_H
#define TRKCTL_OPERATORKEY_H

// The private key an operator holds for the complex's or a group's password:
// the stored password is the password enciphered with it (Param_1), its
// public modulus the key part (Param_2), its exponent the key text that a
// control command carries.

#include <QByteArray>
#include <QString>

namespace trkctl {

struct OperatorKey {
    QByteArray pem;
    QByteArray modulus;    // hexadecimal
    QByteArray exponent;   // hexadecimal

    // Reads a PEM private key. False with `error`.
    bool load(const QString &path, QString *error);
    // `plain` enciphered with the private key, as hexadecimal text; false when
    // it does not fit the key.
    bool encipher(const QByteArray &plain, QByteArray *cipher) const;
};

}  // namespace trkctl

#endif
