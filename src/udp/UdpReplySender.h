#ifndef UDP_UDPREPLYSENDER_H
#define UDP_UDPREPLYSENDER_H

#include <QByteArray>
#include <QHostAddress>
#include <mutex>

// The socket replies go out through. Handler threads send from anywhere, also
// while the endpoint object is being destroyed, so this is a plain socket that
// lives for the whole process, with one lock held for each send.
//
// The endpoint opens it at start (instance()). A socket that could not be
// opened (descriptors exhausted) or that fails a send is opened again on the
// next send, so the channel recovers once descriptors are free again.
class UdpReplySender {
public:
    static UdpReplySender &instance();

    // Sends one datagram; false when the address is null or the send failed.
    bool send(const QByteArray &datagram, const QHostAddress &address, quint16 port);

private:
    UdpReplySender();
    // Both under m_SendMutex.
    int &socketFor(bool v4);
    bool reopen(bool v4);
    ssize_t sendOnce(bool v4, const QByteArray &datagram, const QHostAddress &address, quint32 ip4, quint16 port);

    std::mutex m_SendMutex;   // the send lock: held for the whole of every send
    int m_fd4 = -1;           // guarded by m_SendMutex
    int m_fd6 = -1;           // guarded by m_SendMutex
};

#endif
