// liblzo2 must be initialised once per process before any other call.
#ifndef TRKRVX_LZOPLZO_H
#define TRKRVX_LZOPLZO_H

namespace trkrvx::lzop {

// True when liblzo2 initialised (it checks its build against this platform).
bool lzoReady();

}  // namespace trkrvx::lzop

#endif
