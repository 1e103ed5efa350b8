/*
 * Shared helpers for the trkctl commands: messages to standard error or standard output,
 * size-bounded whole-file reads, and two kinds of whole-file write. Say() prints to standard
 * output unless a SayCapture is alive, in which case it appends to that capture's list through one
 * file-level pointer. Captures nest because each one restores the previous pointer when destroyed,
 * so they must end innermost first. WriteWholeFile relies on QSaveFile's write-then-commit, while
 * WritePrivateFile uses POSIX calls directly so it can inspect links, create names exclusively and
 * rename a sibling file over an existing target.
 */
#include "ToolSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Command.h"

namespace trkctl {

int Fail(const QString &file, const QString &what)
{
    std::fprintf(stderr, "trkctl: %s: %s\n", file.toLocal8Bit().constData(), what.toLocal8Bit().constData());
    return kExitFailure;
}

namespace {
// One plain pointer, not per thread; null means Say() prints to standard output.
QStringList *g_capture = nullptr;   // trkctl runs one command on one thread
}  // namespace

// Remembers whichever capture was active so the destructor can reinstate it.
SayCapture::SayCapture() : m_previous(g_capture)
{
    g_capture = &lines;
}

SayCapture::~SayCapture()
{
    g_capture = m_previous;
}

void Say(const QString &line)
{
    if (g_capture) {
        g_capture->append(line);
        return;
    }
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

bool ReadWholeFile(const QString &path, qint64 limit, QByteArray *data, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open for reading: %1").arg(file.errorString());
        return false;
    }
    // A quick early refusal; the read below asks for limit + 1 bytes so a file that grew after
    // this check is still caught (limit 10, file grows to 12: 11 bytes come back, and 11 > 10 is
    // refused).
    if (file.size() > limit) {
        *error = QStringLiteral("too large (%1 bytes, at most %2)").arg(file.size()).arg(limit);
        return false;
    }
    *data = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("read failed: %1").arg(file.errorString());
        return false;
    }
    if (data->size() > limit) {
        *error = QStringLiteral("too large (more than %1 bytes)").arg(limit);
        return false;
    }
    return true;
}

bool WriteWholeFile(const QString &path, const QByteArray &data, QString *error)
{
    // Checked before QSaveFile opens: only a path absent at this moment is narrowed to 0600, and
    // an existing file's mode is not touched here.
    const bool fresh = !QFileInfo::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot open for writing: %1").arg(file.errorString());
        return false;
    }
    if (fresh && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = QStringLiteral("cannot make it private: %1").arg(file.errorString());
        // Drops the pending temporary file so the target stays as it was.
        file.cancelWriting();
        return false;
    }
    if (file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("write failed: %1").arg(file.errorString());
        return false;
    }
    return true;
}

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes all of `data` to `fd`, then flushes it to the disk.
bool writeAll(int fd, const QByteArray &data, QString *error)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // An interrupted write is retried; a write of zero bytes counts as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = systemError("write failed");
            return false;
        }
        done += n;
    }
    // Flushes the data to disk before returning, so the later rename can only put a fully written
    // file in place.
    if (::fsync(fd) != 0) {
        *error = systemError("write failed");
        return false;
    }
    return true;
}

}  // namespace

bool WritePrivateFile(const QString &path, const QByteArray &data, Existing existing, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat st;
    // lstat rather than stat, so a symbolic link at the path is seen as the link itself and not as
    // its target.
    const bool present = ::lstat(target.constData(), &st) == 0;
    if (present && existing == Existing::Keep) {
        *error = S_ISLNK(st.st_mode) ? QStringLiteral("is a symbolic link; not written through (add --force to "
                                                      "replace the link itself)")
                                     : QStringLiteral("exists; not overwritten (add --force to replace it)");
        return false;
    }
    if (present && S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("is a directory");
        return false;
    }
    // A new name is created exclusively and never through a link; a
    // replacement is written beside the target and renamed over it, which
    // replaces a link itself rather than the file it points to.
    const QByteArray written = present ? target + ".trkctl-new" : target;
    if (present)
        ::unlink(written.constData());
    // O_EXCL with O_NOFOLLOW: if a name or link appears at this path after the lstat, open fails
    // instead of writing anywhere else.
    const int fd = ::open(written.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? QStringLiteral("exists; not overwritten (add --force to replace it)")
                                 : systemError("cannot create");
        return false;
    }
    // fchmod sets exactly 0600 whatever the umask removed from open's mode; writeAll runs only if
    // that succeeds.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data, error);
    if (::close(fd) != 0 && ok) {
        *error = systemError("write failed");
        ::unlink(written.constData());
        return false;
    }
    if (!ok) {
        // writeAll fills in `error` on its own failures, so an empty message here points to
        // fchmod.
        if (error->isEmpty())
            *error = systemError("cannot make it private");
        ::unlink(written.constData());
        return false;
    }
    // The sibling is in the same directory as the target, so rename swaps it in as one step.
    if (present && ::rename(written.constData(), target.constData()) != 0) {
        *error = systemError("cannot replace it");
        ::unlink(written.constData());
        return false;
    }
    return true;
}

void WarnIfReadableByOthers(const QString &path, const QString &what)
{
    struct stat st;
    // A failed stat is silent. The 077 mask keeps only group and other bits, so mode 0640 leaves
    // 040 and draws the warning.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 077) == 0)
        return;
    std::fprintf(stderr, "trkctl: warning: %s holds %s and other accounts may read it (mode %04o); "
                         "close it with: chmod 600 %s\n",
                 path.toLocal8Bit().constData(), what.toLocal8Bit().constData(), unsigned(st.st_mode & 07777),
                 path.toLocal8Bit().constData());
}

QString ArgText(const std::string &arg)
{
    return QString::fromLocal8Bit(arg.c_str());
}

}  // namespace trkctl
