#ifndef SUPERVISION_SERVERPROBE_H
#define SUPERVISION_SERVERPROBE_H

// The half-second probe that decides whether a newly started server child is
// up, shared by the first start and the restart after a crash.

class Process;
struct SSrvDescr;

namespace srvprobe {

enum class Probe {
    Running,      // committed: started, event made, monitor thread running
    NotRunning,   // the child ended or was refused; runner freed
    Cancelled,    // a stop or the service's shutdown came first; runner freed
};

// `runner` is the server's runner, owned by the calling thread. Sleeps the
// probe time, reaps a child that already ended, and either hands the runner
// to a new monitor thread or frees it.
Probe probeAndCommit(SSrvDescr *s, Process *runner, bool restart);
// Clears the server's runner (owned by the caller) and frees it; the phase
// goes back to Idle unless a stop is under way.
void releaseRunner(SSrvDescr *s, Process *runner);

}  // namespace srvprobe

#endif
