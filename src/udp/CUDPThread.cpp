#include "udp/CUDPThread.h"

#include <QDateTime>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "udp/ConfigCommands.h"
#include "udp/NodeData.h"
#include "udp/UdpProtocol.h"
#include "udp/UdpReplySender.h"

std::atomic<int64_t> i_ThreadPassChangeConfigCounter{0};
std::atomic<int64_t> i_ThreadGetConfigCounter{0};
std::atomic<int64_t> i_ThreadDelConfigCounter{0};
std::atomic<int64_t> i_ThreadNewConfigCounter{0};

QMutex CUDPThread::m_START_SRV_Mutex;
QMutex CUDPThread::m_STOP_SRV_Mutex;
QMutex CUDPThread::m_START_SRVPROG_Mutex;
QMutex CUDPThread::m_STOP_SRVPROG_Mutex;

namespace {

// A threaded command: its counter, the most handlers that may run together,
// the handler and the text of a refusal.
struct ThreadedCommand {
    const char *name;
    std::atomic<int64_t> *counter;
    const char *counterName;
    int64_t maxRunning;
    void (*handler)(SNodeData *);
    const char *busyText;
};

const ThreadedCommand kThreadedCommands[] = {
    {"PASSWORD_CHANGE", &i_ThreadPassChangeConfigCounter, "i_ThreadPassChangeConfigCounter", 1,
     SrvCONFIG_PASSWORD_CHANGE_T_COMMAND, "Служба не может изменить пароль. Повторите попытку позже."},
    {"GET_CONFIG", &i_ThreadGetConfigCounter, "i_ThreadGetConfigCounter", 5,
     SrvCONFIG_GET_CONFIG_T_COMMAND, "Служба не может принять конфигурацию. Повторите попытку позже."},
    {"DELETE_CONFIG", &i_ThreadDelConfigCounter, "i_ThreadDelConfigCounter", 1,
     SrvCONFIG_DEL_CONFIG_T_COMMAND, "Служба не может удалить конфигурацию. Повторите попытку позже."},
};

// How long a new configuration waits for the previous handler to end.
constexpr int kBusyGraceMs = 500;
constexpr int kBusyPollMs = 10;

// Starts `handler(record)` on a detached thread that owns the record. When no
// thread can be started, the record is freed and the counter restored.
template <typename Record>
void startHandler(std::atomic<int64_t> &counter, void (*handler)(Record *), Record *record)
{
    counter.fetch_add(1);
    try {
        // The handler's lines count against the sender, as the dispatcher's do.
        std::thread([handler, record, origin = CurrentLogOrigin()]() {
            const LogOriginScope from(origin);
            handler(record);
        }).detach();
    } catch (const std::system_error &e) {
        delete record;
        counter.fetch_sub(1);
        CLogDebug() << "ERROR: не удалось запустить поток обработки:" << e.what();
    }
}

}  // namespace

CUDPThread::CUDPThread(QObject *parent)
    : QObject(parent), m_pReceiveSocket(new QUdpSocket(this))
{
    InitializeAddressesList();
}

CUDPThread::~CUDPThread() = default;

void CUDPThread::init()
{
    m_pReceiveSocket->bind(QHostAddress::Any, udp::kListenPort,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    connect(m_pReceiveSocket, &QUdpSocket::readyRead, this, &CUDPThread::ReadBroadcastDatagram);
    // The reply socket is opened now, while descriptors are surely free,
    // not on the first reply.
    UdpReplySender::instance();
}

void CUDPThread::InitializeAddressesList()
{
    m_BroadcastList.clear();
    CLogDebug() << "All broadcast address:";
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.broadcast().isNull())
                continue;
            if (entry.ip() == QHostAddress(QHostAddress::LocalHost))
                continue;
            m_BroadcastList.append(entry.broadcast());
            CLogDebug() << " " << entry.broadcast().toString();
        }
    }
}

