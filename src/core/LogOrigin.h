#ifndef CORE_LOGORIGIN_H
#define CORE_LOGORIGIN_H

// Who caused the lines a thread writes. While a request of a Monitor peer, a
// datagram or a linked server's message is handled, its handler names the
// origin with a LogOriginScope; every line written meanwhile (by whatever
// layer) counts against that origin's share of lines (LogRateGate.h). Lines
// past the share are left out and counted, and a summary line per origin and
// second tells how many. Lines without an origin are the service's own and always pass.

#include <string>

namespace logorigin {
// Each origin may write a burst of lines at once, then this many a second.
inline constexpr int kLinesPerOriginPerSecond = 20;
inline constexpr int kLinesPerOriginBurst = 200;
// All origins together.
inline constexpr int kLinesAllOriginsPerSecond = 200;
inline constexpr int kLinesAllOriginsBurst = 1000;
// Summary lines written by one flush; the rest are told in one more line.
inline constexpr int kSummaryLinesPerFlush = 10;
}  // namespace logorigin

class LogOriginScope {
public:
    explicit LogOriginScope(std::string origin);
    ~LogOriginScope();
    LogOriginScope(const LogOriginScope &) = delete;
    LogOriginScope &operator=(const LogOriginScope &) = delete;

private:
    std::string m_previous;
};

// The current thread's origin; empty for the service's own lines.
const std::string &CurrentLogOrigin();

// For the log writer: whether the current thread's next line may be written.
// `summary` receives the text of a summary line to write first (empty: none).
bool LogOriginAdmit(std::string *summary);

// Writes the summary lines of the origins whose lines were left out in a
// second that has ended. Called about once a second, without an origin.
void LogOriginFlush();

#endif
