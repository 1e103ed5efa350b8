/*
 * Keeps a per-thread origin name and passes each log line through one shared rate gate keyed by
 * that name. LogOriginScope sets the thread's origin and restores the previous one when it ends,
 * so scopes nest. The CLogDebug constructor calls LogOriginAdmit for every line, and
 * LogOriginFlush later reports what each origin lost in ended seconds.
 */
#include "core/LogOrigin.h"

#include <utility>

#include "core/LogDebug.h"
#include "core/LogRateGate.h"

namespace {

thread_local std::string t_origin;

LogRateGate &gate()
{
    // Never destroyed: threads may log while the statics go.
    static auto *g = new LogRateGate({logorigin::kLinesPerOriginPerSecond, logorigin::kLinesPerOriginBurst},
                                     {logorigin::kLinesAllOriginsPerSecond, logorigin::kLinesAllOriginsBurst});
    return *g;
}

std::string summaryText(const std::string &origin, long leftOut)
{
    return "Строк журнала от источника " + origin + " пропущено: " + std::to_string(leftOut);
}

}  // namespace

// The old origin is moved out before the new one is set so the destructor can put it back; nested
// scopes must end in reverse order.
LogOriginScope::LogOriginScope(std::string origin) : m_previous(std::move(t_origin))
{
    t_origin = std::move(origin);
}

LogOriginScope::~LogOriginScope()
{
    t_origin = std::move(m_previous);
}

const std::string &CurrentLogOrigin() { return t_origin; }

bool LogOriginAdmit(std::string *summary)
{
    summary->clear();
    // An empty origin bypasses the gate, so the service's own lines are never counted or dropped.
    if (t_origin.empty())
        return true;
    const LogRateGate::Verdict v = gate().Admit(t_origin, LogRateGate::Clock::now());
    // A summary can come with either verdict: it is written before an admitted line, or alone when
    // the line is dropped.
    if (v.leftOut > 0)
        *summary = summaryText(t_origin, v.leftOut);
    return v.admit;
}

void LogOriginFlush()
{
    // With an empty origin the summary lines bypass the gate and cannot themselves be dropped.
    const LogOriginScope own{std::string()};   // the summaries are the service's own lines
    const auto report = gate().Flush(LogRateGate::Clock::now());
    long restLines = 0;
    size_t restOrigins = 0;
    for (size_t i = 0; i < report.size(); ++i) {
        // With 13 reported origins, the first 10 get their own line and the other 3 are summed
        // into one.
        if (i < size_t(logorigin::kSummaryLinesPerFlush)) {
            CLogDebug() << summaryText(report[i].first, report[i].second).c_str();
        } else {
            ++restOrigins;
            restLines += report[i].second;
        }
    }
    if (restOrigins > 0)
        CLogDebug() << ("Строк журнала от других источников (" + std::to_string(restOrigins) +
                        ") пропущено: " + std::to_string(restLines))
                           .c_str();
}
