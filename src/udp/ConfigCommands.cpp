#include "udp/ConfigCommands.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryFile>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "TrkRvx.h"
#include "core/IniFile.h"
#include "core/FileModes.h"
#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "core/LogText.h"
#include "core/ConfigModel.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "core/ServiceTempFiles.h"
#include "supervision/ServerPrograms.h"
#include "supervision/SystemMetrics.h"
#include "udp/CUDPThread.h"
#include "udp/NodeData.h"
#include "udp/UdpProtocol.h"

namespace {

// Handlers that rewrite the index (password change, delete, install) run one
// at a time, so the index and ConfigList always agree.
std::mutex g_RepositoryWriteMutex;

// Largest configuration file the exchange handles (a reply must fit one datagram anyway).
constexpr qint64 kMaxConfigFile = 16 * 1024 * 1024;

// Owns a request record and lowers its counter when the handler ends.
template <typename Record>
class HandlerScope {
public:
    HandlerScope(Record *record, std::atomic<int64_t> &counter) : m_record(record), m_counter(counter) {}
    ~HandlerScope()
    {
        m_record.reset();   // before the counter: a zero counter means the handler is done
        m_counter.fetch_sub(1);
    }
    Record &record() { return *m_record; }

private:
    std::unique_ptr<Record> m_record;
    std::atomic<int64_t> &m_counter;
};

// A text the library handed out, freed with RVMemFree.
struct LibText {
    char *text = nullptr;
    int length = 0;
    ~LibText() { RVMemFree(text); }
    bool ok() const { return text && length > 0; }
    QByteArray bytes() const { return ok() ? QByteArray(text, length) : QByteArray(); }
};

// Applies the public key text `keyPart` (with exponent text `key`, may be
// empty) to the enciphered hexadecimal text `cipher`.
std::atomic<ConfigDecipherFn> g_pfnDecipher{&RSADecrypt};

void decipher(const QString &cipher, const QString &keyPart, const QString &key, LibText *out)
{
    const QByteArray c = cipher.toLocal8Bit();
    const QByteArray kp = keyPart.toLocal8Bit();
    const QByteArray k = key.toLocal8Bit();
    out->text = g_pfnDecipher.load()(c.constData(), c.size(), kp.constData(), key.isNull() ? nullptr : k.constData(),
                           &out->length);
}

QString senderText(const QHostAddress &a)
{
    return a.toString();
}

void answer(const QHostAddress &to, const char *text, ECfgMessageType type)
{
    SendConfigMessage(to, QString::fromUtf8(text), type);
}

void answer(const QHostAddress &to, const QString &text, ECfgMessageType type)
{
    SendConfigMessage(to, text, type);
}

bool indexExists()
{
    return QFileInfo::exists(GetConfigStorePath());
}

bool defaultPasswordState()
{
    return !indexExists() || RepositoryHasDefaultPassword();
}

void rc4(QByteArray &data)
{
    RC4_KEY state;
    RC4CodePrepare_Key(cfgx::kFileCipherKey, cfgx::kFileCipherKeyLength, &state);
    RC4Code(data.data(), static_cast<uint32_t>(data.size()), &state);
}

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

void sendDisconnect(const QHostAddress &to)
{
    CUDPThread::UDPSockSendConfigure(QString::fromLatin1(udp::kDisconnectReply).arg(ServiceGUID()), to);
}

// The listed entry equal to `path` ignoring letter case, or an empty string.
QString listedEntry(const QString &path)
{
    for (const QString &entry : ConfigList())
        if (entry.compare(path, Qt::CaseInsensitive) == 0)
            return entry;
    return QString();
}

// Backups of a replaced configuration kept per "File" value.
constexpr int kBackupsKept = 5;

// "<File>_old_yyyyMMdd_hhmmss.cfg" for any File (group 1) or for one.
QRegularExpression backupPattern(const QString &fileName = QString())
{
    const QString file = fileName.isNull() ? QStringLiteral("(.+)") : QRegularExpression::escape(fileName);
    return QRegularExpression(QStringLiteral("^") + file + QStringLiteral("_old_\\d{8}_\\d{6}\\.cfg$"));
}

// A name the service keeps for its own files: the index (and its lock and
// rewrite copies), the log (and the copies of a cut), backups, temporary
// files and anything hidden. Letter case is ignored, as in the index.
bool serviceOwnName(const QString &name)
{
    static const char *const kOwnPrefixes[] = {repo::kIndexName, "TrkService.log"};
    for (const char *prefix : kOwnPrefixes)
        if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    return name.startsWith('.') || name.contains(QLatin1String(svctmp::kServiceTempPrefix)) ||
           backupPattern().match(name).hasMatch();
}

// A "File" value names a file directly in the service directory, not one of
// the service's own, and fits the descriptor's field.
bool usableFileName(const QString &name)
{
    if (name.trimmed().isEmpty() || name.contains('/') || name.contains('\\') || name.contains(QChar(0)) ||
        serviceOwnName(name))
        return false;
    return name.toLocal8Bit().size() < model::kSrvFileSize;
}

// Keeps the newest kBackupsKept backups of `fileName` in `dir`; the time in
// the name orders them.
void pruneBackups(const QString &dir, const QString &fileName)
{
    const QRegularExpression pattern = backupPattern(fileName);
    QStringList backups;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (pattern.match(name).hasMatch())
            backups << name;
    backups.sort();
    for (int i = 0; i + kBackupsKept < backups.size(); ++i) {
        const QString old = QDir(dir).filePath(backups[i]);
        if (QFile::remove(old))
            CLogDebug() << "Удалена старая копия конфигурации:" << old;
    }
}

// Writes `data` to `path` through a temporary file in the same folder that
// replaces the target only once it is complete.
bool writeWhole(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !SetFileMode(f.handle(), filemode::kPrivateFile))
        return false;
    if (f.write(data) != data.size())
        return false;
    return f.commit();
}

