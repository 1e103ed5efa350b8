#ifndef CORE_LIBRARYMEMORY_H
#define CORE_LIBRARYMEMORY_H

// Ownership of blocks the record library allocates for its callers.

#include "TrkRvx.h"

// Frees a block the library handed out (texts, packed data) with RVMemFree.
struct RvxMemDeleter {
    void operator()(void *p) const { RVMemFree(p); }
};

#endif
