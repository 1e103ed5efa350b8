#ifndef CORE_LOGDEBUG_H
#define CORE_LOGDEBUG_H

// The service log. One CLogDebug object is one line: the constructor takes the
// process-wide log lock and writes the time prefix, each << appends an item,
// the destructor ends the line and releases the lock. Never throws.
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

private:
    void writePrefix();
    // Keeps the file below kMaxSize; called before every item.
    void checkSize();
    void item(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    FILE *m_pFile = nullptr;
    char m_szAltPath[256] = {0};   // never used: the shared path serves every line

    static std::mutex m_MutexLog;
    static char m_szLogPath[256];
};

#endif
