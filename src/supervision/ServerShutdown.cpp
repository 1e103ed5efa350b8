#include "supervision/ServerShutdown.h"

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"

void StopAllServers()
{
    StopServerStartThread();
    // Taken out of the list first: link threads end once their server is
    // no longer listed, and nobody finds a server that is going away.
    QList<SSrvDescr *> servers;
    {
        std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
        servers.swap(g_SrvList);
    }
    // Cleared for all before the first stop, so that a server ending while
    // another one is being stopped is not restarted.
    for (SSrvDescr *s : servers)
        s->started = false;

    QList<SSrvDescr *> freed;
    for (SSrvDescr *s : servers) {
        try {
            srvctl::ServerKind kind(s);
            lifecycle::stop(kind, lifecycle::StopStyle::Shutdown);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: StopTrkThread().";
        }
        srvctl::closeClientLink(s);
        srvctl::clearRuntimeStatus(s);
        // A descriptor is freed only when no thread works on it any more.
        if (JoinServerThreads(s, srvctl::kThreadJoinMs))
            freed.append(s);
        else
            CLogDebug() << "Сервер " + ServerDisplayName(s) + ": поток сервера не завершился, описатель не освобождён.";
    }

    for (SSrvDescr *s : freed) {
        {
            WriteLocker link(s->lock);   // nobody may still be reading it
        }
        delete s;
    }
}
