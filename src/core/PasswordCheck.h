#ifndef CORE_PASSWORDCHECK_H
#define CORE_PASSWORDCHECK_H

// The password of a control command: the complex's (the configuration's
// Param_1/Param_2) or that of the target's group (the group's own). Both the
// entered and the stored text are deciphered with the same key and the plain
// texts compared, letter case ignored.

#include <QString>

struct SGroupDescr;

// True when `password` (enciphered text) with `key` is the complex's or the
// group's password. Writes which one was accepted, or the refusal.
bool CheckPassword(const QString &password, const QString &key, const SGroupDescr *group);

#endif
