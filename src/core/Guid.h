#ifndef CORE_GUID_H
#define CORE_GUID_H

#include <QString>

// A new random UUID as text without braces (36 characters, 8-4-4-4-12).
QString GuidStr32Create();

// Whether `text` can be the GUID of a configured object at all: not empty,
// fits the descriptors' GUID field, no control characters and no "|" (the
// separator of the texts it travels in). A request naming anything else is
// refused before its text reaches the log.
bool IsIdentifierText(const QString &text);

// Whether `text` is a connection identifier as the servers give them: base-10
// digits of a 64-bit number.
bool IsDecimalId(const QString &text);

#endif
