#ifndef TESTS_SERVICE_UDPTESTCLIENT_H
#define TESTS_SERVICE_UDPTESTCLIENT_H

// A configurator stand-in over trkctl's exchange: sends datagrams to the
// service's port 1352 on this computer and listens for replies on port 1454.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "UdpExchange.h"

namespace trktest {

class UdpTestClient {
public:
    UdpTestClient();
    bool ok() const { return m_open; }

    // Sends raw bytes to 127.0.0.1:1352 from a fresh source port.
    bool sendRaw(const QByteArray &bytes);
    // Sends a text request serialised as the service expects.
    bool sendText(const QString &text);
    // The next reply datagram within `timeoutMs`; empty on time-out.
    QByteArray receiveRaw(int timeoutMs);
    // The next text reply, parsed; a null string on time-out.
    QString receiveText(int timeoutMs);
    // Text replies until one whose MESSAGE_CONFIG type is final (not 0), or
    // a reply that is not a message; all of them in order.
    QStringList receiveUntilFinal(int timeoutMs);
    // Drops everything already queued.
    void drain();

private:
    trkctl::UdpExchange m_exchange;   // the same exchange trkctl uses
    bool m_open = false;
};

// Fields of a reply text split at "~|~".
QStringList replyFields(const QString &reply);

}  // namespace trktest

#endif
