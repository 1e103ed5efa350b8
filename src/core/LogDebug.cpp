#include "core/LogDebug.h"

#include <QDebug>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/time.h>
#include <unistd.h>

#include "core/ServiceGlobals.h"

char g_szModuleName[4096] = {0};

std::mutex CLogDebug::m_MutexLog;
char CLogDebug::m_szLogPath[256] = {0};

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

// Cuts the log at `path` to its last kKeepSize bytes, without the partial first
// line. The kept part goes to a temporary file in the same folder that then
// replaces the log, so a kill in the middle never leaves the log empty.
bool cutLog(const char *path, long keep)
{
    FilePtr in(fopen(path, "rb"));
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

    std::string tmpl = std::string(path) + ".XXXXXX";
    std::unique_ptr<char[]> tmpName(new (std::nothrow) char[tmpl.size() + 1]);
    if (!tmpName)
        return false;
    memcpy(tmpName.get(), tmpl.c_str(), tmpl.size() + 1);
    int fd = mkstemp(tmpName.get());
    if (fd < 0)
        return false;
    FilePtr out(fdopen(fd, "wb"));
    if (!out) {
        close(fd);
        unlink(tmpName.get());
        return false;
    }
    size_t keepLen = got - skip;
    bool ok = fwrite(buf.get() + skip, 1, keepLen, out.get()) == keepLen;
    ok = fflush(out.get()) == 0 && ok;
    out.reset();
    if (!ok || rename(tmpName.get(), path) != 0) {
        unlink(tmpName.get());
        return false;
    }
    return true;
}

}  // namespace

CLogDebug::CLogDebug()
{
    m_MutexLog.lock();
    if (!m_szLogPath[0])
        defaultLogPath(m_szLogPath, sizeof(m_szLogPath));
    m_pFile = m_szLogPath[0] ? fopen(m_szLogPath, "a+") : nullptr;
    if (m_pFile)
        writePrefix();
    else
        qDebug() << "ERROR fopen(): open log file:" << m_szLogPath;
}

CLogDebug::~CLogDebug()
{
    if (m_pFile) {
        fputs("\n", m_pFile);
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_MutexLog.unlock();
}

void CLogDebug::writePrefix()
{
    struct timeval tv;
    struct tm tmv;
    char text[64];
    if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &tmv) &&
        strftime(text, sizeof(text), "=> %d.%m.%y %H:%M:%S.", &tmv) > 0) {
        fprintf(m_pFile, "%s%03d ", text, static_cast<int>(tv.tv_usec / 1000));
    } else {
        fputs("=> ER.RO.R0 ST:RF:TI.ME0 ", m_pFile);
    }
}

void CLogDebug::checkSize()
{
    if (!m_pFile || g_aIsStoping.load())
        return;
    fflush(m_pFile);
    if (fseek(m_pFile, 0, SEEK_END) != 0)
        return;
    long size = ftell(m_pFile);
    if (size <= kMaxSize)
        return;
    fclose(m_pFile);
    m_pFile = nullptr;
    cutLog(m_szLogPath, kKeepSize);
    m_pFile = fopen(m_szLogPath, "a+");
}

void CLogDebug::item(const char *fmt, ...)
{
    checkSize();
    if (!m_pFile)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(m_pFile, fmt, ap);
    va_end(ap);
}

CLogDebug &CLogDebug::operator<<(bool v) { item("%s", v ? "true " : "false "); return *this; }
CLogDebug &CLogDebug::operator<<(char v) { item("%c ", v); return *this; }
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
    if (v)
        item("%s ", v);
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
    item("%s", v.c_str());
    return *this;
}

CLogDebug &CLogDebug::operator<<(const QString &v)
{
    item("%s     ", v.toLocal8Bit().constData());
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
        item("%.*s", n, v.Text ? v.Text : "");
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