// Registered once at start-up, before the UDP thread runs.
std::atomic<void (*)()> g_loadAll{nullptr};
std::atomic<void (*)(const QString &, const QString &)> g_loadOne{nullptr};

void loadAllConfigurations()
{
    if (void (*load)() = g_loadAll.load())
        load();
}

void loadOneConfiguration(const QString &guid, const QString &path)
{
    if (void (*load)(const QString &, const QString &) = g_loadOne.load())
        load(guid, path);
}

}  // namespace

bool UsableConfigFileName(const QString &name)
{
    return usableFileName(name);
}

void SetConfigRestartHooks(const ConfigRestartHooks &hooks)
{
    g_loadAll.store(hooks.loadAll);
    g_loadOne.store(hooks.loadOne);
}

void SetConfigDecipher(ConfigDecipherFn fn)
{
    g_pfnDecipher.store(fn ? fn : &RSADecrypt);
}

void SrvCONFIG_PASSWORD_CHANGE_T_COMMAND(SNodeData *data)
{
    HandlerScope<SNodeData> scope(data, i_ThreadPassChangeConfigCounter);
    try {
        const QStringList f = scope.record().args;
        const QHostAddress sender = scope.record().address;
        if (f.size() != 7) {
            CLogDebug() << "ERROR: Не совпадение кол-ва аргументов при вызове: " << "SrvCONFIG_PASSWORD_CHANGE_T_COMMAND()";
            return;
        }
        if (g_aIsStoping.load())
            return;
        CLogDebug() << "Получен запрос на смену пароля. Отправитель:" << senderText(sender);
        answer(sender, "Службой получен запрос на смену пароля.", CFG_MSG_NOTICE);

        std::lock_guard<std::mutex> lock(g_RepositoryWriteMutex);
        LibText oldPlain;
        try {
            decipher(f[2], f[3], f[4], &oldPlain);
        } catch (...) {
            CLogDebug() << "Исключение при дешифровке пароля (old)";
            answer(sender, "Исключение при дешифровке пароля (old).", CFG_MSG_ERROR);
            return;
        }

        if (defaultPasswordState()) {
            // The factory default must match exactly, its terminating zero included.
            const bool same = oldPlain.ok() && oldPlain.length == static_cast<int>(strlen(cfgx::kFactoryPassword)) &&
                              memcmp(oldPlain.text, cfgx::kFactoryPassword, strlen(cfgx::kFactoryPassword) + 1) == 0;
            if (!same) {
                CLogDebug() << "Ошибка смены пароля по умолчанию. Введен не верный пароль:" << senderText(sender);
                NoteJournal(JournalEvent::PasswordRefused,
                            "Ошибка смены пароля по умолчанию. Введен не верный пароль: " + senderText(sender));
                answer(sender, "Ошибка. Пароль по умолчанию не верный.", CFG_MSG_FAILED);
                return;
            }
        } else {
            LibText stored;
            try {
                decipher(RepositoryPassword(), RepositoryPublicKey(), f[4], &stored);
            } catch (...) {
                CLogDebug() << "Исключение при дешифровке пароля (new)";
                answer(sender, "Исключение при дешифровке пароля (new).", CFG_MSG_ERROR);
                return;
            }
            if (!stored.ok() || !oldPlain.ok() || strcmp(stored.text, oldPlain.text) != 0) {
                CLogDebug() << "Ошибка смены пароля. Введен не верный пароль:" << senderText(sender);
                NoteJournal(JournalEvent::PasswordRefused,
                            "Ошибка смены пароля. Введен не верный пароль: " + senderText(sender));
                answer(sender, "Ошибка смены пароля. Введен не верный пароль.", CFG_MSG_REFUSED);
                return;
            }
        }

        const QString oldPassword = RepositoryPassword();
        const QString oldKey = RepositoryPublicKey();
        SetRepositoryPassword(f[5], f[6]);
        if (!RepositorySaveIndex()) {
            SetRepositoryPassword(oldPassword, oldKey);
            CLogDebug() << "ERROR: Ошибка записи хранилища конфигураций:" << GetConfigStorePath();
            answer(sender, QString::fromUtf8("Ошибка записи хранилища конфигураций: %1").arg(GetConfigStorePath()),
                   CFG_MSG_ERROR);
            return;
        }
        CLogDebug() << "Пароль успешно изменен. IP=" << senderText(sender);
        answer(sender, "Пароль успешно изменен.", CFG_MSG_SUCCESS);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: SrvCONFIG_PASSWORD_CHANGE_T_COMMAND().";
    }
}

