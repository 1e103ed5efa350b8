#ifndef SUPERVISION_SERVERLINK_H
#define SUPERVISION_SERVERLINK_H

// The service's client link to each running server: it connects to the
// server (IP_address_1, then IP_address_2), logs in as the service and every
// 2 s sends a SERVICE_INFO packet carrying the run's GUID; the server's
// SERVICE_INFO answer becomes the server's status text.
//
// One scheduler thread serves the links of all servers (LinkScheduler.h);
// connects run on short registry threads tagged with their server. A link
// ends when the service stops, when the server got a new start time (a newer
// link took over) or when the server is no longer listed; WakeServerLinks
// says one of those may have happened. Whoever frees a descriptor calls
// ForgetServerLinks first, so that no link outlives it.

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "TrkRvx.h"

struct SSrvDescr;

namespace srvlink {
constexpr int kCycleMs = 2000;         // one pass of a link
constexpr int kOpenTimeoutMs = 5000;   // connect and log in
constexpr int kStatusFields = 8;       // fields of a SERVICE_INFO data text
extern const char *const kLogin;       // "TrkSys_Service"
extern const char *const kPassword;    // the link password, 14 characters
extern const char *const kServiceInfo; // "SERVICE_INFO"

// The most bytes of one field of a stored status text: eight of them keep
// the text within a few KiB, however large the linked server sent it.
constexpr int kStatusFieldMax = 512;

enum class InfoStored { Stored, Cut, OtherServer, NotListed, Malformed };
// Stores `data` as the status text of `own` (the server of the link it came
// by) when it has exactly eight "|"-separated fields and its first field is
// `own`'s GUID; a server speaks only for itself. Fields longer than
// kStatusFieldMax bytes are cut. A text naming another server, or cut, is
// logged once until the server sends a sound one again.
InfoStored StoreServiceInfo(SSrvDescr *own, const QByteArray &data);
// The close-reason line of CliSockClose without its prefix.
QString CloseReason(uint32_t code, bool abnormal, bool closedByPeer);
}  // namespace srvlink

// Body of the link scheduler thread; returns when no link is left.
void ServiceThreadSrvClient();
// Makes every link look at its end conditions: call it after a server left
// the list or got a new start time, or when the service stops.
void WakeServerLinks();
// Starts the link of `server` for its current start time; false when the
// scheduler thread could not be made.
bool StartServerLinkThread(SSrvDescr *server);
// Ends the links of `server` before its descriptor is freed: waits up to
// `timeoutMs` for a pass or a connect working on them (a connect in progress
// is given up) and logs the close of each. False when one was still busy at
// the bound: the descriptor must then be kept.
bool ForgetServerLinks(const SSrvDescr *server, int timeoutMs);
// Message and close handlers of the link's client session.
void CliMessage(RVXCli *session);
void CliSockClose(RVXCli *session, uint32_t code, int abnormal);

#endif
