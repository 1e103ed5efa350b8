#include "core/VersionInfo.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include "core/ConfigModel.h"

namespace {
constexpr const char *kUnknownVersion = "-.-.-.-";
}

void GetSrvVersionInfo(SSrvDescr *srv)
{
    if (!srv)
        return;
    SrvVersionInfo &v = srv->version;
    v = SrvVersionInfo{};
    for (auto &text : v.versionText)
        std::snprintf(text, sizeof text, "%s", kUnknownVersion);

    struct stat st;
    if (::stat(srv->PathProg, &st) != 0) {
        v.fileSize = -1;
        return;
    }
    v.fileSize = static_cast<int64_t>(st.st_size);
    struct tm local;
    if (localtime_r(&st.st_mtime, &local))
        std::strftime(v.buildDate, sizeof v.buildDate, "%d.%m.%Y %H:%M:%S", &local);
}
