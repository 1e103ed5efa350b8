/*
 * Holds the repository index state in globals guarded by g_RepositoryMutex: the password, the
 * public key and the list of loaded configuration paths. It also reads and writes the index INI
 * and loads each listed configuration. A configuration is unpacked with the library's LZ routines
 * into a private temporary file, which LoadSettingsFromINI reads and which is removed right after.
 * RepositoryLoad first repairs interrupted deletes and stale temporary files once per directory,
 * then clears the program and configuration lists and refuses to load anything while either
 * password value is empty. Only configurations that loaded are appended to the list, and
 * RepositorySaveIndex writes the current globals back.
 */
#include "core/Repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <mutex>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/FileModes.h"
#include "core/IniFile.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "core/ServiceTempFiles.h"
#include "core/SettingsLoader.h"

namespace {

std::mutex g_RepositoryMutex;          // guards the three values below
QString g_RepositoryPassword;          // guarded by g_RepositoryMutex
QString g_RepositoryPublicKey;         // guarded by g_RepositoryMutex
QStringList g_ConfigListPaths;         // guarded by g_RepositoryMutex

// A packed file larger than the largest unpacked one the library accepts
// cannot be valid; it is refused before it is read.
constexpr qint64 kMaxPackedSize = RVX_LZ_MAX_UNPACKED;

// Empties g_ProgList. Program records are normally freed by the stop paths
// before a new run; one that still has a child runner is left allocated
// rather than freed under a thread that may still use it.
void dropProgramList()
{
    // Lock order is g_ModelMutex first, then each program's runnerMutex, which is held only while
    // the runner is read.
    std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
    for (SProgDescr *prog : g_ProgList) {
        bool idle;
        {
            std::lock_guard<std::mutex> runnerGuard(prog->runnerMutex);
            idle = prog->runner == nullptr;
        }
        if (idle)
            delete prog;
    }
    // Records still holding a runner are removed from the list as well, though not freed.
    g_ProgList.clear();
}

// An index entry as an absolute path; relative entries are taken relative to
// the service directory (which is the service's working directory).
QString absoluteEntry(const QString &entry)
{
    // A relative entry "a.cfg" with g_sDirPath "/svc" becomes "/svc/a.cfg"; absolute entries pass
    // through QFileInfo unchanged in meaning.
    return QFileInfo(entry).isAbsolute() ? QFileInfo(entry).absoluteFilePath()
                                         : QFileInfo(QDir(g_sDirPath), entry).absoluteFilePath();
}

// Removes a file when it goes out of scope.
class RemoveOnExit {
public:
    explicit RemoveOnExit(const QString &path) : m_path(path) {}
    ~RemoveOnExit()
    {
        // An empty path makes the destructor a no-op.
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;

private:
    QString m_path;
};

// Mends what a kill during a delete left: a file moved aside that the index
// still lists goes back; one the index no longer lists is removed.
void finishInterruptedDeletes(const QString &dir, const QStringList &listed)
{
    const QDir d(dir);
    const QString prefix = QString::fromLatin1(svctmp::kDeletePrefix);
    for (const QString &name : d.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // A name equal to the prefix alone has no original name behind it and is skipped.
        if (!name.startsWith(prefix) || name.size() == prefix.size())
            continue;
        const QString aside = d.filePath(name);
        const QString original = d.filePath(name.mid(prefix.size()));
        bool isListed = false;
        for (const QString &entry : listed)
            isListed = isListed || absoluteEntry(entry).compare(original, Qt::CaseInsensitive) == 0;
        // A file moved aside is renamed back only when it is listed and its original is gone. In
        // every other case, including a failed rename, it is removed.
        if (isListed && !QFileInfo::exists(original) && QFile::rename(aside, original))
            CLogDebug() << "Восстановлен файл конфигурации:" << original;
        else if (QFile::remove(aside))
            CLogDebug() << "Удален временный файл:" << aside;
    }
}

// The index entries as written, without loading anything.
QStringList indexEntries(const QString &indexPath)
{
    QStringList entries;
    if (!QFileInfo::exists(indexPath))
        return entries;
    CReadINI index(indexPath);
    const int numConf = index.GetPrivateProfileInt_(repo::kCommonSection, repo::kNumConfKey, 0);
    const int highest = IniHighestIndex(index.keys(repo::kCommonSection), QStringLiteral("Path_"));
    // The loop bound is the smaller of NumConf and IniHighestIndex's result, so a huge NumConf
    // does not drive a huge loop.
    const int bound = numConf < highest ? numConf : highest;
    for (int i = 1; i <= bound; ++i) {
        QString entry;
        index.GetPrivateProfileString_(repo::kCommonSection, QString(repo::kPathKeyFormat).arg(i), QString(), entry);
        // Empty entries are skipped, so a position in the result need not match its Path_ number.
        if (!entry.isEmpty())
            entries << entry;
    }
    return entries;
}

}  // namespace

QString RepositoryDeleteAsidePath(const QString &path)
{
    const QFileInfo info(path);
    // The aside copy stays in the same directory with the prefix before the name;
    // finishInterruptedDeletes recognises it by that prefix.
    return info.dir().filePath(QString::fromLatin1(svctmp::kDeletePrefix) + info.fileName());
}

QString RepositoryPassword()
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    return g_RepositoryPassword;
}

