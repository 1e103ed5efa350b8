#ifndef TRKCTL_CONFIGCHECK_H
#define TRKCTL_CONFIGCHECK_H

// "trkctl config check": loads one settings file through the service's own
// loader and explains the result.

#include <QString>

namespace trkctl {

struct CheckOptions {
    QString file;
    QString computer;     // empty: the local host name
    QString serviceDir;   // empty: the directory of `file`
    bool startPrograms = true;   // check that this computer's start programs can run
};

// Prints the report; returns the exit status (kExitOk, kExitFailure).
int CheckConfiguration(const CheckOptions &options);

}  // namespace trkctl

#endif
