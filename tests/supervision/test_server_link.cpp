// The service's link to its servers: connection and login to demo servers,
// the SERVICE_INFO exchange, the end of a link thread, and the texts of the
// close handler.

#include <gtest/gtest.h>

#include <QUuid>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ServerFixture.h"
#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/Guid.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/LinkScheduler.h"
#include "supervision/ServerLink.h"
#include "supervision/ServerShutdown.h"
#include "supervision/ThreadRegistry.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

QString statusOf(SSrvDescr *s)
{
    ReadLocker lock(s->lock);
    return s->statusText;
}

bool waitStatus(SSrvDescr *s, int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (statusOf(s).isEmpty()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Demo servers that listen on their ServerPort. Ports are spread by process
// so that parallel test processes do not meet.
class ServerLinks : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        if (RVSockIsActive() == RVX_ERR_INACTIVE) {
            ASSERT_EQ(RVSockInit(4), 0);
        }
        ASSERT_EQ(RVXInit(), 0);
        SetServiceGUID(GuidStr32Create());
    }
    int portFor(int id) const { return 30000 + (getpid() % 3000) * 10 + id; }
    SSrvDescr *addListening(int id)
    {
        SSrvDescr *s = addServer(id, {{"ServerPort", QString::number(portFor(id))}});
        s->ServerPort = portFor(id);
        return s;
    }
    // The log from the first line containing `from` on.
    QString logFrom(const QString &from) const
    {
        const QString log = QString::fromUtf8(trktest::readFile(logPath()));
        const int at = log.indexOf(from);
        return at < 0 ? QString() : log.mid(at);
    }
};

TEST_F(ServerLinks, TwoServersGetTheirStatusTextsFilled)
{
    SSrvDescr *a = addListening(1);
    SSrvDescr *b = addListening(2);
    ASSERT_EQ(_startServer(a), 1);
    ASSERT_EQ(_startServer(b), 1);
    ASSERT_TRUE(waitStatus(a, 6000)) << trktest::readFile(logPath()).toStdString();
    ASSERT_TRUE(waitStatus(b, 6000));
    for (SSrvDescr *s : {a, b}) {
        const QStringList fields = statusOf(s).split('|');
        ASSERT_EQ(fields.size(), 8) << statusOf(s).toStdString();
        EXPECT_EQ(fields[0], QString(s->GUID));
        EXPECT_EQ(logCount(QString("Подключились к серверу, адрес (IP1): localhost Порт: %1").arg(s->ServerPort)), 1);
        EXPECT_EQ(logCount("Открыт поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(s)), 1);
    }
    EXPECT_EQ(demoCount(1, "service logged in"), 1);

    // A stop keeps the link until its end and then closes it: the status goes.
    _stopServer(a);
    EXPECT_EQ(a->clientLink.load(), nullptr);
    EXPECT_TRUE(statusOf(a).isEmpty());
    EXPECT_FALSE(statusOf(b).isEmpty());
}

TEST_F(ServerLinks, ServerWithoutAddressesIsNeverConnectedAndLogsNothingMore)
{
    SSrvDescr *s = addListening(3);
    s->IP_address_1[0] = 0;
    s->IP_address_2[0] = 0;
    ASSERT_EQ(_startServer(s), 1);
    const QString opened = "Открыт поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(s);
    ASSERT_TRUE(waitLog(opened, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const QStringList after = logFrom(opened).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(after.size(), 1) << logFrom(opened).toStdString();
    EXPECT_EQ(s->clientLink.load(), nullptr);
    EXPECT_EQ(demoCount(3, "service logged in"), 0);
}

TEST_F(ServerLinks, SecondAddressIsTriedWhenTheFirstFails)
{
    SSrvDescr *s = addListening(4);
    // Both addresses share the port, so the first one fails by its name.
    CopyToField(s->IP_address_1, QByteArray("trk-no-such-host.invalid"));
    CopyToField(s->IP_address_2, QByteArray("127.0.0.1"));
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitStatus(s, 8000)) << trktest::readFile(logPath()).toStdString();
    EXPECT_EQ(logCount(QString("Подключились к серверу, адрес (IP2): 127.0.0.1 Порт: %1").arg(s->ServerPort)), 1);
}

TEST_F(ServerLinks, RestartedServerEndsTheOldLinkThreadWithinTwoSeconds)
{
    SSrvDescr *s = addListening(5);
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitStatus(s, 6000));
    const double firstStart = s->startTime.load();
    ASSERT_EQ(kill(demoPids(5).at(0), SIGKILL), 0);
    // The monitor thread restarts the server (half a second) with a new start time.
    ASSERT_TRUE(waitLog("Аварийное завершение работы сервера: ", 3000));
    const auto restarted = Clock::now();
    ASSERT_TRUE(waitLog("Причина: Отличаются времена запуска:", 3000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - restarted).count(), 2.5);
    EXPECT_NE(s->startTime.load(), firstStart);
    // The new link thread connects to the new child.
    EXPECT_EQ(logCount("Открыт поток связи"), 2);
    EXPECT_TRUE(waitStatus(s, 6000));
    EXPECT_TRUE(waitDemoCount(5, "service logged in", 2, 6000));
}

TEST_F(ServerLinks, ServiceStopEndsTheLinkThread)
{
    SSrvDescr *s = addListening(6);
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitStatus(s, 6000));
    // The service announces its stop with the flag and a wake of the links.
    g_aIsStoping = true;
    WakeServerLinks();
    EXPECT_TRUE(waitLog("Причина: Остановка службы.", 500));
    g_aIsStoping = false;
}

TEST_F(ServerLinks, DemoServerTakesOnlyTheServiceLoginAndNotesDisconnects)
{
    SSrvDescr *s = addListening(7);
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitDemoCount(7, "listening", 1, 3000));

    RVXCli *cli = nullptr;
    ASSERT_EQ(RVXCliCreate(&cli), 0);
    EXPECT_EQ(RVXCliOpen(cli, "localhost", s->ServerPort, "operator", srvlink::kPassword, 0, 5000), RVX_ERR_LOGIN);
    EXPECT_EQ(RVXCliOpen(cli, "localhost", s->ServerPort, srvlink::kLogin, "wrong-password", 0, 5000),
              RVX_ERR_LOGIN);
    ASSERT_EQ(RVXCliOpen(cli, "localhost", s->ServerPort, srvlink::kLogin, srvlink::kPassword, 0, 5000), 0);
    RVRRec *rec = nullptr;
    ASSERT_EQ(RVXCliRequest(cli, "_PACKET", &rec, 0), 0);
    RVRSetAsText(0, rec, 15, "DISCONNECT_USER");
    RVRSetAsText(1, rec, 4, "ivan");
    ASSERT_EQ(RVXCliPost(cli, rec), 0);
    EXPECT_TRUE(waitDemoCount(7, "disconnect user ivan", 1, 3000));
    RVXCliFree(cli);
}

