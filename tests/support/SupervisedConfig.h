#ifndef TESTS_SUPPORT_SUPERVISEDCONFIG_H
#define TESTS_SUPPORT_SUPERVISEDCONFIG_H

// A configuration of demo servers and demo programs for one computer, stored
// in a service directory as the repository holds it: the packed settings
// file and the index SrvCfg.ini that lists it.

#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

namespace trktest {

struct SupervisedSet {
    // In:
    QString dir;                 // the service directory, without trailing "/"
    QString computer;            // the node's computer name
    QString demoBinary;          // trk-demo-server
    QString file = "plant.cfg";  // packed settings file in `dir`
    std::vector<int> serverPorts;   // one autostarted server per port, Ids 1, 2, ...
    QStringList serverNames;        // their Name keys, in the same order; none where missing
    QStringList serverGuidsIn;      // their GUIDs, same order; random where missing or empty
    int programs = 0;            // autostarted programs, Ids 11, 12, ...
    // Param_1/Param_2 of the configuration (complex) and of the group; left
    // out when empty.
    QByteArray complexParam1, complexParam2, groupParam1, groupParam2;
    // Further "Key=value" lines of a server's (or a program's demo) section,
    // by its Id (Demo* keys that its next start reads).
    QMap<int, QByteArray> serverExtra;
    // Out:
    QString configGuid;
    QStringList serverGuids;
    QStringList programEvents;   // their stop-event names
    QStringList programGuids;
    QByteArray groupGuid, nodeGuid;

    // The demo log of the server or program with Id `id`.
    QString demoLog(int id) const;
    // The settings text.
    QByteArray settings();
    // Writes the packed file and the index listing it. False on failure.
    bool writeRepository();
    // Writes the packed file again (same GUIDs), e.g. after serverExtra
    // changed: the next start of a demo server reads it; the service does not.
    bool rewritePacked();
    // Writes the settings unpacked as `file` and returns its path (empty on failure).
    QString writePlain();
};

}  // namespace trktest

#endif
