// Stopping a server: its stop event first, SIGKILL after the grace period.

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"

namespace srvctl {

void stopServer(SSrvDescr *s, lifecycle::StopStyle style)
{
    RVXCli *detached = detachClientLink(s);
    ServerKind kind(s);
    lifecycle::stop(kind, style);
    if (detached) {
        RVXCliClose(detached, 0);
        RVXCliFree(detached);
    }
    closeClientLink(s);
    clearRuntimeStatus(s);
}

}  // namespace srvctl

int _stopServer(SSrvDescr *s)
{
    if (!s)
        return 1;
    try {
        if (!lifecycle::currentRunner(*s))
            return 1;
        srvctl::stopServer(s, lifecycle::StopStyle::Command);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: _stopServer().";
    }
    return 1;
}
