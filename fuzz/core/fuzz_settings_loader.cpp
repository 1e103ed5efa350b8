// A settings file as it comes out of a packed configuration, loaded into the
// model as the service loads it, then freed.
#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/SettingsLoader.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {

template <typename T> void freeAll(QList<T *> &list) {
    qDeleteAll(list);
    list.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static QTemporaryDir dir;
    static const bool ready = [] {
        g_sCompName = "fuzzhost";
        CLogDebug::_setPath(dir.path());
        return true;
    }();
    (void)ready;
    const QString path = dir.path() + "/settings.ini";
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    LoadSettingsFromINI(path);
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    freeAll(g_SrvList);
    freeAll(g_ProgList);
    freeAll(g_ServiceList);
    freeAll(g_GroupList);
    freeAll(g_ConfigList);
    return 0;
}
