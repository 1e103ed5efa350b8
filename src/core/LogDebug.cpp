#include "core/LogDebug.h"

#include <QDebug>
#include <atomic>
#include <QTextCodec>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/FileModes.h"
#include "core/LogOrigin.h"
#include "core/ServiceGlobals.h"
#include "core/ServiceTempFiles.h"

char g_szModuleName[4096] = {0};

namespace {
std::string folderOf(const char *path);
void removeStaleCutFiles(const std::string &folder);
void resetCutState();
}  // namespace

std::mutex CLogDebug::m_MutexLog;
char CLogDebug::m_szLogPath[256] = {0};
std::string CLogDebug::m_sLine;

void GetModuleName()
{
    char buf[sizeof(g_szModuleName)] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return;
    memcpy(g_szModuleName, buf, static_cast<size_t>(n));
    g_szModuleName[n] = 0;
}

bool CLogDebug::_setPath(const char *dir)
{
    if (!dir)
        return false;
    char path[sizeof(m_szLogPath)];
    int n = snprintf(path, sizeof(path), "%s/TrkService.log", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return false;
    std::lock_guard<std::mutex> lock(m_MutexLog);
    memcpy(m_szLogPath, path, static_cast<size_t>(n) + 1);
    resetCutState();
    // The path is set once at start: a good time to clear what a cut
    // interrupted by a kill left behind.
    removeStaleCutFiles(folderOf(m_szLogPath));
    return true;
}

bool CLogDebug::_setPath(const QString &dir)
{
    return _setPath(dir.toLocal8Bit().constData());
}

std::string CLogDebug::path()
{
    std::lock_guard<std::mutex> lock(m_MutexLog);
    return m_szLogPath;
}

namespace {

// The default log path: the executable's path with its extension replaced by
// ".log". Only a dot in the file name counts, not one in a folder name.
bool defaultLogPath(char *out, size_t size)
{
    if (!g_szModuleName[0])
        GetModuleName();
    std::string p = g_szModuleName;
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        p.erase(dot);
    p += ".log";
    if (p.size() >= size)
        return false;
    memcpy(out, p.c_str(), p.size() + 1);
    return true;
}

struct FileCloser {
    void operator()(FILE *f) const { if (f) fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The folder of a file path ("." when it has none).
std::string folderOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// Appends the first `count` bytes of the open log `in` to the archive
// "<log>.1"; an archive that would grow past CLogDebug::kMaxSize first becomes
// "<log>.2" (the older one goes). So a cut never loses the lines it removes
// until two archives' worth of newer ones have followed them.
bool archiveHead(FILE *in, const char *path, long count)
{
    if (count <= 0)
        return true;
    const std::string first = std::string(path) + CLogDebug::kArchiveSuffix1;
    const std::string second = std::string(path) + CLogDebug::kArchiveSuffix2;
    struct stat st {};
    if (lstat(first.c_str(), &st) == 0 && st.st_size + count > CLogDebug::kMaxSize)
        rename(first.c_str(), second.c_str());
    const int fd = open(first.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, filemode::kLogFile);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fseek(in, 0, SEEK_SET) == 0;
    const off_t had = ok ? st.st_size : 0;
    static constexpr size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> buf(ok ? new (std::nothrow) char[kChunk] : nullptr);
    ok = ok && buf;
    long left = count;
    while (ok && left > 0) {
        const size_t want = left < long(kChunk) ? size_t(left) : kChunk;
        const size_t got = fread(buf.get(), 1, want, in);
        if (got == 0)
            break;
        const char *p = buf.get();
        size_t rest = got;
        while (ok && rest > 0) {
            const ssize_t n = write(fd, p, rest);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok) {
                p += n;
                rest -= size_t(n);
            }
        }
        left -= long(got);
    }
    ok = ok && left == 0;
    // A part written on a full disk is taken back: the archive holds whole
    // cuts only, and an archive that holds nothing is not left behind.
    if (!ok && S_ISREG(st.st_mode) && ftruncate(fd, had) == 0 && had == 0)
        unlink(first.c_str());
    return close(fd) == 0 && ok;
}

// Cuts the log at `path` to its last kKeepSize bytes, without the partial first
// line. The kept part goes to a temporary file in the same folder that then
// replaces the log, so a kill in the middle never leaves the log empty; the
// temporary file has a name that the next start recognises and removes.
bool cutLog(const char *path, long keep)
{
    FilePtr in(fopen(path, "rbe"));
    if (!in)
        return false;
    if (fseek(in.get(), 0, SEEK_END) != 0)
        return false;
    long size = ftell(in.get());
    if (size < 0)
        return false;
    long from = size > keep ? size - keep : 0;
    long len = size - from;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(len) + 1]);
    if (!buf)
        return false;
    if (fseek(in.get(), from, SEEK_SET) != 0)
        return false;
    size_t got = fread(buf.get(), 1, static_cast<size_t>(len), in.get());
    in.reset();

    // Drop the now partial first line: up to and including the first "\n",
    // looking at most 1026 bytes in.
    size_t skip = 0;
    size_t limit = got < 1026 ? got : 1026;
    while (skip < limit && buf[skip] != '\n')
        ++skip;
    if (skip < limit)
        ++skip;   // the "\n" itself

    // What the cut removes goes to the archive first. A failed archive does
    // not stop the cut: the log's own size bound comes first.
    FilePtr head(fopen(path, "rbe"));
    if (head)
        archiveHead(head.get(), path, from + long(skip));
    head.reset();

    std::string tmpl = folderOf(path) + "/" + svctmp::kLogCutPrefix + "XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    int fd = mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The log's own permissions, not mkstemp's 0600.
    struct stat st;
    if (stat(path, &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    size_t keepLen = got - skip;
    const char *p = buf.get() + skip;
    bool ok = true;
    while (keepLen > 0) {
        ssize_t n = write(fd, p, keepLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        keepLen -= static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpName.data(), path) != 0) {
        unlink(tmpName.data());
        return false;
    }
    return true;
}

// Removes what a cut interrupted by a kill left in `folder`: the current
// temporary names, and the "TrkService.log.XXXXXX" names of older versions.
void removeStaleCutFiles(const std::string &folder)
{
    DIR *d = opendir(folder.c_str());
    if (!d)
        return;
    const size_t cutPrefixLen = strlen(svctmp::kLogCutPrefix);
    static const char kOldPrefix[] = "TrkService.log.";
    const size_t oldPrefixLen = sizeof(kOldPrefix) - 1;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        bool ours = strncmp(name, svctmp::kLogCutPrefix, cutPrefixLen) == 0 && strlen(name) == cutPrefixLen + 6;
        if (!ours && strncmp(name, kOldPrefix, oldPrefixLen) == 0 && strlen(name) == oldPrefixLen + 6) {
            ours = true;
            for (const char *c = name + oldPrefixLen; *c; ++c)
                ours = ours && isalnum(static_cast<unsigned char>(*c));
        }
        if (ours)
            unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

// Cut state, guarded by CLogDebug::m_MutexLog.
long long g_cutFailedAtSize = -1;                  // size at the last failed cut; -1: none pending
std::chrono::steady_clock::time_point g_cutFailedAt;
unsigned long g_cutAttempts = 0;

void resetCutState()
{
    g_cutFailedAtSize = -1;
}

// The prefix up to the seconds, "=> dd.mm.yy hh:mm:ss.", formatted once per
// second. Guarded by CLogDebug::m_MutexLog.
time_t g_prefixSecond = -1;
char g_prefixText[40];
size_t g_prefixLen = 0;

// True when the locale's 8-bit encoding is UTF-8, so Qt strings can be
// encoded straight into the line.
bool localeIsUtf8()
{
    static const bool utf8 = [] {
        QTextCodec *c = QTextCodec::codecForLocale();
        return c && c->mibEnum() == 106;
    }();
    return utf8;
}

}  // namespace

unsigned long CLogDebug::cutAttempts()
{
    std::lock_guard<std::mutex> lock(m_MutexLog);
    return g_cutAttempts;
}

CLogDebug::CLogDebug()
{
    m_MutexLog.lock();
    m_sLine.clear();
    if (!m_szLogPath[0])
        defaultLogPath(m_szLogPath, sizeof(m_szLogPath));
    // A line caused by a client past its share is left out (and counted);
    // the summary of an ended second goes first.
    std::string summary;
    const bool admit = LogOriginAdmit(&summary);
    if (!admit && summary.empty())
        return;
    m_fd = m_szLogPath[0] ? open(m_szLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, filemode::kLogFile) : -1;
    if (m_fd < 0) {
        qDebug() << "ERROR fopen(): open log file:" << m_szLogPath;
        return;
    }
    if (!summary.empty()) {
        writePrefix();
        text(summary.data(), summary.size());
        if (!admit) {
            m_bItemsDropped = true;   // the destructor writes the summary alone
            return;
        }
        m_sLine.push_back('\n');
    }
    writePrefix();
}

CLogDebug::~CLogDebug()
{
    if (m_fd >= 0) {
        m_sLine.push_back('\n');
        // One write: the line reaches the file whole or, on a full disk, not at all.
        const char *p = m_sLine.data();
        size_t left = m_sLine.size();
        while (left > 0) {
            ssize_t n = write(m_fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // With O_APPEND the offset after the write is the file's size.
        const off_t size = lseek(m_fd, 0, SEEK_CUR);
        checkSize(size);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    // A very long line must not keep its memory for good.
    if (m_sLine.capacity() > 65536)
        std::string().swap(m_sLine);
    m_MutexLog.unlock();
}

void CLogDebug::writePrefix()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) {
        if (tv.tv_sec != g_prefixSecond) {
            struct tm tmv;
            size_t n = 0;
            if (localtime_r(&tv.tv_sec, &tmv))
                n = strftime(g_prefixText, sizeof(g_prefixText), "=> %d.%m.%y %H:%M:%S.", &tmv);
            g_prefixLen = n;
            g_prefixSecond = n > 0 ? tv.tv_sec : -1;
        }
        if (g_prefixLen > 0) {
            const int ms = static_cast<int>(tv.tv_usec / 1000);
            char tail[5] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10), ' ', 0};
            raw(g_prefixText, g_prefixLen);
            raw(tail, 4);
            return;
        }
    }
    static const char kBad[] = "=> ER.RO.R0 ST:RF:TI.ME0 ";
    raw(kBad, sizeof(kBad) - 1);
}

void CLogDebug::checkSize(long long size)
{
    if (size <= kMaxSize || g_aIsStoping.load())
        return;
    if (g_cutFailedAtSize >= 0) {
        const bool grown = size >= g_cutFailedAtSize + kCutRetryGrowth;
        const bool waited = std::chrono::steady_clock::now() - g_cutFailedAt >= std::chrono::seconds(kCutRetrySeconds);
        if (!grown && !waited)
            return;
    }
    close(m_fd);
    m_fd = -1;
    ++g_cutAttempts;
    if (cutLog(m_szLogPath, kKeepSize)) {
        g_cutFailedAtSize = -1;
    } else {
        g_cutFailedAtSize = size;
        g_cutFailedAt = std::chrono::steady_clock::now();
    }
}

void CLogDebug::raw(const char *s, size_t len)
{
    m_sLine.append(s, len);
}

void CLogDebug::text(const char *s, size_t len)
{
    if (!on())
        return;
    // No single item may fill the log, whatever a caller forgot to cap.
    if (len > size_t(kItemMax)) {
        size_t cut = size_t(kItemMax);
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
            --cut;
        text(s, cut);
        const std::string tail = "…(" + std::to_string(len) + " bytes)";
        m_sLine.append(tail);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x20 && c != 0x7f) || c == '\t')
            continue;
        m_sLine.append(s + from, i - from);
        from = i + 1;
        switch (c) {
        case '\n': m_sLine.append("\\n", 2); break;
        case '\r': m_sLine.append("\\r", 2); break;
        default: {
            const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            m_sLine.append(esc, 4);
        }
        }
    }
    m_sLine.append(s + from, len - from);
}

