// A folder nobody placed in the order.
#include "core/Model.h"
