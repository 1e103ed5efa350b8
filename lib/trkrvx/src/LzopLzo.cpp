#include "LzopLzo.h"

#include <lzo/lzoconf.h>

namespace trkrvx::lzop {

bool lzoReady() {
    // A function-local static: initialised once, safely, by whichever thread comes first.
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

}  // namespace trkrvx::lzop
