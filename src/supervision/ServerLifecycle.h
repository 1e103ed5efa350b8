#ifndef SUPERVISION_SERVERLIFECYCLE_H
#define SUPERVISION_SERVERLIFECYCLE_H

// The life of the servers of this computer: automatic start, the start probe,
// the watch of each running server (the child watcher, ChildWatcher.h) that
// restarts it after a crash, and the stop through the server's stop event
// with a forced kill as last resort.
//
// The entry points below are thin calls into the shared child life cycle
// (supervision/ChildLifecycle.h) with the server's policy (ServerControl.h).

#include <QString>

struct SSrvDescr;

// Writes "Запуск потока стартов серверов" and starts the server start thread
// (ending one that still runs).
void AutoStartServer();
// Ends the server start thread, if any, within about a second. True when one
// was running.
bool StopServerStartThread();
// Starts the start thread again after a pause of the supervised set: the
// delayed starts go on, the immediate starts are not repeated.
void ResumeServerStartThread();
// The start thread's body; returns 0 when the service stops or it is ended.
int ThSrvStart();

// 1 when the server runs and is watched, 0 otherwise.
int _startServer(SSrvDescr *server);
// Asks the server to end, kills it after the grace period; always 1.
int _stopServer(SSrvDescr *server);
// Monitor thread body: announces a start and hands the child to the child
// watcher (or, without one, waits for its end); short-lived.
void ServiceThreadMonitoringStatusServer(SSrvDescr *server);
// Hook for notifying monitor clients (level: 1 warning, 4 info); no effect.
void SendMonitorsMessage(int level, const QString &text);

// The server's display name "computer:port".
QString ServerDisplayName(const SSrvDescr *server);
// Joins the supervision threads working on `server` and waits until the child
// watcher holds nothing of it, bounded. True when nothing is left, so the
// descriptor may be freed.
bool JoinServerThreads(const SSrvDescr *server, int timeoutMs);

#endif
