// Clocks of the library.
#include "TrkRvx.h"

#include <chrono>

extern "C" int64_t CTimeTick64(void) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" int CTimeUTC(double *seconds) {
    using namespace std::chrono;
    if (!seconds)
        return RVX_ERR_PARAM;
    const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    *seconds = double(ms / 1000) + double(ms % 1000) / 1000.0;
    return RVX_OK;
}
