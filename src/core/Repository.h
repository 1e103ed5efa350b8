#ifndef CORE_REPOSITORY_H
#define CORE_REPOSITORY_H

// The configuration repository: the index SrvCfg.ini in the service
// directory (the password in stored form and the list of packed
// configuration files) and the loading of the listed files into the model.
//
// The repository state below is read and changed by several threads (the
// supervision run, the configuration exchange commands, Monitor sessions),
// so it is reached only through these functions, which copy under a lock.

#include <QByteArray>
#include <QString>
#include <QStringList>

// Index keys.
namespace repo {
constexpr const char *kIndexName = "SrvCfg.ini";
constexpr const char *kPasswordSection = "Password";
constexpr const char *kPasswordKey = "1";
constexpr const char *kPublicKeyKey = "2";
constexpr const char *kCommonSection = "Common";
constexpr const char *kNumConfKey = "NumConf";
constexpr const char *kPathKeyFormat = "Path_%1";
// Leading mark of a packed configuration file.
constexpr const char *kPackedMark = "#LZ2";
constexpr int kPackedMarkSize = 4;
}  // namespace repo

// Loads every configuration listed in the index into the model: empties
// g_ProgList and ConfigList, reads the stored password, then unpacks and
// loads each listed file (a relative entry is taken in the service
// directory). Each failure is logged and skips only its entry.
void RepositoryLoad();

// Unpacks a packed configuration file into a new temporary settings file and
// returns its name (the caller removes it), or an empty string on failure.
QString UnpackConfigure(const QString &path);

// Unpacks a packed configuration in memory. False when `packed` lacks the
// mark or is damaged.
bool UnpackConfigureData(const QByteArray &packed, QByteArray *plain);
// Packs a settings file's bytes: the mark followed by the compressed data.
bool PackConfigureData(const QByteArray &plain, QByteArray *packed);

// The stored password (the password enciphered with the private key) and the
// public key text it belongs to, as read by the last RepositoryLoad or set by
// a password change.
QString RepositoryPassword();
QString RepositoryPublicKey();
void SetRepositoryPassword(const QString &password, const QString &publicKey);
// True when either stored text is empty: the factory-default password.
bool RepositoryHasDefaultPassword();

// Absolute paths of the configuration files loaded in the current run, in
// index order.
QStringList ConfigList();
void SetConfigList(const QStringList &paths);
// Appends `path` unless it is listed already (letter case ignored). True
// when appended.
bool ConfigListAdd(const QString &path);
// Removes the first entry equal to `path` ignoring letter case. True when
// one was removed.
bool ConfigListRemove(const QString &path);

// Rewrites an index file whole: Common/NumConf, Common/Path_1..N, and the
// Password keys. False when it could not be written.
bool WriteRepositoryIndex(const QString &indexPath, const QStringList &paths, const QString &password,
                          const QString &publicKey);
// Rewrites the service's own index from ConfigList and the stored password.
bool RepositorySaveIndex();

// Where a listed configuration file waits, beside itself, while the index is
// rewritten without it. The first load of a service directory moves a file
// still waiting there back when the index lists it, and removes it otherwise.
QString RepositoryDeleteAsidePath(const QString &path);

#endif
