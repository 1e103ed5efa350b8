#include "core/LogText.h"

namespace {

// The first `max` bytes of `utf8`, never ending inside a character.
int cutPoint(const char *utf8, int size, int max)
{
    if (size <= max)
        return size;
    int end = max;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

QByteArray capped(const char *utf8, int size)
{
    if (size <= kLogTextMax)
        return QByteArray(utf8, size);
    QByteArray out(utf8, cutPoint(utf8, size, kLogTextMax));
    out += "…(" + QByteArray::number(size) + " bytes)";
    return out;
}

}  // namespace

QString LogCap(const QString &text)
{
    // Three bytes at most per UTF-16 unit: short texts need no conversion.
    if (text.size() * 3 <= kLogTextMax)
        return text;
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kLogTextMax)
        return text;
    return QString::fromUtf8(capped(utf8.constData(), utf8.size()));
}

QString LogCap(const QByteArray &utf8)
{
    return QString::fromUtf8(capped(utf8.constData(), utf8.size()));
}

std::string LogCap(const std::string &utf8)
{
    const QByteArray out = capped(utf8.data(), int(utf8.size() > 0x7fffffff ? 0x7fffffff : utf8.size()));
    return std::string(out.constData(), size_t(out.size()));
}
