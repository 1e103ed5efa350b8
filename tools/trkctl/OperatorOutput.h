#ifndef TRKCTL_OPERATOROUTPUT_H
#define TRKCTL_OPERATOROUTPUT_H

// Helpers of the operator commands (status, logs, files): numeric options
// and the JSON output.

#include <QJsonObject>
#include <QString>

#include "Command.h"

namespace trkctl {

// `name` as a number from `low` to `high`, `fallback` when absent. False with
// `error` when it is something else.
bool IntOption(const Args &args, const char *name, int fallback, int low, int high, int *value, QString *error);
// `text` left-justified to `width` columns (never cut) and a blank.
QString PaddedCell(const QString &text, int width);
// Prints `o` as an indented JSON document on standard output.
void PrintJson(const QJsonObject &o);

}  // namespace trkctl

#endif
