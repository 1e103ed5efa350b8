#include "monitor/LogAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RVXServer/RVXSession.h"
#include "core/LogDebug.h"
#include "core/LogText.h"
#include "core/ServiceGlobals.h"
#include "monitor/LogFileList.h"
#include "monitor/MonitorReply.h"

namespace {

constexpr char kNoData[] = "$@$";
constexpr int64_t kDefaultLimitBytes = 1024 * 1024;

// A log file opened read-only, never through a symbolic link, and only when
// it is a regular file.
class LogFile {
public:
    explicit LogFile(const QString &path)
    {
        const QByteArray name = path.toLocal8Bit();
        m_fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            m_size = st.st_size;
    }
    ~LogFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int64_t size() const { return m_size; }
    // Up to `count` bytes from `offset`; fewer when the file is shorter now.
    QByteArray read(int64_t offset, int64_t count) const
    {
        QByteArray data;
        if (count <= 0 || offset < 0)
            return data;
        data.resize(int(count));
        int64_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(m_fd, data.data() + done, size_t(count - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        data.resize(int(done));
        return data;
    }

private:
    int m_fd = -1;
    int64_t m_size = 0;
};

// The bytes as UTF-8 up to the first NUL.
QString Decode(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

// Drops the front of `text` until its UTF-8 form fits in `limit` bytes. The
// read limit bounds what is sent: bytes that are not UTF-8 decode to a
// three-byte replacement each, so a read of `limit` bytes could triple.
void KeepUtf8Tail(QString *text, int64_t limit)
{
    int64_t bytes = 0;
    int from = text->size();
    while (from > 0) {
        const QChar c = text->at(from - 1);
        int width = c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 ? 2 : c.isSurrogate() ? 2 : 3;
        if (bytes + width > limit)
            break;
        bytes += width;
        --from;
    }
    // Never start inside a surrogate pair.
    if (from > 0 && from < text->size() && text->at(from).isLowSurrogate())
        ++from;
    if (from > 0)
        text->remove(0, from);
}

QString DataReply(const QString &pair, int kind, int64_t size, int64_t v5, int64_t v6, const QString &text)
{
    return QStringList{ServiceGUID(), pair, QString::number(kind), QString::number(size), QString::number(v5),
                       QString::number(v6), QString::number(text.size()), text}
        .join(QLatin1String(kSectionSep));
}

QString NoDataReply(const QString &pair, const QString &first, const QString &second)
{
    return QStringList{ServiceGUID(), pair, QStringLiteral("3"), second, first, first, QStringLiteral("0"),
                       QLatin1String(kNoData)}
        .join(QLatin1String(kSectionSep));
}

// A position: a base-10 number of bytes, not negative.
bool ParsePosition(const QString &text, int64_t *value)
{
    bool ok = false;
    *value = text.trimmed().toLongLong(&ok);
    return ok && *value >= 0;
}

// The tail read of GET_LOG_DATA on an open file.
QString TailReply(const QString &pair, const LogFile &file, int64_t limit)
{
    const int64_t size = file.size();
    const int64_t offset = size > limit ? size - limit : 0;
    const QByteArray bytes = file.read(offset, size - offset);
    QString text = Decode(bytes);
    KeepUtf8Tail(&text, limit);
    if (text.endsWith('\n'))
        text.chop(1);
    return DataReply(pair, 0, size, bytes.size(), bytes.size(), text);
}

}  // namespace

int64_t LogReadLimitBytes(const QString &limitKiB)
{
    bool ok = false;
    const qlonglong value = limitKiB.trimmed().toLongLong(&ok);
    if (!ok || value < 1)
        return kDefaultLimitBytes;
    // In 64 bits: a limit of millions of KiB must not wrap.
    if (value > kMaxLogReadBytes / 1024)
        return kMaxLogReadBytes;
    return int64_t(value) * 1024;
}

bool SrvGET_LOGDATA_T_COMMAND(const QStringList &args, QString *reply)
{
    try {
        if (args.size() != 2) {
            CLogDebug() << "ERROR: Incorrect argument list SrvGET_LOGDATA_COMMAND() " << args.size();
            return false;
        }
        const QString &pair = args[0];
        const QStringList parts = pair.split('#');
        if (parts.size() != 2) {
            CLogDebug() << "ERROR: Incorrect argument list SrvGET_LOGDATA_COMMAND() tmpList" << parts.size();
            return false;
        }
        LogFileEntry entry;
        if (!FindLogFile(pair, &entry)) {
            CLogDebug() << "ERROR SrvGET_LOGDATA_COMMAND() szFileName is empty. Param:" << LogCap(pair);
            return false;
        }
        LogFile file(entry.path);
        if (!file.isOpen()) {
            CLogDebug() << "ERROR: Ошибка открытия файла 1. " << entry.path;
            return false;
        }
        *reply = TailReply(pair, file, LogReadLimitBytes(args[1]));
        return true;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::SrvGET_LOGDATA_T_COMMAND()";
        return false;
    }
}

bool SrvUPDATE_LOGDATA_T_COMMAND(const QStringList &args, QString *reply)
{
    try {
        if (args.size() != 4) {
            CLogDebug() << QStringLiteral("Ошибка запроса LOG_REQUEST_UPDATE. Не верное кол-во аргументов: %1")
                               .arg(args.size());
            return false;
        }
        const QString &pair = args[0];
        int64_t first = 0, second = 0;
        if (pair.split('#').size() != 2 || !ParsePosition(args[1], &first) || !ParsePosition(args[2], &second))
            return false;
        const int64_t limit = LogReadLimitBytes(args[3]);
        *reply = NoDataReply(pair, args[1].trimmed(), args[2].trimmed());

        LogFileEntry entry;
        if (!FindLogFile(pair, &entry))
            return true;
        LogFile file(entry.path);
        if (!file.isOpen())
            return true;
        const int64_t size = file.size();
        if (size > limit) {
            if (size == second)
                return true;
            // A position past the end: the file was cut; start again from its
            // tail. A client further behind than the limit gets the tail as
            // well, as for a cut file: an addition that skipped text would
            // leave a gap in its view without telling it.
            if (second > size || size - second > limit) {
                *reply = TailReply(pair, file, limit);
                return true;
            }
            const QByteArray bytes = file.read(second, size - second);
            QString text = Decode(bytes);
            const int decoded = text.size();
            KeepUtf8Tail(&text, limit);
            // What does not fit the limit once decoded is a gap as well.
            if (text.size() != decoded) {
                *reply = TailReply(pair, file, limit);
                return true;
            }
            *reply = DataReply(pair, 2, size, limit, bytes.size(), text);
            return true;
        }
        if (size == first)
            return true;
        if (size < first) {
            *reply = TailReply(pair, file, limit);
            return true;
        }
        QString text = Decode(file.read(first, size - first));
        KeepUtf8Tail(&text, limit);
        if (!text.isEmpty())
            *reply = DataReply(pair, 2, size, size, size, text);
        return true;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::SrvUPDATE_LOGDATA_T_COMMAND()";
        return true;
    }
}

void DoGetLogs(RVXSession &ses, RVXSrvDat *dat)
{
    if (g_aIsStoping.load() || g_sDirPath.isEmpty()) {
        CLogDebug() << "ERROR: GET_LOGS";
        SendCommandResult(ses, dat, -2, "GET_LOGS", nullptr);
        return;
    }
    const QByteArray data =
        (ServiceGUID() + QLatin1String(kSectionSep) + LogFileListText(BuildLogFileList())).toUtf8();
    SendCommandResult(ses, dat, 0, "GET_LOGS", &data);
}

void DoGetLogData(RVXSession &ses, RVXSrvDat *dat, uint32_t limitKiB)
{
    const QString pair = QString::fromUtf8(PacketDataText(dat).c_str());
    if (pair.isEmpty()) {
        static const char kText[] = "ERROR: RVX_NAME_GET_LOG_DATA incorrect arg";
        CLogDebug() << kText;
        SendCommandResult(ses, dat, -2, kText, nullptr);
        return;
    }
    QString reply;
    if (!SrvGET_LOGDATA_T_COMMAND(QStringList{pair, QString::number(limitKiB)}, &reply)) {
        static const char kText[] = "ERROR: ошибка выполнения SrvGET_LOGDATA_T_COMMAND";
        CLogDebug() << kText;
        SendCommandResult(ses, dat, -2, kText, nullptr);
        return;
    }
    const QByteArray data = reply.toUtf8();
    SendCommandResult(ses, dat, 0, "LOG_REQUEST_SET", &data);
}

void DoLogRequestUpdate(RVXSession &ses, RVXSrvDat *dat, uint32_t limitKiB)
{
    const QString arg = QString::fromUtf8(PacketDataText(dat).c_str());
    if (arg.isEmpty()) {
        static const char kText[] = "ERROR: RVX_NAME_LOG_REQUEST_UPDATE incorrect arg";
        CLogDebug() << kText;
        SendCommandResult(ses, dat, -2, kText, nullptr);
        return;
    }
    QStringList args = arg.split('|');
    args << QString::number(limitKiB);
    QString reply;
    if (!SrvUPDATE_LOGDATA_T_COMMAND(args, &reply)) {
        static const char kText[] = "ERROR: ошибка выполнения SrvUPDATE_LOGDATA_T_COMMAND";
        CLogDebug() << kText;
        SendCommandResult(ses, dat, -2, kText, nullptr);
        return;
    }
    const QByteArray data = reply.toUtf8();
    SendCommandResult(ses, dat, 0, "LOG_REQUEST_SET", &data);
}
