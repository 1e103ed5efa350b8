#include "core/ServiceNotify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "core/LogDebug.h"

namespace {

void notify(const char *state)
{
    // The environment is kept: the STOPPING message later needs it too.
    const int rc = sd_notify(0, state);
    if (rc < 0)
        CLogDebug() << "WARNING: Не удалось сообщить состояние менеджеру служб:" << state << "код" << rc;
}

}  // namespace

void NotifyServiceReady()
{
    notify("READY=1\nSTATUS=Monitor server, UDP endpoint and supervised set are up");
}

void NotifyServiceStopping()
{
    notify("STOPPING=1\nSTATUS=Stopping servers and programs");
}
