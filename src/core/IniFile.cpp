#include "core/IniFile.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTextCodec>

namespace {

// Larger settings files are not scanned for their raw text.
constexpr qint64 kMaxRawScanSize = 16 * 1024 * 1024;

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Undoes the INI quoting and escapes of one raw value as QSettings writes
// them ("..." quotes, \\ \" \n \t \xHHHH, octal), stopping at an unquoted ";"
// (a comment) but keeping commas.
QString unescapeRawValue(const QString &raw)
{
    QString out;
    bool inQuotes = false;
    bool cut = false;
    const int n = raw.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = raw[i];
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (c == ';' && !inQuotes) {
            cut = true;
            break;
        }
        if (c != '\\' || i + 1 >= n) {
            out += c;
            continue;
        }
        const QChar e = raw[++i];
        switch (e.unicode()) {
        case 'a': out += QChar('\a'); break;
        case 'b': out += QChar('\b'); break;
        case 'f': out += QChar('\f'); break;
        case 'n': out += QChar('\n'); break;
        case 'r': out += QChar('\r'); break;
        case 't': out += QChar('\t'); break;
        case 'v': out += QChar('\v'); break;
        case 'x': {
            int j = i + 1;
            uint code = 0;
            int digit;
            while (j < n && j <= i + 4 && (digit = hexDigit(raw[j])) >= 0) {
                code = code * 16 + static_cast<uint>(digit);
                ++j;
            }
            out += QChar(static_cast<ushort>(code));
            i = j - 1;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                int j = i;
                uint code = 0;
                while (j < n && j < i + 3 && raw[j] >= '0' && raw[j] <= '7') {
                    code = code * 8 + static_cast<uint>(raw[j].unicode() - '0');
                    ++j;
                }
                out += QChar(static_cast<ushort>(code));
                i = j - 1;
            } else {
                out += e;   // \\ \" \' \? and anything unknown stand for themselves
            }
        }
    }
    if (cut) {
        while (!out.isEmpty() && out.back().isSpace())
            out.chop(1);
    }
    return out;
}

// The text of `key` in `section` exactly as the file holds it (after the
// "=", unescaped). QSettings turns an unquoted value with commas into a list
// and drops the blanks after the commas; this gives the value back whole.
bool rawIniValue(const QString &path, const QString &section, const QString &key, QString *value)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRawScanSize)
        return false;
    QString text = QString::fromUtf8(file.readAll());
    if (text.startsWith(QChar(0xFEFF)))   // byte order mark of editors that write one
        text.remove(0, 1);
    QString current;
    bool found = false;
    for (const QString &line : text.split('\n')) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(';'))
            continue;
        if (t.startsWith('[')) {
            const int end = t.indexOf(']');
            current = end > 0 ? t.mid(1, end - 1) : QString();
            continue;
        }
        if (current != section)
            continue;
        const int eq = t.indexOf('=');
        if (eq <= 0 || t.left(eq).trimmed() != key)
            continue;
        *value = unescapeRawValue(t.mid(eq + 1).trimmed());
        found = true;   // the last occurrence wins, as in QSettings
    }
    return found;
}

}  // namespace

CParseINI::CParseINI(const QString &path)
    : m_pSettings(new QSettings(path, QSettings::IniFormat)), m_path(path)
{
}

CParseINI::~CParseINI() = default;

bool CParseINI::CreateNewIniFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.close();
    return true;
}

void CParseINI::setValue_(const QString &section, const QString &key, const QVariant &value)
{
    m_pSettings->beginGroup(section);
    m_pSettings->setValue(key, value);
    m_pSettings->endGroup();
}

CReadINI::CReadINI(const QString &path) : CParseINI(path)
{
    // Without a codec QSettings reads raw bytes as Latin-1, which garbles
    // files typed in UTF-8; escaped text (what QSettings writes) reads the same.
    m_pSettings->setIniCodec(QTextCodec::codecForName("UTF-8"));
}

bool CReadINI::usable(const QString &section, const QString &key) const
{
    return !section.isEmpty() && !key.isEmpty() && m_pSettings->status() == QSettings::NoError;
}

QVariant CReadINI::value(const QString &section, const QString &key, const QVariant &def)
{
    m_pSettings->beginGroup(section);
    QVariant v = m_pSettings->value(key, def);
    m_pSettings->endGroup();
    if (v.type() == QVariant::StringList) {
        QString raw;
        if (rawIniValue(m_path, section, key, &raw))
            return raw;
        return v.toStringList().join(", ");
    }
    return v;
}

int CReadINI::GetPrivateProfileString_(const QString &section, const QString &key, const QString &def,
                                       QString &out)
{
    if (!usable(section, key))
        return -1;
    out = value(section, key, def).toString();
    return out.size();
}

int CReadINI::GetPrivateProfileInt_(const QString &section, const QString &key, int def)
{
    if (!usable(section, key))
        return def;
    return value(section, key, def).toInt();
}

double CReadINI::GetPrivateProfileDouble(const QString &section, const QString &key, double def)
{
    if (!usable(section, key))
        return def;
    return value(section, key, def).toDouble();
}

QDateTime CReadINI::GetPrivateProfileDateTime(const QString &section, const QString &key,
                                              const QDateTime &def)
{
    if (!usable(section, key))
        return def;
    const QVariant v = value(section, key, QVariant());
    if (!v.isValid())
        return def;
    return QDateTime::fromString(v.toString(), kDateTimeFormat);
}

bool CReadINI::contains(const QString &section, const QString &key)
{
    if (!usable(section, key))
        return false;
    m_pSettings->beginGroup(section);
    const bool has = m_pSettings->contains(key);
    m_pSettings->endGroup();
    return has;
}

QStringList CReadINI::sections()
{
    if (m_pSettings->status() != QSettings::NoError)
        return {};
    return m_pSettings->childGroups();
}

QStringList CReadINI::keys(const QString &section)
{
    if (section.isEmpty() || m_pSettings->status() != QSettings::NoError)
        return {};
    m_pSettings->beginGroup(section);
    const QStringList k = m_pSettings->childKeys();
    m_pSettings->endGroup();
    return k;
}

CWriteINI::CWriteINI(const QString &path) : CParseINI(path)
{
    m_pSettings->clear();
}

void CWriteINI::WritePrivateProfileString_(const QString &section, const QString &key, const QString &value)
{
    setValue_(section, key, value);
}

void CWriteINI::WritePrivateProfileInt_(const QString &section, const QString &key, int value)
{
    setValue_(section, key, value);
}

void CWriteINI::WritePrivateProfileDouble(const QString &section, const QString &key, double value)
{
    setValue_(section, key, value);
}

void CWriteINI::WritePrivateProfileDateTime(const QString &section, const QString &key, const QDateTime &value)
{
    setValue_(section, key, value.toString(CReadINI::kDateTimeFormat));
}

bool CWriteINI::sync()
{
    m_pSettings->sync();
    return m_pSettings->status() == QSettings::NoError;
}

int IniHighestIndex(const QStringList &names, const QString &prefix)
{
    int highest = 0;
    for (const QString &name : names) {
        if (!name.startsWith(prefix))
            continue;
        bool ok = false;
        const int n = name.mid(prefix.size()).toInt(&ok);
        if (ok && n > highest)
            highest = n;
    }
    return highest;
}
