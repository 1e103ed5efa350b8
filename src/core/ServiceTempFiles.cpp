#include "core/ServiceTempFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/LogDebug.h"

QString ServiceSettingsTempTemplate(const QString &dir)
{
    return QDir(dir).filePath(QString::fromLatin1(svctmp::kSettingsPrefix) + QStringLiteral("XXXXXX.ini"));
}

int RemoveStaleServiceTempFiles(const QString &dir)
{
    // Unpacked settings, and the half-written index copies that an
    // interrupted atomic rewrite of SrvCfg.ini leaves ("SrvCfg.ini.AbC123").
    static const QRegularExpression indexCopy(QStringLiteral("^SrvCfg\\.ini\\.[A-Za-z0-9]{6}$"));
    const QDir d(dir);
    int removed = 0;
    const QStringList names = d.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const bool ours = name.startsWith(QLatin1String(svctmp::kSettingsPrefix)) || indexCopy.match(name).hasMatch();
        if (!ours)
            continue;
        if (QFile::remove(d.filePath(name))) {
            ++removed;
            CLogDebug() << "Удален временный файл:" << d.filePath(name);
        }
    }
    return removed;
}
