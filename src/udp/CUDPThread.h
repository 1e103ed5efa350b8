#ifndef UDP_CUDPTHREAD_H
#define UDP_CUDPTHREAD_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>

#include "udp/CfgMessageType.h"

class QUdpSocket;

// Running handler threads of each configuration command. Raised by the
// dispatcher on the main thread just before it starts a handler, lowered by
// the handler on every exit path.
extern std::atomic<int64_t> i_ThreadPassChangeConfigCounter;
extern std::atomic<int64_t> i_ThreadGetConfigCounter;
extern std::atomic<int64_t> i_ThreadDelConfigCounter;
extern std::atomic<int64_t> i_ThreadNewConfigCounter;

// The UDP endpoint of the configuration channel. It lives on the main thread:
// datagrams are read and dispatched in the event loop; long commands run on
// threads of their own and answer through the thread-safe send functions.
class CUDPThread : public QObject {
    Q_OBJECT
public:
    explicit CUDPThread(QObject *parent = nullptr);
    ~CUDPThread() override;

    // Binds port 1352 on every address and starts reading.
    void init();

    void ProcessNetData(const QString &text, const QHostAddress &sender, const quint16 &senderPort);
    void ProcessNetDataBin(const QByteArray &datagram, const QHostAddress &sender);

    // Replies to `address` on port 1454; callable from any thread.
    static void UDPSockSendConfigure(const QString &text, const QHostAddress &address);
    static void UDPSockSendConfigureBin(const QByteArray &bytes, const QHostAddress &address);

    const QList<QHostAddress> &broadcastList() const { return m_BroadcastList; }

    // Serialise control commands of one kind.
    static QMutex m_START_SRV_Mutex;
    static QMutex m_STOP_SRV_Mutex;
    static QMutex m_START_SRVPROG_Mutex;
    static QMutex m_STOP_SRVPROG_Mutex;

public slots:
    void ReadBroadcastDatagram();
    void InitializeAddressesList();

private:
    QList<QHostAddress> m_BroadcastList;   // main thread only
    QUdpSocket *m_pReceiveSocket;          // child of this object
};

// Sends one MESSAGE_CONFIG reply. False (nothing sent) while there is no endpoint.
bool SendConfigMessage(const QHostAddress &address, const QString &text, const ECfgMessageType &type);

// The two requests answered directly in the event loop.
void SrvCONFIG_CONNECT_COMMAND(const QHostAddress &sender);
void SrvCONFIG_STATUS_COMMAND(const QHostAddress &sender);

#endif
