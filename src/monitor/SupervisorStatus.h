#ifndef MONITOR_SUPERVISORSTATUS_H
#define MONITOR_SUPERVISORSTATUS_H

// "TRKSVC_STATUS", a Monitor command of our own: the supervisor's status as
// one versioned JSON document (docs/monitor-extensions.md is its contract):
// the service, every server and program with its state and history, and the
// last control commands with their verdicts.

#include <QByteArray>

#include "RVXServer/RVXSrvDat.h"

class RVXSession;

constexpr int kSupervisorStatusVersion = 1;

// The document, compact UTF-8 JSON.
QByteArray SupervisorStatusJson();

// The handler of a Monitor session: _Code 0, _Text the command's name,
// _Data the document.
void DoSupervisorStatus(RVXSession &ses, RVXSrvDat *dat);

#endif