QString RepositoryPublicKey()
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    return g_RepositoryPublicKey;
}

void SetRepositoryPassword(const QString &password, const QString &publicKey)
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    g_RepositoryPassword = password;
    g_RepositoryPublicKey = publicKey;
}

bool RepositoryHasDefaultPassword()
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    // True when either value is empty; RepositoryLoad loads no configuration in that case.
    return g_RepositoryPassword.isEmpty() || g_RepositoryPublicKey.isEmpty();
}

QStringList ConfigList()
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    return g_ConfigListPaths;
}

void SetConfigList(const QStringList &paths)
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    g_ConfigListPaths = paths;
}

bool ConfigListAdd(const QString &path)
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    // The duplicate test ignores letter case; on a duplicate the list is left unchanged.
    if (g_ConfigListPaths.contains(path, Qt::CaseInsensitive))
        return false;
    g_ConfigListPaths.append(path);
    return true;
}

bool ConfigListRemove(const QString &path)
{
    std::lock_guard<std::mutex> guard(g_RepositoryMutex);
    // Only the first case-insensitive match is removed.
    for (int i = 0; i < g_ConfigListPaths.size(); ++i) {
        if (g_ConfigListPaths[i].compare(path, Qt::CaseInsensitive) == 0) {
            g_ConfigListPaths.removeAt(i);
            return true;
        }
    }
    return false;
}

bool WriteRepositoryIndex(const QString &indexPath, const QStringList &paths, const QString &password,
                          const QString &publicKey)
{
    CWriteINI ini(indexPath);
    ini.WritePrivateProfileInt_(repo::kCommonSection, repo::kNumConfKey, paths.size());
    // Keys are numbered from 1, matching the Path_1 upward read by indexEntries and
    // RepositoryLoad.
    for (int i = 0; i < paths.size(); ++i)
        ini.WritePrivateProfileString_(repo::kCommonSection, QString(repo::kPathKeyFormat).arg(i + 1), paths[i]);
    ini.WritePrivateProfileString_(repo::kPasswordSection, repo::kPasswordKey, password);
    ini.WritePrivateProfileString_(repo::kPasswordSection, repo::kPublicKeyKey, publicKey);
    // The mode is set only after a successful sync. A false return from SetFileMode can therefore
    // still leave the new content on disk.
    return ini.sync() && SetFileMode(indexPath, filemode::kPrivateFile);
}

