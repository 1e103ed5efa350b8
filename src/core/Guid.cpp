#include "core/Guid.h"

#include <QUuid>

QString GuidStr32Create()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}
