// A lower layer reaching up: the check must name this line.
#include "core/Model.h"
#include "service/ServiceRun.h"
#include <QString>
