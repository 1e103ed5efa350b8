#ifndef SERVICE_SERVICESIGNALS_H
#define SERVICE_SERVICESIGNALS_H

#include <initializer_list>

// Termination signals. They are blocked in every thread (call
// BlockTerminationSignals in main before any thread starts) and received on
// the main thread through a signalfd watched by the event loop, so the
// shutdown never runs in signal context.
void BlockTerminationSignals();

// Installs the termination handler for the listed signals. The first signal
// runs the shutdown sequence and ends the event loop; later ones are logged
// and ignored. Needs a QCoreApplication. False when the watcher cannot be set up.
bool catchUnixSignals(std::initializer_list<int> sigs);

// The termination sequence for signal `sig`, run on the main thread. Only the
// first call shuts down (true); later ones are logged and ignored (false), as
// are the signals still pending on `pendingFd` (a signalfd) at its end.
bool RunTerminationSequence(int sig, int pendingFd = -1);

#endif
