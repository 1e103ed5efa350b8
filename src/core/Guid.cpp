#include "core/Guid.h"

#include <QUuid>

#include "core/ConfigModel.h"

QString GuidStr32Create()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool IsIdentifierText(const QString &text)
{
    // Three bytes at most per unit in the local 8-bit (UTF-8) form; the
    // field keeps one byte for its NUL.
    if (text.isEmpty() || text.size() >= model::kGuidSize)
        return false;
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('|'))
            return false;
    return text.toLocal8Bit().size() < model::kGuidSize;
}

bool IsDecimalId(const QString &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    text.toULongLong(&ok, 10);
    return ok;
}
