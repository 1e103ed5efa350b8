#include "web/ControlVerdict.h"

#include <QStringList>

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
    bool arrived = false;
    for (const QString &line : logText.split(QLatin1Char('\n'))) {
        const bool ours = line.contains(guid, Qt::CaseInsensitive);
        if (!arrived) {
            arrived = has(line, kArrival) && ours;
            continue;
        }
        if (has(line, kRefused))
            return ControlVerdict::Refused;
        if (has(line, kAccepted))
            return ControlVerdict::Accepted;
        if ((has(line, kNotFound) || has(line, kProgramNotFound)) && ours)
            return ControlVerdict::NotFound;
    }
    return ControlVerdict::Unknown;
}

}  // namespace trkweb
