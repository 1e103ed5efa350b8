// Pointing down is allowed.
#include "core/Model.h"
#include "supervision/ServerLifecycle.h"
#include "TrkRvx.h"