void SrvCONFIG_DEL_CONFIG_T_COMMAND(SNodeData *data)
{
    HandlerScope<SNodeData> scope(data, i_ThreadDelConfigCounter);
    const QHostAddress sender = scope.record().address;
    try {
        const QStringList f = scope.record().args;
        if (f.size() != 5) {
            CLogDebug() << "ERROR: Не совпадение кол-ва аргументов при вызове: " << "SrvCONFIG_DEL_CONFIG_T_COMMAND()";
            return;
        }
        if (g_aIsStoping.load())
            return;
        CLogDebug() << "Пришел запрос на удаление конфигурации. Отправитель:" << senderText(sender);
        answer(sender, "Пришел запрос на удаление конфигурации.", CFG_MSG_NOTICE);

        std::lock_guard<std::mutex> lock(g_RepositoryWriteMutex);
        if (!indexExists()) {
            CLogDebug() << "Не найдено хранилище конфигураций:" << GetConfigStorePath();
            answer(sender, QString::fromUtf8("Не найдено хранилище конфигураций: %1").arg(GetConfigStorePath()),
                   CFG_MSG_REFUSED);
            return;
        }
        LibText given, stored;
        decipher(f[4], RepositoryPublicKey(), f[3], &given);
        decipher(RepositoryPassword(), RepositoryPublicKey(), f[3], &stored);
        if (!given.ok() || !stored.ok()) {
            CLogDebug() << "Ошибка удаления конфигурации";
            answer(sender, "Ошибка удаления конфигурации.", CFG_MSG_FAILED);
            return;
        }
        if (strcmp(given.text, stored.text) != 0) {
            CLogDebug() << "Введен не верный пароль";
            NoteJournal(JournalEvent::PasswordRefused, "Введен не верный пароль: " + senderText(sender));
            answer(sender, "Введен не верный пароль.", CFG_MSG_REFUSED);
            return;
        }

        const QString entry = listedEntry(f[2]);
        if (entry.isEmpty()) {
            CLogDebug() << "Удаляемая конфигурация не найдена в хранилище:" << LogCap(f[2]);
            answer(sender, "Удаляемая конфигурация не найдена в хранилище.", CFG_MSG_FAILED);
            return;
        }
        // The file is moved aside, the index rewritten, and only then the
        // file removed; a failed rewrite moves it back. The index never lists
        // a missing file, and a kill in between is mended at the next start.
        const QString aside = RepositoryDeleteAsidePath(entry);
        const bool present = QFileInfo::exists(entry);
        if (present && QFileInfo::exists(aside) && !QFile::remove(aside)) {
            CLogDebug() << "Ошибка при удалении файла конфигурации:" << entry;
            answer(sender, QString::fromUtf8("Ошибка при удалении файла конфигурации: %1").arg(f[2]), CFG_MSG_FAILED);
            return;
        }
        if (present && !QFile::rename(entry, aside)) {
            CLogDebug() << "Ошибка при удалении файла конфигурации:" << entry;
            answer(sender, QString::fromUtf8("Ошибка при удалении файла конфигурации: %1").arg(f[2]), CFG_MSG_FAILED);
            return;
        }
        const QStringList listBefore = ConfigList();
        ConfigListRemove(entry);
        if (!RepositorySaveIndex()) {
            SetConfigList(listBefore);
            if (present && !QFile::rename(aside, entry))
                CLogDebug() << "ERROR: Не удалось вернуть файл конфигурации:" << aside << entry;
            CLogDebug() << "ERROR: Ошибка записи хранилища конфигураций:" << GetConfigStorePath();
            answer(sender, QString::fromUtf8("Ошибка записи хранилища конфигураций: %1").arg(GetConfigStorePath()),
                   CFG_MSG_ERROR);
            return;
        }
        if (present && !QFile::remove(aside))
            CLogDebug() << "Ошибка при удалении файла конфигурации:" << aside;
        CLogDebug() << "Конфигурация успешно удалена:" << entry;
        NoteJournal(JournalEvent::ConfigDeleted, QStringLiteral("Конфигурация успешно удалена: %1").arg(entry));
        answer(sender, QString::fromUtf8("Конфигурация \"%1\" успешно удалена.").arg(f[2]), CFG_MSG_SUCCESS);
        // From here on the lines are the supervised set's own, not the sender's.
        const LogOriginScope own{std::string()};
        CLogDebug() << "Перезапуск службы...";
        UninitAllDedicatedService();
        sendDisconnect(sender);
        loadAllConfigurations();
    } catch (...) {
        CLogDebug() << "Исключение при удалении конфигурации";
        answer(sender, "Исключение при удалении конфигурации.", CFG_MSG_ERROR);
    }
}

