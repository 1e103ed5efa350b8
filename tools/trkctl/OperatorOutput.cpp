/*
 * Small shared helpers for the operator commands: a padded cell that is never cut, a bounded
 * integer option, and indented JSON on standard output.
 */
#include "OperatorOutput.h"

#include <QJsonDocument>
#include <cstdio>

#include "ToolSupport.h"

namespace trkctl {

QString PaddedCell(const QString &text, int width)
{
    return text.leftJustified(width, ' ', false) + ' ';
}

// Example: with low 1 and high 100, "0" or "abc" gives false and a message naming the option,
// while an absent option gives true with `fallback`.
bool IntOption(const Args &args, const char *name, int fallback, int low, int high, int *value, QString *error)
{
    *value = fallback;
    if (!args.has(name))
        return true;
    bool ok = false;
    *value = ArgText(args.value(name)).toInt(&ok);
    if (ok && *value >= low && *value <= high)
        return true;
    *error = QStringLiteral("%1 must be a number from %2 to %3").arg(name).arg(low).arg(high);
    return false;
}

void PrintJson(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    std::fflush(stdout);
}

}  // namespace trkctl
