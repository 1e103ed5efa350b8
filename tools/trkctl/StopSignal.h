#ifndef TRKCTL_STOPSIGNAL_H
#define TRKCTL_STOPSIGNAL_H

// Ctrl-C (or SIGTERM) ends a following or watching command cleanly: the
// handler only raises a flag that the command's loop checks.

namespace trkctl {

// From now on SIGINT and SIGTERM raise the flag instead of ending trkctl.
void CatchStopSignals();
// Whether SIGINT or SIGTERM came since CatchStopSignals().
bool StopSignalled();

}  // namespace trkctl

#endif
