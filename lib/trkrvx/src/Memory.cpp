// Every buffer the library hands out is a malloc block, so one free serves all.
#include "TrkRvx.h"

#include <cstdlib>

extern "C" void RVMemFree(void *p) { std::free(p); }