void CLogDebug::qtext(const QString &v)
{
    if (!on())
        return;
    if (!localeIsUtf8()) {
        const QByteArray b = v.toLocal8Bit();
        text(b.constData(), static_cast<size_t>(b.size()));
        return;
    }
    // UTF-16 to UTF-8 straight into the line; a lone surrogate becomes "?",
    // as the codec writes it.
    const QChar *u = v.constData();
    const int n = v.size();
    for (int i = 0; i < n; ++i) {
        uint c = u[i].unicode();
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                const char ch = static_cast<char>(c);
                text(&ch, 1);
            } else {
                m_sLine.push_back(static_cast<char>(c));
            }
            continue;
        }
        if (u[i].isHighSurrogate() && i + 1 < n && u[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(u[i], u[i + 1]);
            ++i;
        } else if (u[i].isSurrogate()) {
            m_sLine.push_back('?');
            continue;
        }
        char b[4];
        size_t k;
        if (c < 0x800) {
            b[0] = static_cast<char>(0xc0 | (c >> 6));
            b[1] = static_cast<char>(0x80 | (c & 0x3f));
            k = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<char>(0xe0 | (c >> 12));
            b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            b[2] = static_cast<char>(0x80 | (c & 0x3f));
            k = 3;
        } else {
            b[0] = static_cast<char>(0xf0 | (c >> 18));
            b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            b[3] = static_cast<char>(0x80 | (c & 0x3f));
            k = 4;
        }
        m_sLine.append(b, k);
    }
}