bool RepositorySaveIndex()
{
    QStringList paths;
    QString password, publicKey;
    {
        std::lock_guard<std::mutex> guard(g_RepositoryMutex);
        // A snapshot is taken under the lock, and the file is written after release so disk I/O
        // never holds g_RepositoryMutex.
        paths = g_ConfigListPaths;
        password = g_RepositoryPassword;
        publicKey = g_RepositoryPublicKey;
    }
    return WriteRepositoryIndex(GetConfigStorePath(), paths, password, publicKey);
}

bool UnpackConfigureData(const QByteArray &packed, QByteArray *plain)
{
    if (!packed.startsWith(repo::kPackedMark))
        return false;
    const auto length = static_cast<uint32_t>(packed.size());
    uint32_t size = 0;
    // The first call passes no output buffer and yields the size used to allocate one. Sizes over
    // RVX_LZ_MAX_UNPACKED are refused before any allocation.
    if (LZOPDecompress_(packed.constData(), nullptr, &size, length) != 0 || size > RVX_LZ_MAX_UNPACKED)
        return false;
    QByteArray buffer(static_cast<int>(size), '\0');
    // The buffer must have exactly the size asked for; otherwise the data is refused.
    if (static_cast<uint32_t>(buffer.size()) != size)
        return false;
    // The second call may report a smaller size, and the buffer is truncated to it. A size larger
    // than the buffer is refused.
    if (LZOPDecompress_(packed.constData(), buffer.data(), &size, length) != 0 ||
        size > static_cast<uint32_t>(buffer.size()))
        return false;
    buffer.truncate(static_cast<int>(size));
    *plain = buffer;
    return true;
}

bool PackConfigureData(const QByteArray &plain, QByteArray *packed)
{
    void *block = nullptr;
    uint32_t blockLength = 0;
    // The library allocates the block; it is copied and then freed with RVMemFree.
    if (LZOPCompress_(plain.constData(), static_cast<uint32_t>(plain.size()), &block, &blockLength) != 0 || !block)
        return false;
    *packed = QByteArray(static_cast<const char *>(block), static_cast<int>(blockLength));
    RVMemFree(block);
    // Success requires the packed form to start with the mark UnpackConfigureData checks for. On a
    // false return here, `packed` has still been overwritten.
    return packed->startsWith(repo::kPackedMark);
}

QString UnpackConfigure(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        CLogDebug() << "Невозможно открыть файл конфигурации:" << path;
        return QString();
    }
    try {
        // The size is checked before readAll, so an oversized file is never read into memory; it
        // gets the same log line as a bad format.
        if (file.size() > kMaxPackedSize) {
            CLogDebug() << "Не верный формат конфигурационного файла:" << path;
            return QString();
        }
        const QByteArray data = file.readAll();
        file.close();
        if (!data.startsWith(repo::kPackedMark)) {
            CLogDebug() << "Не верный формат конфигурационного файла:" << path;
            return QString();
        }
        QByteArray plain;
        if (!UnpackConfigureData(data, &plain)) {
            // The mark is right but the block is damaged.
            CLogDebug() << "Не верный формат конфигурационного файла:" << path;
            return QString();
        }

        // Plain settings hold password texts: they stay in the service
        // directory, under a name the next start removes should we be killed.
        const QString folder = g_sDirPath.isEmpty() ? QFileInfo(path).absolutePath() : g_sDirPath;
        QTemporaryFile temp(ServiceSettingsTempTemplate(folder));
        if (!temp.open()) {
            CLogDebug() << "Ошибка создания временного файла для конфигурации:" << path;
            return QString();
        }
        // Kept once written: the caller removes it after loading.
        const bool written = temp.write(plain) == plain.size() && temp.flush();
        if (!written) {
            CLogDebug() << "Ошибка создания временного файла для конфигурации:" << path;
            return QString();   // auto-removed
        }
        // Auto-removal is turned off and the name read before close, so the file survives for the
        // caller.
        temp.setAutoRemove(false);
        const QString name = temp.fileName();
        temp.close();
        return name;
    } catch (...) {
        CLogDebug() << "Исключение при дешифровке конфигурации:" << path;
        return QString();
    }
}

