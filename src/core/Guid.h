#ifndef CORE_GUID_H
#define CORE_GUID_H

#include <QString>

// A new random UUID as text without braces (36 characters, 8-4-4-4-12).
QString GuidStr32Create();

#endif