void SrvCONFIG_GET_CONFIG_T_COMMAND(SNodeData *data)
{
    HandlerScope<SNodeData> scope(data, i_ThreadGetConfigCounter);
    try {
        const QStringList f = scope.record().args;
        const QHostAddress sender = scope.record().address;
        if (g_aIsStoping.load())
            return;
        CLogDebug() << "Пришел запрос на получение конфигурации. Отправитель:" << senderText(sender);
        answer(sender, "Пришел запрос на получение конфигурации.", CFG_MSG_NOTICE);
        if (f.size() != 4) {
            CLogDebug() << "ERROR: Не совпадение кол-ва аргументов при вызове: " << "SrvCONFIG_GET_CONFIG_COMMAND()";
            answer(sender, "Не верный формат запроса.", CFG_MSG_REFUSED);
            return;
        }
        if (!indexExists()) {
            CLogDebug() << "Не найдено хранилище конфигураций";
            answer(sender, "Не найдено хранилище конфигураций.", CFG_MSG_REFUSED);
            return;
        }
        if (RepositoryHasDefaultPassword()) {
            CLogDebug() << "Служба не может прислать конфигурацию. Не изменен пароль по умолчанию.";
            answer(sender, "Служба не может прислать конфигурацию. Не изменен пароль по умолчанию.", CFG_MSG_ERROR);
            return;
        }
        const QString entry = listedEntry(f[2]);
        if (entry.isEmpty()) {
            answer(sender, "Ошибка запроса конфигурации. Конфигурация с таким именем, в хранилище, не найдена.",
                   CFG_MSG_REFUSED);
            return;
        }
        QFile file(entry);
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxConfigFile) {
            CLogDebug() << "Ошибка открытия файла." << entry;
            answer(sender, QString::fromUtf8("Ошибка открытия файла: %1").arg(f[2]), CFG_MSG_REFUSED);
            return;
        }
        QByteArray content = file.readAll();
        file.close();

        const QString publicKey = RepositoryPublicKey();
        LibText proof;
        decipher(f[3], publicKey, QString(), &proof);
        if (!proof.ok() || proof.bytes() != md5Hex(publicKey.toLocal8Bit())) {
            answer(sender, "Не верный пароль. Проверьте правильность ввода пароля.", CFG_MSG_REFUSED);
            return;
        }

        const int n = content.size();
        rc4(content);
        QByteArray reply(udp::kConfigFileReply);
        reply += ServiceGUID().toUtf8() + "~|~" + QByteArray::number(n) + "~|~" + content;
        CLogDebug() << "Конфигурация отправляеся конфигуратору.";
        answer(sender, QString::fromUtf8("Ответ отправляется конфигуратору. Размер: ~%1кБ.").arg(n / 1024),
               CFG_MSG_NOTICE);
        CUDPThread::UDPSockSendConfigureBin(reply, sender);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: SrvCONFIG_GET_CONFIG_T_COMMAND().";
    }
}

