#ifndef TRKCTL_PASSWORDINPUT_H
#define TRKCTL_PASSWORDINPUT_H

// Where trkctl takes a password from, so that it never has to stand on the
// command line (where other users see it in the process list): the file of
// --password-file, the environment variable TRKCTL_PASSWORD, or a prompt on
// the terminal without echo.

#include <QByteArray>
#include <QString>

namespace trkctl {

struct Args;

constexpr char kPasswordEnv[] = "TRKCTL_PASSWORD";

// The password, not empty. False with `error` saying why (no source, an
// unreadable file, an empty password).
bool ReadPassword(const Args &args, const QString &prompt, QByteArray *password, QString *error);

}  // namespace trkctl

#endif
