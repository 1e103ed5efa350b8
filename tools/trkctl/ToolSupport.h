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
bool WriteWholeFile(const QString &path, const QByteArray &data, QString *error);

// The text of a command-line argument (local 8-bit).
QString ArgText(const std::string &arg);

}  // namespace trkctl

#endif
