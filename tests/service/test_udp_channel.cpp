// The UDP channel of the running service: which datagrams are answered, how,
// and that garbage never stops it answering.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <random>

#include "UdpTestClient.h"
#include "support/TestSupport.h"
#include "udp/UdpProtocol.h"

using trktest::ChildProcess;
using trktest::UdpTestClient;

namespace {

class UdpChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_client.ok()) << "port 1454 is taken";
        ASSERT_TRUE(trktest::writeFile(indexPath(), ""));
        ASSERT_TRUE(m_service.start({trktest::serviceBinary(), m_dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(logPath(), "- запущен", 20000));
    }
    void TearDown() override
    {
        m_service.signal(SIGTERM);
        int st = 0;
        m_service.waitExit(30000, &st);
    }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    QString indexPath() const { return m_dir.path() + "/SrvCfg.ini"; }

    QTemporaryDir m_dir;
    UdpTestClient m_client;
    ChildProcess m_service;
};

TEST_F(UdpChannelTest, ConnectGetIsAnsweredWithSevenFields)
{
    ASSERT_TRUE(m_client.sendText("RVXUDP|CONFIG_CONNECT_GET"));
    const QStringList f = trktest::replyFields(m_client.receiveText(5000));
    ASSERT_EQ(f.size(), 7) << f.join("~|~").toStdString();
    EXPECT_EQ(f[0], "RVXUDP");
    EXPECT_EQ(f[1], "CONFIG_CONNECT_SET");
    EXPECT_FALSE(f[2].isEmpty());          // computer
    EXPECT_EQ(f[3].size(), 36);            // run identity
    EXPECT_EQ(f[4], "0");
    EXPECT_TRUE(f[5].endsWith("SrvCfg.ini")) << f[5].toStdString();
    EXPECT_EQ(f[6], "2.2.0.0");
}

TEST_F(UdpChannelTest, ConnectGetLeavesRepositoryEmptyWhenIndexIsGone)
{
    ASSERT_TRUE(QFile::remove(indexPath()));
    ASSERT_TRUE(m_client.sendText("RVXUDP|CONFIG_CONNECT_GET|extra|fields"));
    const QStringList f = trktest::replyFields(m_client.receiveText(5000));
    ASSERT_EQ(f.size(), 7);
    EXPECT_EQ(f[5], "");
}

TEST_F(UdpChannelTest, StatusWithoutConfigurationsEndsAfterTheSeparator)
{
    ASSERT_TRUE(m_client.sendText("RVXUDP|GET_CONFIG_STATUS"));
    const QString reply = m_client.receiveText(5000);
    const QStringList f = trktest::replyFields(reply);
    ASSERT_EQ(f.size(), 5) << reply.toStdString();
    EXPECT_EQ(f[1], "CONFIG_STATUS_SET");
    EXPECT_TRUE(QRegularExpression("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(f[3]).hasMatch());
    EXPECT_TRUE(reply.endsWith("~|~"));
}

struct DroppedCase {
    const char *name;
    QByteArray datagram;
    bool logsFormatError;
};

class UdpDroppedTest : public UdpChannelTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(UdpDroppedTest, IsNotAnswered)
{
    ASSERT_TRUE(m_client.sendRaw(GetParam().datagram));
    EXPECT_TRUE(m_client.receiveRaw(700).isEmpty());
    EXPECT_EQ(trktest::countText(logPath(), "ERROR: ошибка формата UDP пакета."), GetParam().logsFormatError ? 1 : 0);
    // The service still answers afterwards.
    ASSERT_TRUE(m_client.sendText("RVXUDP|CONFIG_CONNECT_GET"));
    EXPECT_FALSE(m_client.receiveText(5000).isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpDroppedTest,
    ::testing::Values(DroppedCase{"TagAlone", udp::SerializeText("RVXUDP"), true},
                      DroppedCase{"LowerCaseCommand", udp::SerializeText("RVXUDP|config_connect_get"), false},
                      DroppedCase{"CharacterBeforeTag", udp::SerializeText(" RVXUDP|CONFIG_CONNECT_GET"), false},
                      DroppedCase{"RawAscii", QByteArray("RVXUDP|CONFIG_CONNECT_GET"), false},
                      DroppedCase{"UnknownCommand", udp::SerializeText("RVXUDP|REBOOT"), false},
                      DroppedCase{"BinaryWithoutMark", QByteArray("\x01\x02\x03garbage", 10), false}),
    [](const ::testing::TestParamInfo<DroppedCase> &i) { return std::string(i.param.name); });

TEST_F(UdpChannelTest, RandomAndTruncatedDatagramsLeaveItAnswering)
{
    std::mt19937 rng(1352);
    const QByteArray good = udp::SerializeText("RVXUDP|CONFIG_CONNECT_GET");
    for (int i = 0; i < 400; ++i) {
        QByteArray d;
        switch (i % 4) {
        case 0:   // random bytes
            d.resize(static_cast<int>(rng() % 1400));
            for (char &c : d)
                c = static_cast<char>(rng());
            break;
        case 1:   // a valid request cut short
            d = good.left(static_cast<int>(rng() % good.size()));
            break;
        case 2: {   // a string header claiming more than there is
            QDataStream s(&d, QIODevice::WriteOnly);
            s << quint32(0x7ffffff0) << quint16('R');
            break;
        }
        default:   // the NEW_CONFIG mark followed by garbage
            d = QByteArray("xx") + udp::kNewConfigMark + QByteArray::number(static_cast<int>(rng()));
            break;
        }
        m_client.sendRaw(d);
    }
    // Queued datagrams after a binary one wait for the next arrival, and the
    // NEW_CONFIG handlers answer the garbage with messages of their own: keep
    // asking until the connect answer comes.
    QString reply;
    for (int i = 0; i < 20 && !reply.startsWith("RVXUDP~|~CONFIG_CONNECT_SET"); ++i) {
        m_client.sendText("RVXUDP|CONFIG_CONNECT_GET");
        for (int j = 0; j < 500 && !reply.startsWith("RVXUDP~|~CONFIG_CONNECT_SET"); ++j) {
            reply = m_client.receiveText(300);
            if (reply.isNull())
                break;
        }
    }
    EXPECT_TRUE(reply.startsWith("RVXUDP~|~CONFIG_CONNECT_SET~|~")) << reply.toStdString();
    EXPECT_TRUE(m_service.running());
}

}  // namespace
