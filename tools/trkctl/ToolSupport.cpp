#include "ToolSupport.h"

#include <QFile>
#include <QSaveFile>
#include <cstdio>

#include "Command.h"

namespace trkctl {

int Fail(const QString &file, const QString &what)
{
    std::fprintf(stderr, "trkctl: %s: %s\n", file.toLocal8Bit().constData(), what.toLocal8Bit().constData());
    return kExitFailure;
}

namespace {
QStringList *g_capture = nullptr;   // trkctl runs one command on one thread
}  // namespace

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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot open for writing: %1").arg(file.errorString());
        return false;
    }
    if (file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("write failed: %1").arg(file.errorString());
        return false;
    }
    return true;
}

QString ArgText(const std::string &arg)
{
    return QString::fromLocal8Bit(arg.c_str());
}

}  // namespace trkctl
