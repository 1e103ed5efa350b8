#ifndef TRKCTL_FLEETDISCOVERY_H
#define TRKCTL_FLEETDISCOVERY_H

// Finds the services of a network: CONFIG_CONNECT_GET sent to broadcast
// addresses and to the addresses named or known, answers collected until a
// deadline or until everyone expected has answered.
//
// Every service of a network answers a broadcast at the same instant, so the
// reply socket gets a receive buffer sized for thousands of answers; addresses
// that are named or known from before and have not answered yet are asked
// again within the window (a datagram lost on the way costs one more ask,
// not the computer).

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace trkctl {

struct FleetMember {
    QString address;    // where the answer came from, or the address named
    QString computer;   // empty when it did not answer
    QString service;
    QString version;
    bool answered = false;
    bool named = false; // named by the caller: listed even when silent, and its silence is a gap
};

struct DiscoveryRequest {
    QStringList broadcasts;   // each asked once
    QStringList named;        // asked directly and listed, answered or not
    QStringList known;        // asked directly; listed only when they answer
    int windowMs = 3000;      // the longest the ask waits
    // The ask ends before its window once every named and known address has
    // answered and at least this many services did (0: no count expected);
    // with broadcasts asked, a moment later (a quarter of the window, at
    // most 250 ms), for the answers of computers not known yet. With nothing
    // named, known or expected the whole window is waited.
    int expected = 0;
    // Called on the asking thread for each new answer, as it arrives, so that
    // the caller can start its work on it before the window ends.
    std::function<void(const FleetMember &)> onAnswer;
};

struct DiscoveryOutcome {
    std::vector<FleetMember> members;   // in the order of their addresses
    int asked = 0;                      // datagrams sent
    int received = 0;                   // answers received, repeats included
    int receiveBufferBytes = 0;         // what the kernel granted the reply socket
    qint64 elapsedMs = 0;
    bool unsent = false;                // no datagram could go out (no route to any address asked)
};

// False with `error` when nothing could be sent or the reply port is taken.
bool DiscoverFleet(const DiscoveryRequest &request, DiscoveryOutcome *outcome, QString *error);

}  // namespace trkctl

#endif
