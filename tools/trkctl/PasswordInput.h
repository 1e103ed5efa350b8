#ifndef TRKCTL_PASSWORDINPUT_H
#define TRKCTL_PASSWORDINPUT_H

// Where a command gets a password from, first found wins:
//   --password-file FILE   the file's first line (it should be 0600)
//   --password TEXT        works, but warns: other users see it in ps
//   TRKCTL_PASSWORD        the environment
//   a prompt               on a terminal, without echo
// Nothing of it is ever logged or printed.

#include <QByteArray>
#include <QString>

#include "Command.h"

namespace trkctl {

struct PasswordSource {
    const char *option;       // "--password"
    const char *fileOption;   // "--password-file"
    const char *environment;  // "TRKCTL_PASSWORD"
    const char *prompt;       // "Repository password: "
};

inline constexpr PasswordSource kRepositoryPassword = {"--password", "--password-file", "TRKCTL_PASSWORD",
                                                       "Repository password: "};

// False with `error` set when no source gives a non-empty password.
bool ReadPassword(const Args &args, const PasswordSource &source, QByteArray *password, QString *error);

// The same for a command that takes no --password option: `prompt` names
// what is asked for ("Password"; empty: "Password").
bool ReadPassword(const Args &args, const QString &prompt, QByteArray *password, QString *error);

// Reads one line from the terminal with echo off; false when standard input
// is not a terminal.
bool PromptWithoutEcho(const char *prompt, QByteArray *line);

}  // namespace trkctl

#endif
