#ifndef TESTS_TRKRVX_MEMFREE_H
#define TESTS_TRKRVX_MEMFREE_H

#include "TrkRvx.h"

// Frees a block the library handed out, for std::unique_ptr.
struct MemFree {
    void operator()(void *p) const { RVMemFree(p); }
};

#endif
