#ifndef CORE_SERVICENOTIFY_H
#define CORE_SERVICENOTIFY_H

// Tells a service manager (systemd, Type=notify) where the service stands.
// Without NOTIFY_SOCKET in the environment these do nothing.

// The Monitor server, the UDP endpoint and the supervised set are up.
void NotifyServiceReady();
// The orderly shutdown has begun.
void NotifyServiceStopping();

#endif
