#include "PasswordInput.h"

#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

#include "Command.h"
#include "ToolSupport.h"

namespace trkctl {
namespace {

constexpr qint64 kMaxPasswordFile = 4096;
constexpr int kMaxPasswordLine = 1024;

// The first line, without its line end.
QByteArray firstLine(const QByteArray &data)
{
    QByteArray line = data.left(data.indexOf('\n') < 0 ? data.size() : data.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Echo off for the life of the object; restored whatever happens.
class NoEcho {
public:
    NoEcho()
    {
        if (tcgetattr(STDIN_FILENO, &m_old) != 0)
            return;
        termios quiet = m_old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        m_on = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho()
    {
        if (m_on)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_old);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;
    bool on() const { return m_on; }

private:
    termios m_old{};
    bool m_on = false;
};

}  // namespace

bool ReadPassword(const Args &args, const QString &prompt, QByteArray *password, QString *error)
{
    QByteArray text;
    if (args.has("--password-file")) {
        QByteArray data;
        const QString file = ArgText(args.value("--password-file"));
        if (!ReadWholeFile(file, kMaxPasswordFile, &data, error)) {
            *error = QStringLiteral("password file %1: %2").arg(file, *error);
            return false;
        }
        text = firstLine(data);
    } else if (const char *env = std::getenv(kPasswordEnv)) {
        text = env;
    } else if (isatty(STDIN_FILENO)) {
        NoEcho quiet;
        if (!quiet.on()) {
            *error = QStringLiteral("cannot turn the terminal's echo off");
            return false;
        }
        std::fprintf(stderr, "%s: ", prompt.toLocal8Bit().constData());
        std::fflush(stderr);
        char line[kMaxPasswordLine];
        const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
        std::fprintf(stderr, "\n");
        if (!got) {
            *error = QStringLiteral("no password was entered");
            return false;
        }
        text = firstLine(QByteArray(line));
    } else {
        *error = QStringLiteral("no password: give --password-file FILE, set %1, or run on a terminal")
                     .arg(QLatin1String(kPasswordEnv));
        return false;
    }
    if (text.isEmpty()) {
        *error = QStringLiteral("the password is empty");
        return false;
    }
    *password = text;
    return true;
}

}  // namespace trkctl