// A TCP port on loopback that takes connections and never says a word: a
// link's login there waits until its time limit.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~SilentListener()
    {
        for (int fd : m_accepted)
            close(fd);
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_port; }
    // Takes the next connection, held open unread; false when none came in time.
    bool accept(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        m_accepted.push_back(fd);
        return true;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

int threadsOfThisProcess()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

bool waitNoLinkThreads(int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LinkScheduler::instance().count(nullptr) != 0 ||
           ThreadRegistry::instance().count(&LinkScheduler::instance()) != 0) {
        if (Clock::now() >= until)
            return false;
        ThreadRegistry::instance().join(&LinkScheduler::instance(), 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A link whose login hangs holds only its own connect thread: the other
// links keep their 2-second passes, which the demo server's answers show
// (its status text carries its uptime in seconds).
TEST_F(ServerLinks, HangingConnectDoesNotHoldUpTheOtherLinks)
{
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    SSrvDescr *running = addListening(11);
    ASSERT_EQ(_startServer(running), 1);
    ASSERT_TRUE(waitStatus(running, 6000)) << trktest::readFile(logPath()).toStdString();

    SSrvDescr *hanging = addServer(12);
    hanging->ServerPort = silent.port();
    hanging->startTime = 1.0;
    ASSERT_TRUE(StartServerLinkThread(hanging));
    // Its connect has reached the silent port; its login waits 5 s for each
    // of its two addresses.
    ASSERT_TRUE(silent.accept(6000));
    int changes = 0;
    QString last = statusOf(running);
    const auto until = Clock::now() + std::chrono::milliseconds(7000);
    while (Clock::now() < until) {
        const QString now = statusOf(running);
        if (now != last && !now.isEmpty()) {
            ++changes;
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Three passes are expected in 7 s; the bound allows a loaded machine.
    EXPECT_GE(changes, 2) << trktest::readFile(logPath()).toStdString();
    EXPECT_EQ(hanging->clientLink.load(), nullptr);
    EXPECT_EQ(logCount(QString("Порт: %1").arg(silent.port())), 0);
}

// Removing a server while its link is in a connect: the connect is given up
// (no second address), the removal returns in its bound, the close is logged
// once and nothing touches the freed descriptor afterwards.
TEST_F(ServerLinks, ServerRemovedWhileItsLinkConnectsIsForgottenCleanly)
{
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    SSrvDescr *s = addServer(13);
    s->ServerPort = silent.port();
    s->startTime = 1.0;
    const QString name = ServerDisplayName(s);
    ASSERT_TRUE(StartServerLinkThread(s));
    ASSERT_TRUE(silent.accept(6000));

    TakeListed(g_SrvList, [&](const SSrvDescr *listed) { return listed == s; });
    WakeServerLinks();
    ASSERT_TRUE(JoinServerThreads(s, 10000));
    EXPECT_EQ(LinkScheduler::instance().count(s), 0);
    EXPECT_EQ(ThreadRegistry::instance().count(s), 0);
    EXPECT_EQ(s->clientLink.load(), nullptr);
    delete s;

    EXPECT_FALSE(silent.accept(500)) << "the second address was tried after the removal";
    EXPECT_TRUE(waitNoLinkThreads(5000));
    const QString closed = "Закрылся поток связи \"Служба <--> Сервер\", для сервера: " + name;
    EXPECT_EQ(logCount(closed + " Причина: Сервер исключён из конфигурации."), 1);
    EXPECT_EQ(logCount(closed), 1);
    EXPECT_EQ(logCount("Подключились к серверу"), 0);
}

// A link ended by the service's stop is not closed a second time when its
// server is freed afterwards; a link started while the service stops is
// announced and closed at once.
TEST_F(ServerLinks, EachLinkEndIsLoggedOnce)
{
    SSrvDescr *s = addListening(14);
    ASSERT_EQ(_startServer(s), 1);
    ASSERT_TRUE(waitStatus(s, 6000));
    const QString closed = "Закрылся поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(s);
    g_aIsStoping = true;
    WakeServerLinks();
    ASSERT_TRUE(waitLog(closed + " Причина: Остановка службы.", 5000));

    SSrvDescr *late = addServer(15);
    late->startTime = 2.0;
    ASSERT_TRUE(StartServerLinkThread(late));
    const QString lateClosed =
        "Закрылся поток связи \"Служба <--> Сервер\", для сервера: " + ServerDisplayName(late);
    EXPECT_EQ(logCount(lateClosed + " Причина: Остановка службы."), 1);
    EXPECT_EQ(LinkScheduler::instance().count(late), 0);

    StopAllServers();
    g_aIsStoping = false;
    EXPECT_TRUE(waitNoLinkThreads(5000));
    EXPECT_EQ(logCount(closed), 1);
    EXPECT_EQ(logCount(lateClosed), 1);
    EXPECT_EQ(logCount("Открыт поток связи"), 2);
}

// However many servers are linked, the links cost one thread: connects come
// and go, the scheduler stays alone.
TEST_F(ServerLinks, ManyLinksShareOneThread)
{
    constexpr int kLinks = 12;
    SSrvDescr *target = addListening(16);
    ASSERT_EQ(_startServer(target), 1);
    ASSERT_TRUE(waitStatus(target, 6000));
    const int before = threadsOfThisProcess();
    for (int i = 0; i < kLinks; ++i) {
        SSrvDescr *s = addServer(20 + i);
        s->ServerPort = target->ServerPort;
        s->startTime = 3.0;
        ASSERT_TRUE(StartServerLinkThread(s));
    }
    const QString connected = QString("Подключились к серверу, адрес (IP1): localhost Порт: %1").arg(target->ServerPort);
    const auto until = Clock::now() + std::chrono::milliseconds(15000);
    while (logCount(connected) < kLinks + 1 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(logCount(connected), kLinks + 1);
    // The connect threads end once connected.
    const auto quiet = Clock::now() + std::chrono::milliseconds(10000);
    for (;;) {
        int connects = 0;
        for (SSrvDescr *s : g_SrvList)
            connects += ThreadRegistry::instance().count(s);
        ThreadRegistry::instance().join(nullptr, 0);
        if (connects <= 1 || Clock::now() >= quiet)   // the monitor thread of `target`
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(threadsOfThisProcess() - before, 1) << "threads before: " << before;
    EXPECT_EQ(LinkScheduler::instance().count(nullptr), kLinks + 1);
}

// --- the texts ---

enum class Names { Own, OwnUpper, Other };

struct InfoCase {
    const char *name;
    int fields;          // fields of the data text
    Names names;         // the server the GUID field names
    int pad;             // bytes added to the second field
    srvlink::InfoStored result;
};

class ServiceInfoText : public ServerLinks, public ::testing::WithParamInterface<InfoCase> {};

// A link speaks only for its own server, with eight fields, and what it
// stores is bounded whatever it sent.
TEST_P(ServiceInfoText, OnlyEightFieldsAboutItsOwnServerAreStoredBounded)
{
    SSrvDescr *s = addServer(8);
    SSrvDescr *other = addServer(9);
    for (SSrvDescr *d : {s, other}) {
        WriteLocker lock(d->lock);
        d->statusText = "before";
    }
    QString guid = QString(GetParam().names == Names::Other ? other->GUID : s->GUID);
    if (GetParam().names == Names::OwnUpper)
        guid = guid.toUpper();
    QStringList fields{guid};
    while (fields.size() < GetParam().fields)
        fields << (fields.size() == 3 ? QString() : QString("f%1").arg(fields.size()));
    fields[1] += QString(GetParam().pad, QChar(0x0436));   // two bytes each in UTF-8
    const QByteArray data = fields.join('|').toLocal8Bit();
    const int linesBefore = logCount("прислал состояние другого сервера") + logCount("урезан");
    EXPECT_EQ(srvlink::StoreServiceInfo(s, data), GetParam().result);
    EXPECT_EQ(statusOf(other), QString("before"));
    const QString stored = statusOf(s);
    switch (GetParam().result) {
    case srvlink::InfoStored::Stored:
        EXPECT_EQ(stored, QString::fromLocal8Bit(data));
        break;
    case srvlink::InfoStored::Cut:
        EXPECT_LE(stored.toUtf8().size(), srvlink::kStatusFields * srvlink::kStatusFieldMax + 7);
        EXPECT_EQ(stored.split('|').size(), srvlink::kStatusFields);
        EXPECT_EQ(stored.split('|').value(0), QString(s->GUID));
        EXPECT_FALSE(stored.contains(QChar::ReplacementCharacter));
        break;
    default:
        EXPECT_EQ(stored, QString("before"));
    }
    const bool complains =
        GetParam().result == srvlink::InfoStored::Cut || GetParam().result == srvlink::InfoStored::OtherServer;
    EXPECT_EQ(logCount("прислал состояние другого сервера") + logCount("урезан") - linesBefore, complains ? 1 : 0);
    // The same again is not said again.
    srvlink::StoreServiceInfo(s, data);
    EXPECT_EQ(logCount("прислал состояние другого сервера") + logCount("урезан") - linesBefore, complains ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceInfoText,
    ::testing::Values(InfoCase{"Eight", 8, Names::Own, 0, srvlink::InfoStored::Stored},
                      InfoCase{"Seven", 7, Names::Own, 0, srvlink::InfoStored::Malformed},
                      InfoCase{"Nine", 9, Names::Own, 0, srvlink::InfoStored::Malformed},
                      InfoCase{"GuidInOtherCase", 8, Names::OwnUpper, 0, srvlink::InfoStored::OtherServer},
                      InfoCase{"AnotherListedServer", 8, Names::Other, 0, srvlink::InfoStored::OtherServer},
                      InfoCase{"LongFieldIsCut", 8, Names::Own, 1 << 20, srvlink::InfoStored::Cut},
                      InfoCase{"LongFieldOfAnotherServer", 8, Names::Other, 1 << 20,
                               srvlink::InfoStored::OtherServer}),
    [](const ::testing::TestParamInfo<InfoCase> &i) { return std::string(i.param.name); });

TEST(ServerLinkTexts, CloseReasonCarriesTheCodeInABlankFilledField)
{
    EXPECT_EQ(srvlink::CloseReason(0x1a, true, false), "(0x              1a) закрыта аварийно");
    EXPECT_EQ(srvlink::CloseReason(0xdeadbeef, false, true), "(0x        deadbeef) закрыта сервером");
    EXPECT_EQ(srvlink::CloseReason(0, false, false), "(0x               0) закрыта пользователем");
    // An abnormal end wins over the peer's mark.
    EXPECT_EQ(srvlink::CloseReason(7, true, true), "(0x               7) закрыта аварийно");
}

}  // namespace
