#ifndef UDP_CONFIGCOMMANDS_H
#define UDP_CONFIGCOMMANDS_H

#include <QString>

// Handlers of the configuration exchange. Each runs on a thread of its own,
// owns its request record and lowers its command's counter on every exit path.

#include <QString>

struct SNodeData;
struct SNodeDataBin;

// How the service loads its supervised set again after the repository
// changed: all of it, or one more settings file (its GUID and path). The
// service registers them at start-up; a null entry loads nothing.
struct ConfigRestartHooks {
    void (*loadAll)() = nullptr;
    void (*loadOne)(const QString &guid, const QString &path) = nullptr;
};
void SetConfigRestartHooks(const ConfigRestartHooks &hooks);

void SrvCONFIG_PASSWORD_CHANGE_T_COMMAND(SNodeData *data);
void SrvCONFIG_GET_CONFIG_T_COMMAND(SNodeData *data);
void SrvCONFIG_DEL_CONFIG_T_COMMAND(SNodeData *data);
void SrvCONFIG_NEW_CONFIG_T_COMMAND(SNodeDataBin *data);

// Texts of the exchange shared with the configurator side.
namespace cfgx {
inline constexpr char kFactoryPassword[] = "pelor36";
inline constexpr char kFileCipherKey[] = "583C2KRT96";   // RC4 key of configuration files
constexpr int kFileCipherKeyLength = 10;
}  // namespace cfgx

// A "File" value names a file directly in the service directory and fits the
// descriptor's field; the service refuses an upload whose "File" is not.
bool UsableConfigFileName(const QString &name);

// The RSA decipher call of the exchange (RSADecrypt). Replaceable so that a
// test can make it fail the way an allocation failure would.
using ConfigDecipherFn = char *(*)(const char *data, int length, const char *keyPart, const char *key,
                                   int *plainLength);
void SetConfigDecipher(ConfigDecipherFn fn);   // null: RSADecrypt again

// Waits up to `timeoutMs` for every handler thread to end; false on time-out.
bool WaitConfigCommandsIdle(int timeoutMs);

#endif
