#ifndef CORE_LOGDEBUG_H
#define CORE_LOGDEBUG_H

// The service log. One CLogDebug object is one line: the constructor takes the
// process-wide log lock, opens the file and formats the time prefix, each <<
// appends an item, the destructor writes the whole line with one write(),
// closes the file and releases the lock. Never throws.
//
// Texts (C, standard, Qt and wide strings, characters, field texts) may come
// from clients and datagrams: their control characters are written escaped
// ("\n", "\r", "\xNN"), so no text can end a line or forge another one.
// Tabs and non-ASCII bytes (UTF-8 Russian) are written as they are.
// No item is longer than kItemMax bytes. Lines written while a client's
// request is handled count against that client's share (LogOrigin.h).
//
//   CLogDebug() << "Сервер" << address << "остановлен штатно.";
//
// A thread must not create a second CLogDebug while it holds one.

#include <QString>
#include <cstdio>
#include <mutex>
#include <string>

#include "TrkRvx.h"

// Executable path, read from /proc/self/exe by GetModuleName().
extern char g_szModuleName[4096];
void GetModuleName();

// A messaging-library field kind (rvr_T*), written by its name.
struct CLogFieldType {
    int kind;
};

// The log prints a record by the name of its type; the layer that defines the
// record types registers how to find it (null or no name: the number).
using LogRecordNamer = const char *(*)(int type);
void SetLogRecordNamer(LogRecordNamer namer);

class CLogDebug {
public:
    CLogDebug();
    virtual ~CLogDebug();
    CLogDebug(const CLogDebug &) = delete;
    CLogDebug &operator=(const CLogDebug &) = delete;

    // Sets the log file to "<dir>/TrkService.log". False (path unchanged)
    // when the result does not fit the fixed path buffer.
    static bool _setPath(const char *dir);
    static bool _setPath(const QString &dir);
    // The current log file path (empty until set or until the first line).
    static std::string path();

    CLogDebug &operator<<(bool v);
    CLogDebug &operator<<(char v);
    CLogDebug &operator<<(unsigned int v);
    CLogDebug &operator<<(unsigned long v);
    CLogDebug &operator<<(int v);
    CLogDebug &operator<<(long v);
    CLogDebug &operator<<(long long v);
    CLogDebug &operator<<(unsigned long long v);
    CLogDebug &operator<<(float v);
    CLogDebug &operator<<(double v);
    CLogDebug &operator<<(const char *v);
    CLogDebug &operator<<(const wchar_t *v);
    CLogDebug &operator<<(const std::string &v);
    CLogDebug &operator<<(const QString &v);
    CLogDebug &operator<<(CLogFieldType v);
    CLogDebug &operator<<(const RVRFieldVal &v);
    CLogDebug &operator<<(const RVRRec *rec);

    // Size limits of the log file.
    static constexpr long kMaxSize = 10485760;   // 10 MiB: cut when larger
    static constexpr long kKeepSize = 7864320;   // 7.5 MiB kept after a cut
    // After a cut that failed (full disk), the next try waits until the log
    // has grown by this much or this time has passed: a cut reads 7.5 MiB.
    static constexpr long kCutRetryGrowth = 1048576;
    static constexpr int kCutRetrySeconds = 60;
    // What a cut removes is appended to "<log>.1"; an archive about to pass
    // kMaxSize becomes "<log>.2" first.
    static constexpr const char *kArchiveSuffix1 = ".1";
    static constexpr const char *kArchiveSuffix2 = ".2";
    // The most bytes of one text item; longer ones end in "…(N bytes)".
    // Texts of clients are capped far lower at their sites (LogText.h).
    static constexpr int kItemMax = 16384;

    // Number of cuts tried since start (failed ones included).
    static unsigned long cutAttempts();

private:
    void writePrefix();
    // Cuts the file when the line just written took it past kMaxSize.
    void checkSize(long long size);
    void item(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends `len` bytes of a text, control characters escaped.
    void text(const char *s, size_t len);
    void raw(const char *s, size_t len);
    void qtext(const QString &v);
    // Whether items are still written into the line.
    bool on() const { return m_fd >= 0 && !m_bItemsDropped; }

    int m_fd = -1;                 // the log file; -1 when it could not be opened
    bool m_bItemsDropped = false;  // the line was left out; only a summary goes
    char m_szAltPath[256] = {0};   // never used: the shared path serves every line

    static std::mutex m_MutexLog;
    static char m_szLogPath[256];
    // The line being built; one buffer reused by every line (its capacity
    // stays), guarded by m_MutexLog.
    static std::string m_sLine;
};

#endif
