/*
 * Works out what became of a control command from one of two sources. ReadControlVerdict scans a
 * log for the service's fixed texts: first the arrival line naming the GUID, then the first line
 * that decides. OutcomeVerdict reads the supervisor's structured outcomes and maps the service's
 * verdict words to a ControlVerdict. LastOutcomeId gives a value to pass as afterId: outcomes at
 * or below it are skipped.
 */
#include "web/ControlVerdict.h"

#include <QStringList>
#include <algorithm>

namespace trkweb {
namespace {

// The service's own texts.
const char kArrival[] = "Пришла команда на ";
const char kAccepted[] = "Введен пароль для ";
const char kRefused[] = "Указан не верный пароль";
const char kNotFound[] = "Не найден";
const char kProgramNotFound[] = "Серверная программа не найдена";

bool has(const QString &line, const char *text) { return line.contains(QString::fromUtf8(text)); }

}  // namespace

ControlVerdict ReadControlVerdict(const QString &logText, const QString &guid)
{
    // Lines before the first arrival line that carries the GUID are ignored, and that arrival line
    // is skipped, not read for a verdict.
    bool arrived = false;
    for (const QString &line : logText.split(QLatin1Char('\n'))) {
        const bool ours = line.contains(guid, Qt::CaseInsensitive);
        if (!arrived) {
            arrived = has(line, kArrival) && ours;
            continue;
        }
        // After arrival, a refused or accepted text decides whichever GUID its line carries. Only
        // a not-found text must also name the GUID.
        if (has(line, kRefused))
            return ControlVerdict::Refused;
        if (has(line, kAccepted))
            return ControlVerdict::Accepted;
        if ((has(line, kNotFound) || has(line, kProgramNotFound)) && ours)
            return ControlVerdict::NotFound;
    }
    // Unknown when no arrival line for the GUID was seen, or nothing after it decided.
    return ControlVerdict::Unknown;
}

ControlVerdict OutcomeVerdict(const std::vector<ControlOutcome> &outcomes, qint64 afterId, const QString &command,
                              const QString &guid, QString *verdict)
{
    for (const ControlOutcome &o : outcomes) {
        // Outcomes are taken in vector order and the first match wins. Command and GUID are
        // compared without regard to case.
        if (o.id <= afterId || o.command.compare(command, Qt::CaseInsensitive) != 0 ||
            o.target.compare(guid, Qt::CaseInsensitive) != 0)
            continue;
        *verdict = o.verdict;
        // The verdict word is written out for any match. "accepted" and "done" count as accepted,
        // and every word not listed here counts as Failed.
        if (o.verdict == QLatin1String("accepted") || o.verdict == QLatin1String("done"))
            return ControlVerdict::Accepted;
        if (o.verdict == QLatin1String("wrong-password"))
            return ControlVerdict::Refused;
        if (o.verdict == QLatin1String("unknown-target"))
            return ControlVerdict::NotFound;
        return ControlVerdict::Failed;
    }
    return ControlVerdict::Unknown;
}

qint64 LastOutcomeId(const std::vector<ControlOutcome> &outcomes)
{
    // Starting at -1 lets an empty list give -1, as the header promises.
    qint64 last = -1;
    for (const ControlOutcome &o : outcomes)
        last = std::max(last, o.id);
    return last;
}

}  // namespace trkweb
