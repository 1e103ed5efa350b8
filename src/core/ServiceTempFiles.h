#ifndef CORE_SERVICETEMPFILES_H
#define CORE_SERVICETEMPFILES_H

// Temporary files of the service. They live in the service directory (never
// in the system's temporary folder: unpacked settings hold password texts)
// under names that begin with kServiceTempPrefix, so that what a killed
// service left behind is recognised and removed at the next start.

#include <QString>

namespace svctmp {
constexpr const char *kServiceTempPrefix = ".trk-tmp-";
// The log cut's copy of the kept tail (the log removes these itself).
constexpr const char *kLogCutPrefix = ".trk-tmp-log-";
// Unpacked settings files of a load or an install.
constexpr const char *kSettingsPrefix = ".trk-tmp-cfg-";
// A configuration file moved aside while the index is rewritten without it:
// ".trk-tmp-del-<file name>".
constexpr const char *kDeletePrefix = ".trk-tmp-del-";
}  // namespace svctmp

// A template for QTemporaryFile: "<dir>/.trk-tmp-cfg-XXXXXX.ini".
QString ServiceSettingsTempTemplate(const QString &dir);

// Removes leftover unpacked settings files and index rewrites of a killed
// service from `dir`. Returns how many were removed.
int RemoveStaleServiceTempFiles(const QString &dir);

#endif
