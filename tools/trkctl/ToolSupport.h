#ifndef TRKCTL_TOOLSUPPORT_H
#define TRKCTL_TOOLSUPPORT_H

// Small helpers shared by the trkctl commands: messages, whole-file reads
// with a size limit, atomic whole-file writes.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace trkctl {

// Largest input file any command reads (the library's unpacked-size cap).
constexpr qint64 kMaxInputSize = 64 * 1024 * 1024;
// Largest key file read.
constexpr qint64 kMaxKeyFileSize = 64 * 1024;

// Prints "trkctl: FILE: WHAT" to standard error; returns kExitFailure.
int Fail(const QString &file, const QString &what);
// Prints a line to standard output.
void Say(const QString &line);

// While one exists, Say() collects its lines here instead of printing them
// (a command that prints another's report only when it matters).
class SayCapture {
public:
    SayCapture();
    ~SayCapture();
    SayCapture(const SayCapture &) = delete;
    SayCapture &operator=(const SayCapture &) = delete;
    QStringList lines;

private:
    QStringList *m_previous;
};

// Reads a whole file of at most `limit` bytes. On failure `error` says why.
bool ReadWholeFile(const QString &path, qint64 limit, QByteArray *data, QString *error);
// Writes a whole file atomically: a partial file never replaces the old one.
// A new file is made 0600 (what trkctl writes may carry a replayable
// password); an existing one keeps its mode.
bool WriteWholeFile(const QString &path, const QByteArray &data, QString *error);

// How WritePrivateFile treats a file already at the path.
enum class Existing { Keep, Replace };
// Writes a whole file 0600 without ever following a symbolic link at `path`:
// a new file is created exclusively; with Existing::Replace whatever is at
// the path (a file or a link) is replaced by a rename, never written
// through. With Existing::Keep an existing path is an error that says to
// add --force.
bool WritePrivateFile(const QString &path, const QByteArray &data, Existing existing, QString *error);

// When others than the owner may read `path`, prints a warning to standard
// error naming `what` it holds and how to close it.
void WarnIfReadableByOthers(const QString &path, const QString &what);

// The text of a command-line argument (local 8-bit).
QString ArgText(const std::string &arg);

}  // namespace trkctl

#endif
