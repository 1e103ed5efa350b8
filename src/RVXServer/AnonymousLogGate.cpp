#include "RVXServer/AnonymousLogGate.h"

#include "core/LogDebug.h"
#include "core/LogRateGate.h"

namespace {

// All sessions without a login are one origin: their addresses prove nothing.
const std::string kAnonymous = "anonymous";

LogRateGate &gate()
{
    // Never destroyed: a close event may log while the statics go.
    static auto *g = new LogRateGate({rvx::kAnonymousLogLinesPerSecond, rvx::kAnonymousLogLinesPerSecond}, {0, 0}, 1);
    return *g;
}

void reportLeftOut(long leftOut)
{
    if (leftOut > 0)
        CLogDebug() << "Строк журнала о сессиях без входа пропущено:" << static_cast<qlonglong>(leftOut);
}

}  // namespace

bool AnonymousLogAdmit()
{
    const LogRateGate::Verdict v = gate().Admit(kAnonymous, LogRateGate::Clock::now());
    reportLeftOut(v.leftOut);
    return v.admit;
}

void AnonymousLogFlush()
{
    for (const auto &origin : gate().Flush(LogRateGate::Clock::now()))
        reportLeftOut(origin.second);
}
