/*
 * Gets a password from a file, a command-line option, an environment variable or a terminal prompt
 * without echo, tried in that order, and the first source present wins. File and prompt input keep
 * only their first line through firstLine. The result of every source must be non-empty. The
 * prompt turns echo off through an EchoOff object, whose destructor puts the saved terminal
 * settings back on every return.
 */
#include "PasswordInput.h"

#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "ToolSupport.h"

namespace trkctl {
namespace {

constexpr qint64 kMaxPasswordFile = 4096;

// Keeps the text before the first newline and drops one trailing carriage return: "pw\r\nnext"
// gives "pw", and data without a newline is kept whole.
QByteArray firstLine(const QByteArray &data)
{
    QByteArray line = data.left(data.indexOf('\n') < 0 ? data.size() : data.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Restores the terminal's echo however the prompt ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd)
    {
        m_ok = tcgetattr(fd, &m_saved) == 0;
        if (!m_ok)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the Enter key, so the cursor moves on after the hidden input.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH discards input typed before the change, both when echo is turned off and when
        // it is restored.
        m_ok = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (m_ok)
            tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool ok() const { return m_ok; }

private:
    int m_fd;
    termios m_saved{};
    bool m_ok = false;
};

}  // namespace

bool PromptWithoutEcho(const char *prompt, QByteArray *line)
{
    if (!isatty(STDIN_FILENO))
        return false;
    // The prompt goes to stderr, so stdout stays free for the command's output, and it is written
    // before echo is turned off.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    EchoOff echo(STDIN_FILENO);
    if (!echo.ok())
        return false;
    QByteArray read;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // End of input or a read error ends the line just as Enter does. Bytes past
        // kMaxPasswordFile are still read but dropped, so the rest of a long line never reaches
        // the next read.
        if (n <= 0 || c == '\n')
            break;
        if (read.size() < kMaxPasswordFile)
            read.append(c);
    }
    *line = firstLine(read);
    return true;
}

bool ReadPassword(const Args &args, const PasswordSource &source, QByteArray *password, QString *error)
{
    if (args.has(source.fileOption)) {
        const QString file = ArgText(args.value(source.fileOption));
        QByteArray data;
        if (!ReadWholeFile(file, kMaxPasswordFile, &data, error)) {
            *error = file + ": " + *error;
            return false;
        }
        struct stat st {};
        // Any group or other permission bit (mode & 077) only triggers a warning; the password is
        // still used.
        if (::stat(QFile::encodeName(file).constData(), &st) == 0 && (st.st_mode & 077))
            std::fprintf(stderr, "trkctl: warning: %s can be read by other users (chmod 600 it)\n",
                         file.toLocal8Bit().constData());
        *password = firstLine(data);
    } else if (args.has(source.option)) {
        std::fprintf(stderr, "trkctl: warning: a password on the command line is visible to other users; use %s, "
                             "%s or the prompt\n",
                     source.fileOption, source.environment);
        *password = QByteArray(args.value(source.option).c_str());
    } else if (const char *env = std::getenv(source.environment)) {
        *password = QByteArray(env);
    } else if (!PromptWithoutEcho(source.prompt, password)) {
        *error = QStringLiteral("no password: give %1 FILE, set %2, or run on a terminal to be asked")
                     .arg(QLatin1String(source.fileOption), QLatin1String(source.environment));
        return false;
    }
    if (password->isEmpty()) {
        *error = QStringLiteral("the password is empty");
        return false;
    }
    return true;
}

bool ReadPassword(const Args &args, const QString &prompt, QByteArray *password, QString *error)
{
    // `asked` holds the bytes that `source.prompt` points into, so it must outlive the call below;
    // a prompt of "Group" becomes "Group: ".
    const QByteArray asked = ((prompt.isEmpty() ? QStringLiteral("Password") : prompt) + QStringLiteral(": ")).toLocal8Bit();
    const PasswordSource source = {"--password", "--password-file", "TRKCTL_PASSWORD", asked.constData()};
    return ReadPassword(args, source, password, error);
}

}  // namespace trkctl
