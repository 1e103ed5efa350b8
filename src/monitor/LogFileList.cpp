#include "monitor/LogFileList.h"

#include <QDir>
#include <QSet>
#include <mutex>

#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"

namespace {

// Regular files only: symbolic links are left out, so a link planted in a
// server's folder cannot lead a read elsewhere. Hidden files are nobody's
// log; the pattern ignores letter case, as the servers' own systems do
// ("SERVER.LOG" is a log).
QStringList LogFilesIn(const QString &dir)
{
    if (dir.isEmpty())
        return {};
    QStringList names;
    const QStringList found = QDir(dir).entryList(QStringList{QStringLiteral("*.log")},
                                                  QDir::Files | QDir::NoSymLinks, QDir::NoSort);
    for (const QString &name : found)
        if (IsPlainLogName(name))
            names << name;
    return names;
}

QString ServerDirectory(const SSrvDescr *s)
{
    const QString dir = QString::fromLocal8Bit(s->Directory);
    return dir.isEmpty() ? QString::fromLocal8Bit(s->PathProg) : dir;
}

QString Joined(const QString &dir, const QString &name)
{
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
}

}  // namespace

bool IsPlainLogName(const QString &name)
{
    return name.size() > 4 && name.endsWith(QLatin1String(".log"), Qt::CaseInsensitive) && !name.startsWith('.') &&
           !name.contains('/') &&
           !name.contains('\\') && !name.contains(QChar(0)) && !name.contains(QLatin1String("..")) &&
           !name.contains('#') && !name.contains(',');
}

std::vector<LogFileEntry> BuildLogFileList()
{
    struct ServerLogs {
        QString guid;
        bool local = false;
        QString dir;
        QStringList names;
    };
    std::vector<ServerLogs> servers;
    {
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        servers.reserve(size_t(g_SrvList.size()));
        for (const SSrvDescr *s : g_SrvList)
            servers.push_back({QString::fromUtf8(s->GUID), QString::fromLocal8Bit(s->computerName) == g_sCompName,
                               ServerDirectory(s), {}});
    }
    // The directories are read outside the model lock: a slow disk must not
    // hold up supervision.
    std::vector<LogFileEntry> list;
    for (ServerLogs &s : servers)
        s.names = LogFilesIn(s.dir);
    const QStringList serviceLogs = LogFilesIn(g_sDirPath);
    // Pass 1 for every server, then pass 2: the service folder's files come
    // after all servers' own.
    for (const ServerLogs &s : servers)
        for (const QString &name : s.names)
            list.push_back({s.guid, name, Joined(s.dir, name)});
    for (const ServerLogs &s : servers) {
        if (!s.local)
            continue;
        const QSet<QString> own(s.names.begin(), s.names.end());
        for (const QString &name : serviceLogs)
            if (!own.contains(name))
                list.push_back({s.guid, name, Joined(g_sDirPath, name)});
    }
    return list;
}

QString LogFileListText(const std::vector<LogFileEntry> &list)
{
    QString text;
    for (const LogFileEntry &e : list)
        text += e.guid + '#' + e.name + ',';
    return text;
}

bool FindLogFile(const QString &pair, LogFileEntry *entry)
{
    const QStringList parts = pair.split('#');
    if (parts.size() != 2 || !IsPlainLogName(parts[1]))
        return false;
    for (const LogFileEntry &e : BuildLogFileList()) {
        if (e.name == parts[1] && e.guid.compare(parts[0], Qt::CaseInsensitive) == 0) {
            *entry = e;
            return true;
        }
    }
    return false;
}
