#include "core/FileModes.h"

#include <QDir>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool MakeServiceDir(const QString &dir)
{
    if (QFileInfo(dir).isDir())
        return true;
    if (!QDir().mkpath(dir))
        return false;
    return SetFileMode(dir, filemode::kServiceDir);
}

bool SetFileMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool SetFileMode(int fd, mode_t mode)
{
    return fd >= 0 && ::fchmod(fd, mode) == 0;
}

FILE *OpenLogFile(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, filemode::kLogFile);
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, "a");
    if (!f)
        ::close(fd);
    return f;
}