void RepositoryLoad()
{
    {
        // Once per service directory, i.e. at start: later runs may overlap
        // an install whose settings file is still in use.
        static std::mutex cleanedMutex;
        static QString cleaned;   // guarded by cleanedMutex
        std::lock_guard<std::mutex> guard(cleanedMutex);
        const QString dir = QFileInfo(GetConfigStorePath()).absolutePath();
        // `cleaned` holds the last directory handled, so cleanup runs again only when the store's
        // directory changes; nothing is cleaned while g_sDirPath is empty.
        if (!g_sDirPath.isEmpty() && cleaned != dir) {
            cleaned = dir;
            // The index is read only for its entries here, so files moved aside can be matched
            // against it before anything is loaded.
            finishInterruptedDeletes(dir, indexEntries(GetConfigStorePath()));
            RemoveStaleServiceTempFiles(dir);
        }
    }
    // Both lists are emptied before the index is checked, so a missing index or a default password
    // leaves them empty.
    dropProgramList();
    SetConfigList({});

    const QString indexPath = GetConfigStorePath();
    if (!QFileInfo::exists(indexPath)) {
        CLogDebug() << "Не найдено хранилище конфигураций:" << indexPath;
        return;
    }
    CReadINI index(indexPath);
    QString password, publicKey;
    index.GetPrivateProfileString_(repo::kPasswordSection, repo::kPasswordKey, QString(), password);
    index.GetPrivateProfileString_(repo::kPasswordSection, repo::kPublicKeyKey, QString(), publicKey);
    // The pair is published even when empty, so RepositoryHasDefaultPassword reflects what the
    // index holds.
    SetRepositoryPassword(password, publicKey);
    if (password.isEmpty() || publicKey.isEmpty()) {
        CLogDebug() << "Невозможна загрузка конфигураций: У службы задан пароль по умолчанию!";
        return;
    }

    const int numConf = index.GetPrivateProfileInt_(repo::kCommonSection, repo::kNumConfKey, 0);
    if (numConf > 0)
        CLogDebug() << "Список загружаемых конфигураций:";
    // Entries past the highest Path_N key are empty; no need to walk a huge count.
    const int highest = IniHighestIndex(index.keys(repo::kCommonSection), QStringLiteral("Path_"));
    const int bound = numConf < highest ? numConf : highest;
    for (int i = 1; i <= bound; ++i) {
        QString entry;
        index.GetPrivateProfileString_(repo::kCommonSection, QString(repo::kPathKeyFormat).arg(i), QString(), entry);
        if (entry.isEmpty())
            continue;
        const QString path = absoluteEntry(entry);
        // A missing configuration is only logged; it is not appended to the list, so a later
        // RepositorySaveIndex leaves it out.
        if (!QFileInfo::exists(path)) {
            CLogDebug() << QStringLiteral("  ОШИБКА. Конфигурация \"%1\" не найдена.").arg(path);
            continue;
        }
        CLogDebug() << QStringLiteral("  %1.").arg(i) << path;
        const QString temp = UnpackConfigure(path);
        if (temp.isEmpty())
            continue;
        // From here on the temporary file is removed on every path, including an exception from
        // LoadSettingsFromINI.
        RemoveOnExit removeTemp(temp);
        if (LoadSettingsFromINI(temp)) {
            CLogDebug() << "    + Загружена";
            NoteJournal(JournalEvent::ConfigLoaded, QStringLiteral("Загружена конфигурация %1").arg(path));
            std::lock_guard<std::mutex> guard(g_RepositoryMutex);
            // The absolute path is appended, not the entry as written, so a later save writes
            // absolute paths.
            g_ConfigListPaths.append(path);
        } else {
            CLogDebug() << "    - Ошибка загрузки";
        }
    }
}
