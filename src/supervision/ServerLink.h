#ifndef SUPERVISION_SERVERLINK_H
#define SUPERVISION_SERVERLINK_H

// The service's client link to each running server: one link thread per
// server connects to it (IP_address_1, then IP_address_2), logs in as the
// service and every 2 s sends a SERVICE_INFO packet carrying the run's GUID;
// the server's SERVICE_INFO answer becomes the server's status text.
//
// The link thread is a registry thread tagged with its server, so whoever
// frees the descriptor joins it first. It ends when the service stops, when
// the server got a new start time (a newer link thread took over) or when the
// server is no longer listed. Between its 2-second passes it sleeps until
// WakeServerLinks says one of those may have happened.

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "TrkRvx.h"

struct SSrvDescr;

namespace srvlink {
constexpr int kCycleMs = 2000;         // one pass of the link thread
constexpr int kOpenTimeoutMs = 5000;   // connect and log in
constexpr int kStatusFields = 8;       // fields of a SERVICE_INFO data text
extern const char *const kLogin;       // "TrkSys_Service"
extern const char *const kPassword;    // the link password, 14 characters
extern const char *const kServiceInfo; // "SERVICE_INFO"

// Stores `data` as the status text of the listed server whose GUID is its
// first field, when it has exactly eight "|"-separated fields. True when stored.
bool StoreServiceInfo(const QByteArray &data);
// The close-reason line of CliSockClose without its prefix.
QString CloseReason(uint32_t code, bool abnormal, bool closedByPeer);
}  // namespace srvlink

// Link thread body.
void ServiceThreadSrvClient(SSrvDescr *server);
// Wakes every link thread to look at its end conditions: call it after a
// server left the list or got a new start time, or when the service stops.
void WakeServerLinks();
// Starts the link thread of `server`; false when no thread could be made.
bool StartServerLinkThread(SSrvDescr *server);
// Message and close handlers of the link's client session.
void CliMessage(RVXCli *session);
void CliSockClose(RVXCli *session, uint32_t code, int abnormal);

#endif
