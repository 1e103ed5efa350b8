#ifndef TRKCTL_CONFIGLINT_H
#define TRKCTL_CONFIGLINT_H

// Checks of a settings file beyond what the loader says: the things that
// make the service refuse an upload, or start less than the file seems to
// describe. Part of "trkctl config check" and of "trkctl repo upload".

#include <QString>

namespace trkctl {

struct LintResult {
    int errors = 0;
    int warnings = 0;
};

// Prints one line per finding. `computer` is the computer whose servers and
// programs are checked for their start programs; with `startPrograms` false
// (the file goes to another computer) those are not looked at.
LintResult LintSettings(const QString &settingsPath, const QString &computer, bool startPrograms);

// A GUID the service can carry in its fixed fields and its replies.
bool WellFormedGuid(const QString &guid, QString *why);
// Whether `path` (a PathProg value) names a program this computer can start:
// an executable ELF image or a "#!" script. `why` says what is wrong.
bool ExecutableImage(const QString &path, QString *why);

}  // namespace trkctl

#endif
