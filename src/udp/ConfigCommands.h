#ifndef UDP_CONFIGCOMMANDS_H
#define UDP_CONFIGCOMMANDS_H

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

// Waits up to `timeoutMs` for every handler thread to end; false on time-out.
bool WaitConfigCommandsIdle(int timeoutMs);

#endif
