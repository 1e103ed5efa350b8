#ifndef SUPERVISION_LINKPASS_H
#define SUPERVISION_LINKPASS_H

// The steps of one pass of a server's link, as the link scheduler
// (LinkScheduler.h) runs them: the end conditions, the log lines that open
// and close a link, dropping a closed session, the connect and the
// SERVICE_INFO post. None of them takes the scheduler's lock; the scheduler
// calls them without holding it.

#include <QByteArray>
#include <vector>

#include "TrkRvx.h"

struct SSrvDescr;

namespace srvlink {

enum class LinkEnd { None, Stopping, Restarted, Removed };

// One link to check: its server and the start time it was opened for.
struct LinkCheck {
    const SSrvDescr *server;
    double mark;
    LinkEnd end = LinkEnd::None;
};
// Fills in why each link ends (service stopping, new start time, server no
// longer listed), in one look at the server list.
void CheckLinkEnds(std::vector<LinkCheck> &links);
LinkEnd LinkEndOf(const SSrvDescr *s, double mark);

void LogLinkOpened(const SSrvDescr *s);
void LogLinkClosed(const SSrvDescr *s, double mark, LinkEnd why);

// True when the server has an address to connect to.
bool HasAddress(const SSrvDescr *s);
// True when the server holds a session (open or not).
bool HasLink(const SSrvDescr *s);
// Frees a session that is no longer open (closed by the server or the network).
void DropClosedLink(SSrvDescr *s);
// The data field of SERVICE_INFO: the run's GUID in the local encoding.
QByteArray ServiceInfoData();
// Posts the SERVICE_INFO packet with `guid` on an open session; never waits
// for the peer.
void PostServiceInfo(SSrvDescr *s, const QByteArray &guid);

// Lets the scheduler give up a connect in progress: the session being
// opened is known to it, so it can close it from another thread.
class ConnectWatch {
public:
    virtual ~ConnectWatch() = default;
    // Makes `session` known; false when the connect is already given up.
    virtual bool attach(RVXCli *session) = 0;
    // Forgets the session again before it is committed or freed.
    virtual void detach() = 0;
    virtual bool givenUp() = 0;
};

// Connects (IP_address_1, then IP_address_2, each bounded by the open time
// limit) and logs in as the service. The session becomes the server's link
// only while the link is still wanted (service running, same start time,
// server listed); then the connect is logged and the first SERVICE_INFO
// posted. True when the server got the session.
bool ConnectLink(SSrvDescr *s, double mark, ConnectWatch &watch);

}  // namespace srvlink

#endif