void CLogDebug::item(const char *fmt, ...)
{
    if (!on())
        return;
    char small[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        text(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    text(big.data(), static_cast<size_t>(n));
}

CLogDebug &CLogDebug::operator<<(bool v) { item("%s", v ? "true " : "false "); return *this; }
CLogDebug &CLogDebug::operator<<(char v)
{
    text(&v, 1);
    if (on())
        raw(" ", 1);
    return *this;
}
CLogDebug &CLogDebug::operator<<(unsigned int v) { item("%u ", v); return *this; }
CLogDebug &CLogDebug::operator<<(unsigned long v) { item("%lu ", v); return *this; }
CLogDebug &CLogDebug::operator<<(int v) { item("%i ", v); return *this; }
CLogDebug &CLogDebug::operator<<(long v) { item("%li ", v); return *this; }
CLogDebug &CLogDebug::operator<<(long long v) { item("%llu ", static_cast<unsigned long long>(v)); return *this; }
CLogDebug &CLogDebug::operator<<(unsigned long long v) { item("%llu ", v); return *this; }
CLogDebug &CLogDebug::operator<<(float v) { item("%f ", static_cast<double>(v)); return *this; }
CLogDebug &CLogDebug::operator<<(double v) { item("%f ", v); return *this; }

CLogDebug &CLogDebug::operator<<(const char *v)
{
    if (v && on()) {
        text(v, strlen(v));
        raw(" ", 1);
    }
    return *this;
}

CLogDebug &CLogDebug::operator<<(const wchar_t *v)
{
    if (v)
        item("%ls ", v);
    return *this;
}

CLogDebug &CLogDebug::operator<<(const std::string &v)
{
    // Up to the first zero byte, as a C string would be written.
    text(v.c_str(), strlen(v.c_str()));
    return *this;
}

CLogDebug &CLogDebug::operator<<(const QString &v)
{
    // Three bytes at most per unit: only a long text needs the cap's look.
    if (v.size() > kItemMax / 3 && on()) {
        const QByteArray b = v.toUtf8();
        if (b.size() > kItemMax) {
            text(b.constData(), size_t(b.size()));
            raw("     ", 5);
            return *this;
        }
    }
    qtext(v);
    if (on())
        raw("     ", 5);
    return *this;
}

CLogDebug &CLogDebug::operator<<(CLogFieldType v)
{
    static const char *const names[] = {
        "rvr_TNone", "rvr_TBool", "rvr_TByte", "rvr_TInt8", "rvr_TInt16", "rvr_TInt32",
        "rvr_TInt64", "rvr_TFloat", "rvr_TDouble", "rvr_TChar", "rvr_TMemo", "rvr_TBlob"};
    const char *name = (v.kind >= rvr_TBool && v.kind <= rvr_TBlob) ? names[v.kind] : names[0];
    item("%s ", name);
    return *this;
}

CLogDebug &CLogDebug::operator<<(const RVRFieldVal &v)
{
    switch (v.Kind) {
    case rvr_TBool: return *this << (v.V.b != 0);
    case rvr_TByte: return *this << static_cast<unsigned int>(v.V.b);
    case rvr_TInt8:
    case rvr_TInt16:
    case rvr_TInt32: return *this << static_cast<int>(v.V.i32);
    case rvr_TInt64: return *this << static_cast<long>(v.V.i64);
    case rvr_TFloat:
    case rvr_TDouble: return *this << v.V.d;
    case rvr_TChar:
    case rvr_TMemo:
    case rvr_TBlob: {
        // At most 127 bytes of the text, no blank after it.
        int n = v.Text ? static_cast<int>(v.TextLen < 127 ? v.TextLen : 127) : 0;
        if (v.Text)
            text(v.Text, strnlen(v.Text, static_cast<size_t>(n)));
        return *this;
    }
    default:
        item("%s", "No-Ne");
        return *this;
    }
}

namespace {
std::atomic<LogRecordNamer> g_recordNamer{nullptr};
}  // namespace

void SetLogRecordNamer(LogRecordNamer namer) { g_recordNamer.store(namer); }

CLogDebug &CLogDebug::operator<<(const RVRRec *rec)
{
    if (!rec)
        return *this;
    const LogRecordNamer namer = g_recordNamer.load();
    const char *name = namer ? namer(rec->Hdr.Type) : nullptr;
    if (name)
        item("%s ", name);
    else
        item("%i ", static_cast<int>(rec->Hdr.Type));
    return *this;
}
