#ifndef CORE_SETTINGSLOADER_H
#define CORE_SETTINGSLOADER_H

#include <QString>

// Reads one settings file and appends its configuration, groups, nodes,
// servers of this computer (g_sCompName) and programs to the model lists.
// True when the file was taken (even with nothing for this computer); false
// when it has no System/GUID. Never clears the lists: loading a file twice
// appends its records twice.
bool LoadSettingsFromINI(const QString &path);

#endif
