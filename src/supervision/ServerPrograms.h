#ifndef SUPERVISION_SERVERPROGRAMS_H
#define SUPERVISION_SERVERPROGRAMS_H

// The server programs of this computer: one start thread that starts them at
// once or after their delay and serves start requests, the watch of each
// running program (the child watcher, ChildWatcher.h) that restarts it after
// an unexpected end, the stop through the program's own stop event (its
// "EVENT_END" parameter) with a 10-second grace period, and the removal of a
// configuration's programs and servers from the supervised set.
//
// Ownership as for servers: the thread that starts a child owns its runner
// until the start probe succeeds; from then on the program's watch (its
// monitor thread, then its end handling) owns it and is the only one that
// reaps and frees it. A stop only signals (event, then SIGKILL) and waits,
// bounded, until the owner lets it go.

#include <QString>

struct SProgDescr;

// Writes "Запуск потока стартов-рестартов серверных процессов" and starts the
// program start thread (ending one that still runs).
void AutoStartProg();
// Ends the program start thread, if any, within about a second. True when one
// was running.
bool StopProgStartThread();
// Starts the program start thread again after a pause of the supervised set,
// without the initial pass of AutoStartProg.
void ResumeProgStartThread();
// The start thread's body; returns when the service stops or it is ended.
void ThProcSrvStart();
// Work the service does after every pass of the program start thread (about
// once a second); null for none.
void SetProgStartPassHook(void (*hook)());

// Starts the program and hands it to a new monitor thread.
void ProcSrvStart(SProgDescr *prog);
// Stops the program: its stop event, up to 10 one-second checks, SIGKILL.
void ProcSrvStop(SProgDescr *prog);
// Monitor thread body: announces a start and hands the program to the child
// watcher (or, without one, waits for its end); short-lived.
void ThreadMonitoringStatusSrvProg(SProgDescr *prog);

// Finds `name` directly followed by "=" in `text`; `value` receives what
// follows up to the end, a CR or an LF. False when there is none.
bool GetParamFromName(const QString &text, const QString &name, QString &value);

// Stops and drops the programs of one configuration (GUID, letter case
// ignored) / all programs.
void FreeProcSrv(const QString &configGuid);
void FreeAllProcSrv();

// Drops one configuration from the supervised set: its programs and servers
// are stopped and freed once their threads have ended, then its
// configuration, group and node entries.
void UninitDedicatedService(const QString &configGuid);
// The same for every configuration.
void UninitAllDedicatedService();

// Joins the supervision threads working on `prog` and waits until the child
// watcher holds nothing of it, bounded. True when nothing is left, so the
// descriptor may be freed.
bool JoinProgramThreads(const SProgDescr *prog, int timeoutMs);

// The program's name in messages: PathProg "(" GUID ")".
QString ProgramDisplayName(const SProgDescr *prog);

#endif