void CUDPThread::ReadBroadcastDatagram()
{
    try {
        while (m_pReceiveSocket->hasPendingDatagrams()) {
            const qint64 size = m_pReceiveSocket->pendingDatagramSize();
            QByteArray datagram(static_cast<int>(size < 0 ? 0 : size), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            m_pReceiveSocket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            const LogOriginScope origin("UDP " + sender.toString().toStdString());

            const QString text = udp::ParseText(datagram);
            if (!text.startsWith(QLatin1String(udp::kTag)) && !datagram.isEmpty()) {
                // The rest waits for the next readyRead().
                ProcessNetDataBin(datagram, sender);
                return;
            }
            if (text.isEmpty())
                return;
            ProcessNetData(text, sender, senderPort);
        }
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::ReadBroadcastDatagram().";
    }
}

void CUDPThread::ProcessNetData(const QString &text, const QHostAddress &sender, const quint16 &senderPort)
{
    (void)senderPort;
    const QStringList fields = text.split('|');
    if (fields.size() < 2) {
        CLogDebug() << "ERROR: ошибка формата UDP пакета.";
        return;
    }
    const QString &command = fields[1];
    if (command == QLatin1String("CONFIG_CONNECT_GET")) {
        SrvCONFIG_CONNECT_COMMAND(sender);
        return;
    }
    if (command == QLatin1String("GET_CONFIG_STATUS")) {
        SrvCONFIG_STATUS_COMMAND(sender);
        return;
    }
    for (const ThreadedCommand &c : kThreadedCommands) {
        if (command != QLatin1String(c.name))
            continue;
        const int64_t running = c.counter->load();
        if (running > c.maxRunning - 1) {
            CLogDebug() << (std::string("ERROR: ") + c.name + " " + c.counterName + " =").c_str()
                        << static_cast<long>(running);
            SendConfigMessage(sender, QString::fromUtf8(c.busyText), CFG_MSG_REFUSED);
            return;
        }
        SNodeData *record = nullptr;
        try {
            record = new SNodeData;
            record->args = fields;
            record->peer = 0;
            record->reserved = 0;
            record->address = sender;
        } catch (const std::bad_alloc &e) {
            delete record;
            CLogDebug() << "ERROR: ошибка выделения памяти:" << e.what();
            return;
        }
        startHandler(*c.counter, c.handler, record);
        return;
    }
}

void CUDPThread::ProcessNetDataBin(const QByteArray &datagram, const QHostAddress &sender)
{
    if (!datagram.contains(udp::kNewConfigMark))
        return;
    // A handler sends its final reply just before it counts itself out; a
    // configurator that answers that reply at once must not be told the
    // service is busy. A handler still working after the grace is.
    int64_t running = i_ThreadNewConfigCounter.load();
    for (int waited = 0; running > 0 && waited < kBusyGraceMs; waited += kBusyPollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPollMs));
        running = i_ThreadNewConfigCounter.load();
    }
    if (running > 0) {
        CLogDebug() << "ERROR: NEW_CONFIG i_ThreadNewConfigCounter =" << static_cast<long>(running);
        SendConfigMessage(sender, QString::fromUtf8("Служба не может принять конфигурацию. Повторите попытку позже."),
                          CFG_MSG_REFUSED);
        return;
    }
    SNodeDataBin *record = nullptr;
    try {
        record = new SNodeDataBin;
        record->datagram = datagram;
        record->address = sender;
    } catch (const std::bad_alloc &e) {
        delete record;
        CLogDebug() << "ERROR: ошибка выделения памяти:" << e.what();
        return;
    }
    startHandler(i_ThreadNewConfigCounter, SrvCONFIG_NEW_CONFIG_T_COMMAND, record);
}

void CUDPThread::UDPSockSendConfigure(const QString &text, const QHostAddress &address)
{
    if (address.isNull())
        return;
    try {
        const QByteArray data = udp::SerializeText(text);
        if (!UdpReplySender::instance().send(data, address, udp::kReplyPort))
            CLogDebug() << "ERROR: UDPSockSendConfigure()/writeDatagram() [IP Port]:" << address.toString()
                        << static_cast<int>(udp::kReplyPort) << "Размер =" << static_cast<int>(data.size());
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::UDPSockSendConfigure().";
    }
}

void CUDPThread::UDPSockSendConfigureBin(const QByteArray &bytes, const QHostAddress &address)
{
    if (address.isNull())
        return;
    try {
        const QByteArray data = udp::SerializeBytes(bytes);
        if (!UdpReplySender::instance().send(data, address, udp::kReplyPort))
            CLogDebug() << "ERROR: UDPSockSendConfigure()/writeDatagram() [IP Port]:" << address.toString()
                        << static_cast<int>(udp::kReplyPort) << "Размер =" << static_cast<int>(data.size());
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: CUDPThread::UDPSockSendConfigureBin().";
    }
}

bool SendConfigMessage(const QHostAddress &address, const QString &text, const ECfgMessageType &type)
{
    if (!pUdpThread.load())
        return false;
    CUDPThread::UDPSockSendConfigure(
        QString::fromLatin1(udp::kMessageReply).arg(ServiceGUID(), text, QString::number(static_cast<int>(type))),
        address);
    return true;
}

void SrvCONFIG_CONNECT_COMMAND(const QHostAddress &sender)
{
    if (!pUdpThread.load() || g_aIsStoping.load())
        return;
    QString repository = GetConfigStorePath();
    if (!QFileInfo::exists(repository))
        repository.clear();
    CUDPThread::UDPSockSendConfigure(QString::fromLatin1(udp::kConnectReply)
                                         .arg(g_sCompName, ServiceGUID(), QStringLiteral("0"), repository,
                                              g_FileVersion),
                                     sender);
}

void SrvCONFIG_STATUS_COMMAND(const QHostAddress &sender)
{
    const QString now = QDateTime::currentDateTime().toString("yyyy.MM.dd hh:mm:ss");
    QString text = QString::fromLatin1(udp::kStatusReply).arg(ServiceGUID(), now);
    for (const QString &name : ConfigList())
        text += name + "\r\n";
    CUDPThread::UDPSockSendConfigure(text, sender);
}
