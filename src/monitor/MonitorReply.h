#ifndef MONITOR_MONITORREPLY_H
#define MONITOR_MONITORREPLY_H

// Reading a Monitor command's argument and sending a data-bearing _RESULT.

#include <QByteArray>
#include <string>

#include "RVXServer/RVXSrvDat.h"

class RVXSession;

// Joins the sections of a multi-part reply text.
inline constexpr char kSectionSep[] = "~|~";

// The _Data text of a _PACKET up to its first NUL, never past its length;
// `present` tells whether the field was there at all.
std::string PacketDataText(const RVXSrvDat *dat, bool *present = nullptr);

// _RESULT with `code`, `text` and, when `data` is not null, `data` as _Data
// (a null `data` leaves the field empty). Nothing when no reply is expected.
// Throws RVXFault like every reply of the session.
void SendCommandResult(RVXSession &ses, RVXSrvDat *dat, int32_t code, const char *text, const QByteArray *data);

#endif
