#ifndef UDP_NODEDATA_H
#define UDP_NODEDATA_H

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>

// A request handed to a command thread, which owns and deletes it.
struct SNodeData {
    QStringList args;        // the request's fields (tag, command, arguments)
    quint32 peer = 0;        // Monitor session handle; 0 for UDP requests
    QHostAddress address;    // UDP sender (replies go there); null for sessions
    quint16 reserved = 0;
    quint64 controlId = 0;   // the command's entry among the control outcomes; 0 = none
};

// A binary NEW_CONFIG request: the whole datagram and its sender.
struct SNodeDataBin {
    QByteArray datagram;
    QHostAddress address;
};

#endif
