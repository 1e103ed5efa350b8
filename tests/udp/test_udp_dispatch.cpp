// The dispatcher's limits on concurrent configuration commands, and the
// datagram formats.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QTemporaryDir>

#include "UdpTestClient.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"
#include "udp/CUDPThread.h"
#include "udp/ConfigCommands.h"
#include "udp/UdpProtocol.h"

namespace {

TEST(UdpProtocol, TextIsAQtFiveSixStringBigEndian)
{
    const QByteArray d = udp::SerializeText("RV");
    EXPECT_EQ(d.toHex(), QByteArray("00000004") + "0052" + "0056");
    EXPECT_EQ(udp::ParseText(d), "RV");
    EXPECT_EQ(udp::ParseText(QByteArray("RVXUDP|CONFIG_CONNECT_GET")), QString());   // raw ASCII is no string
    EXPECT_EQ(udp::SerializeBytes("ab").toHex(), QByteArray("000000026162"));
}

struct LimitCase {
    const char *name;
    std::atomic<int64_t> *counter;
    int64_t running;        // handlers already running
    QByteArray datagram;    // the request
    const char *refusal;    // the type-4 text, or null when it must be accepted
    const char *notice;     // for an accepted one: the handler's first answer
};

class UdpLimitTest : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        CLogDebug::_setPath(m_dir.path());
        g_sDirPath = m_dir.path() + "/";
        ASSERT_TRUE(m_client.ok());
        pUdpThread.store(&m_udp);
    }
    void TearDown() override { pUdpThread.store(nullptr); }
    QTemporaryDir m_dir;
    trktest::UdpTestClient m_client;
    CUDPThread m_udp;
};

TEST_P(UdpLimitTest, RefusesOnlyPastTheLimit)
{
    const LimitCase &c = GetParam();
    c.counter->store(c.running);
    const QString text = udp::ParseText(c.datagram);
    if (text.startsWith("RVXUDP"))
        m_udp.ProcessNetData(text, QHostAddress::LocalHost, 1);
    else
        m_udp.ProcessNetDataBin(c.datagram, QHostAddress::LocalHost);
    if (c.refusal) {
        const QStringList f = trktest::replyFields(m_client.receiveText(3000));
        ASSERT_EQ(f.size(), 5);
        EXPECT_EQ(f[1], "MESSAGE_CONFIG");
        EXPECT_EQ(f[3], QString::fromUtf8(c.refusal));
        EXPECT_EQ(f[4], "4");
        EXPECT_EQ(c.counter->load(), c.running);
    } else {
        // Accepted: the handler runs (its first answer is a notice; with no
        // repository here it then refuses) and lets its count go again.
        const QStringList f = trktest::replyFields(m_client.receiveText(3000));
        ASSERT_EQ(f.size(), 5);
        EXPECT_EQ(f[3], QString::fromUtf8(c.notice));
        EXPECT_EQ(f[4], "0");
        for (int i = 0; i < 3000 && c.counter->load() != c.running; ++i)
            usleep(10000);
        EXPECT_EQ(c.counter->load(), c.running);
    }
    c.counter->store(0);
}

const QByteArray kNewConfig = QByteArray(udp::kNewConfigMark) + "p|1|x" + '\0';

INSTANTIATE_TEST_SUITE_P(
    Limits, UdpLimitTest,
    ::testing::Values(
        LimitCase{"FifthGetConfigAccepted", &i_ThreadGetConfigCounter, 4, udp::SerializeText("RVXUDP|GET_CONFIG|a|b"),
                  nullptr, "Пришел запрос на получение конфигурации."},
        LimitCase{"SixthGetConfigRefused", &i_ThreadGetConfigCounter, 5, udp::SerializeText("RVXUDP|GET_CONFIG|a|b"),
                  "Служба не может принять конфигурацию. Повторите попытку позже.", nullptr},
        LimitCase{"SecondDeleteRefused", &i_ThreadDelConfigCounter, 1,
                  udp::SerializeText("RVXUDP|DELETE_CONFIG|a|b|c"),
                  "Служба не может удалить конфигурацию. Повторите попытку позже.", nullptr},
        LimitCase{"SecondPasswordChangeRefused", &i_ThreadPassChangeConfigCounter, 1,
                  udp::SerializeText("RVXUDP|PASSWORD_CHANGE|1|2|3|4|5"),
                  "Служба не может изменить пароль. Повторите попытку позже.", nullptr},
        LimitCase{"FirstDeleteAccepted", &i_ThreadDelConfigCounter, 0,
                  udp::SerializeText("RVXUDP|DELETE_CONFIG|a|b|c"), nullptr, "Пришел запрос на удаление конфигурации."},
        LimitCase{"SecondInstallRefused", &i_ThreadNewConfigCounter, 1, kNewConfig,
                  "Служба не может принять конфигурацию. Повторите попытку позже.", nullptr}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST(UdpReplies, MessageTextWithPlaceholdersIsSentUnchanged)
{
    QTemporaryDir dir;
    CLogDebug::_setPath(dir.path());
    trktest::UdpTestClient client;
    ASSERT_TRUE(client.ok());
    CUDPThread udp;
    EXPECT_FALSE(SendConfigMessage(QHostAddress::LocalHost, "x", CFG_MSG_SUCCESS));   // no endpoint yet
    pUdpThread.store(&udp);
    SetServiceGUID("run-1");
    ASSERT_TRUE(SendConfigMessage(QHostAddress::LocalHost, "path %1 and %2", CFG_MSG_SUCCESS));
    EXPECT_EQ(client.receiveText(3000), "RVXUDP~|~MESSAGE_CONFIG~|~run-1~|~path %1 and %2~|~1");
    pUdpThread.store(nullptr);
}

}  // namespace
