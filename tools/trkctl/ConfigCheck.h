#ifndef TRKCTL_CONFIGCHECK_H
#define TRKCTL_CONFIGCHECK_H

// "trkctl config check": loads one settings file through the service's own
// loader and explains the result.

#include <QString>
#include <QStringList>

namespace trkctl {

struct CheckOptions {
    QString file;
    QString computer;     // empty: the local host name
    QString serviceDir;   // empty: the directory of `file`
    bool startPrograms = true;   // check that this computer's start programs can run
};

// What the file makes the computer run, by the names operators use (the
// Name key, or the GUID without one).
struct CheckSummary {
    QString configGuid;
    QStringList servers;
    QStringList programs;
};

// Prints the report; returns the exit status (kExitOk, kExitFailure). With
// `summary`, also says what the computer would run.
int CheckConfiguration(const CheckOptions &options, CheckSummary *summary = nullptr);

}  // namespace trkctl

#endif