void SrvCONFIG_NEW_CONFIG_T_COMMAND(SNodeDataBin *data)
{
    HandlerScope<SNodeDataBin> scope(data, i_ThreadNewConfigCounter);
    const QHostAddress sender = scope.record().address;
    try {
        const QByteArray datagram = scope.record().datagram;
        const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss");
        if (g_aIsStoping.load()) {
            answer(sender, "Невозможно принять конфигурацию. Служба находится в процессе остановки.", CFG_MSG_FAILED);
            return;
        }
        CLogDebug() << "Службой получена новая конфигурация";
        answer(sender, "Службой получена новая конфигурация.", CFG_MSG_NOTICE);
        const int mark = datagram.indexOf(udp::kNewConfigMark);
        if (mark < 0) {
            CLogDebug() << "ERROR: Не корректный формат данных, полученных от Конфигуратора: SrvCONFIG_NEW_CONFIG_COMMAND()";
            answer(sender, "Не корректный формат данных, полученных от Конфигуратора НОВРА-14.", CFG_MSG_FAILED);
            return;
        }

        // After the mark, without the datagram's last byte:
        // <proof>|<L>|<L enciphered bytes>
        const int from = mark + static_cast<int>(strlen(udp::kNewConfigMark));
        const QByteArray rest = datagram.mid(from, datagram.size() - from - 1);
        const int bar1 = rest.indexOf('|');
        const int bar2 = bar1 < 0 ? -1 : rest.indexOf('|', bar1 + 1);
        QByteArray proofText = bar1 < 0 ? QByteArray() : rest.left(bar1);
        if (proofText.contains('\0'))
            proofText.truncate(proofText.indexOf('\0'));
        bool lengthOk = false;
        const QByteArray lengthText = bar2 < 0 ? QByteArray() : rest.mid(bar1 + 1, bar2 - bar1 - 1);
        const qlonglong length = lengthText.toLongLong(&lengthOk);
        // The declared length must be exactly what follows, checked before anything is copied.
        if (proofText.isEmpty() || !lengthOk || length <= 0 || bar2 < 0 || length != rest.size() - bar2 - 1) {
            CLogDebug() << "ERROR: Не верный формат пакета данных: SrvCONFIG_NEW_CONFIG_COMMAND()";
            answer(sender, "Не совпадение кол-ва аргументов при получении новой конфигурации.", CFG_MSG_FAILED);
            return;
        }

        std::lock_guard<std::mutex> lock(g_RepositoryWriteMutex);
        if (!indexExists()) {
            CLogDebug() << "Служба не может принять конфигурацию. Не найдено хранилище конфигураций:" << GetConfigStorePath();
            answer(sender,
                   QString::fromUtf8("Служба не может принять конфигурацию. Не найдено хранилище конфигураций: %1")
                       .arg(GetConfigStorePath()),
                   CFG_MSG_ERROR);
            return;
        }
        if (RepositoryHasDefaultPassword()) {
            answer(sender, "Служба не может принять конфигурацию. Не изменен пароль по умолчанию.", CFG_MSG_ERROR);
            return;
        }

        QByteArray packed = rest.mid(bar2 + 1);
        rc4(packed);
        LibText proof;
        decipher(QString::fromLatin1(proofText), RepositoryPublicKey(), QString(), &proof);
        if (!proof.ok() || proof.bytes() != md5Hex(packed) || !packed.startsWith(repo::kPackedMark)) {
            CLogDebug() << "Не удалось расшифровать конфигурационный файл.";
            answer(sender, "Не удалось расшифровать конфигурационный файл. Проверьте правильность пароля.",
                   CFG_MSG_REFUSED);
            return;
        }
        QByteArray plain;
        if (!UnpackConfigureData(packed, &plain)) {
            CLogDebug() << "Исключение при дешифровке конфигурации: распаковка не удалась.";
            answer(sender, "Не удалось расшифровать конфигурационный файл. Проверьте правильность пароля. [E]",
                   CFG_MSG_ERROR);
            return;
        }

        // The settings are read from a temporary file, which also serves the
        // restart of the configuration below.
        // Plain settings hold password texts: never outside the service directory.
        QTemporaryFile settings(ServiceSettingsTempTemplate(g_sDirPath));
        if (!settings.open() || settings.write(plain) != plain.size() || !settings.flush()) {
            answer(sender, QString::fromUtf8("Ошибка при записи в новый файл конфигурации: %1").arg(settings.fileName()),
                   CFG_MSG_ERROR);
            return;
        }
        settings.close();
        QString fileName, guid;
        {
            CReadINI ini(settings.fileName());
            ini.GetPrivateProfileString_("Common", "File", QString(), fileName);
            ini.GetPrivateProfileString_("System", "GUID", QString(), guid);
        }
        if (!UsableConfigFileName(fileName) || guid.isEmpty()) {
            answer(sender, "В конфигурации отсутствует обязательное поле: \"File\".", CFG_MSG_REFUSED);
            return;
        }

        const QString target = g_sDirPath + fileName;
        if (QFileInfo::exists(target)) {
            // The old file is kept beside it, inside the service directory.
            const QString backup = QFileInfo(target).canonicalPath() + "/" + fileName + "_old_" + stamp + ".cfg";
            QFile::remove(backup);
            if (!QFile::copy(target, backup)) {
                QFile::remove(backup);   // a partial copy on a full disk
                answer(sender, QString::fromUtf8("Ошибка при записи в новый файл конфигурации: %1").arg(backup),
                       CFG_MSG_ERROR);
                return;
            }
            pruneBackups(QFileInfo(target).canonicalPath(), fileName);
        }
        if (!writeWhole(target, packed)) {
            answer(sender, QString::fromUtf8("Ошибка при записи в новый файл конфигурации: %1").arg(target),
                   CFG_MSG_ERROR);
            return;
        }
        const QString absolute = QFileInfo(target).absoluteFilePath();
        const bool added = ConfigListAdd(absolute);
        if (!RepositorySaveIndex()) {
            if (added)
                ConfigListRemove(absolute);
            CLogDebug() << "ERROR: Ошибка записи хранилища конфигураций:" << GetConfigStorePath();
            answer(sender, QString::fromUtf8("Ошибка записи хранилища конфигураций: %1").arg(GetConfigStorePath()),
                   CFG_MSG_ERROR);
            return;
        }
        CLogDebug() << "Конфигурация" << LogCap(guid) << "успешно сохранена, под именем:" << LogCap(fileName);
        NoteJournal(JournalEvent::ConfigInstalled,
                    QStringLiteral("Конфигурация %1 успешно сохранена, под именем: %2").arg(LogCap(guid), LogCap(fileName)));
        answer(sender, QString::fromUtf8("Конфигурация %1 успешно сохранена.").arg(fileName), CFG_MSG_SUCCESS);

        const LogOriginScope own{std::string()};   // the supervised set's own lines
        CLogDebug() << "Перезапуск конфигурации" << LogCap(guid) << "...";
        UninitDedicatedService(guid);
        sendDisconnect(sender);
        loadOneConfiguration(guid, settings.fileName());
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_aIsDisconnectByAllMonitors.store(5000, std::memory_order_seq_cst);
    } catch (...) {
        CLogDebug() << "Исключение при дешифровке конфигурации.";
        answer(sender, "Не удалось расшифровать конфигурационный файл. Проверьте правильность пароля. [E]",
               CFG_MSG_ERROR);
    }
}

bool WaitConfigCommandsIdle(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (i_ThreadPassChangeConfigCounter.load() == 0 && i_ThreadGetConfigCounter.load() == 0 &&
            i_ThreadDelConfigCounter.load() == 0 && i_ThreadNewConfigCounter.load() == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
