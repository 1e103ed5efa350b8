#ifndef SERVICE_SERVICERUN_H
#define SERVICE_SERVICERUN_H

#include <QString>

// A supervision run: a fresh run identity, the repository loaded, servers and
// programs started automatically.
void InitDedicatedService();
// Loads one more settings file into the current run and starts what it adds.
void InitDedicatedService(const QString &name, const QString &path);

#endif
