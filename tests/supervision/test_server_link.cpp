// The service's link to its servers: connection and login to demo servers,
// the SERVICE_INFO exchange, the end of a link thread, and the texts of the
// close handler.

#include <gtest/gtest.h>

#include <QUuid>
#include <chrono>
#include <csignal>
#include <thread>

#include "ServerFixture.h"
#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/Guid.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerLink.h"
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

// --- the texts ---

struct InfoCase {
    const char *name;
    int fields;          // fields of the data text
    bool guidUpper;      // the GUID field in upper case
    bool stored;
};

class ServiceInfoText : public ServerLinks, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ServiceInfoText, OnlyEightFieldsOfAListedServerAreStored)
{
    SSrvDescr *s = addServer(8);
    {
        WriteLocker lock(s->lock);
        s->statusText = "before";
    }
    QString guid = QString(s->GUID);
    if (GetParam().guidUpper)
        guid = guid.toUpper();
    QStringList fields{guid};
    while (fields.size() < GetParam().fields)
        fields << (fields.size() == 3 ? QString() : QString("f%1").arg(fields.size()));
    const QByteArray data = fields.join('|').toLocal8Bit();
    EXPECT_EQ(srvlink::StoreServiceInfo(data), GetParam().stored);
    EXPECT_EQ(statusOf(s), GetParam().stored ? QString::fromLocal8Bit(data) : QString("before"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceInfoText,
                         ::testing::Values(InfoCase{"Eight", 8, false, true}, InfoCase{"Seven", 7, false, false},
                                           InfoCase{"Nine", 9, false, false},
                                           InfoCase{"GuidInOtherCase", 8, true, false}),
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
