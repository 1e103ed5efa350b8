// The Monitor session's two-step login over loopback.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QString>
#include <cstring>
#include <functional>
#include <QStringList>

#include "MonitorTestFixture.h"
#include "RVXServer/RecordTypes.h"

using namespace rvxtest;

namespace {

const QString kHandlingFault = "Неожиданное исключение: TrkSession::DataHandling().";

TEST_F(MonitorTest, LibraryClientLogsInAndReceivesConnectSet)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    // The type list came with the _TYPE reply: the client knows the service types.
    EXPECT_NE(RVXCliGetType(cli.get(), 60), nullptr);
    EXPECT_NE(RVXCliGetType(cli.get(), 16), nullptr);

    RVRRec *msg = nullptr;
    ASSERT_EQ(RVXCliGetMessage(cli.get(), &msg, kReplyMs), 0);
    RecPtr connectSet(msg);
    EXPECT_EQ(connectSet->Hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(connectSet->Hdr.ReqId[1], 0u);
    EXPECT_EQ(FieldInt(connectSet.get(), 0), 0);
    EXPECT_EQ(FieldString(connectSet.get(), 1), "CONNECT_SET");
    const QStringList parts = QString::fromStdString(FieldString(connectSet.get(), 2)).split("~|~");
    ASSERT_EQ(parts.size(), 6);
    EXPECT_EQ(parts[0], "monitor-test-host");
    EXPECT_EQ(parts[1], "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(parts[2], "25");
    EXPECT_EQ(parts[3], "0");
    EXPECT_TRUE(QDateTime::fromString(parts[4], "yyyy.MM.dd hh:mm:ss").isValid()) << parts[4].toStdString();
    EXPECT_EQ(parts[5], "2.2.0.0");
    EXPECT_TRUE(WaitLog("Открыта сессия Монитора"));
}

TEST_F(MonitorTest, RawLoginShowsEachStep)
{
    TestKey key;
    auto client = Connect();
    RecPtr typeReply;
    const std::string id = Step1(*client, key, "LOGIN", true, &typeReply);
    ASSERT_EQ(id.size(), 36u);
    // _Changes holds the service types when _AddType was set.
    EXPECT_FALSE(FieldString(typeReply.get(), 0).empty());

    RecPtr result = Step2(*client, id);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(FieldInt(result.get(), 0), 0);
    EXPECT_NE(result->Hdr.ReqId[1], 0u);
    RecPtr connectSet = client->ReceiveRecord(kReplyMs);
    ASSERT_TRUE(connectSet);
    EXPECT_EQ(FieldString(connectSet.get(), 1), "CONNECT_SET");
    EXPECT_EQ(LogCount("Открыта сессия Монитора"), 1);
}

TEST_F(MonitorTest, TypeReplyWithoutAddTypeCarriesNoList)
{
    TestKey key;
    auto client = Connect();
    RecPtr typeReply;
    ASSERT_FALSE(Step1(*client, key, "login", false, &typeReply).empty());
    EXPECT_EQ(RVRIsNull(0, typeReply.get()), 1);
}

TEST_F(MonitorTest, LongLoginFieldWithUserMarkIsAccepted)
{
    TestKey key;
    auto client = Connect();
    RecPtr rec = LoginRecord(Padded("login", 160), PasswordBlock(key.Modulus(), ""), false);
    // The mark is looked for in the field as sent, before deciphering.
    const void *bytes = nullptr;
    uint32_t length = 0;
    RVRGetTextRef(0, rec.get(), &bytes, &length);
    std::vector<uint8_t> sent(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
    std::memcpy(sent.data() + 140, "!USR!", 5);
    RVRSetAsText(0, rec.get(), uint32_t(sent.size()), sent.data());
    ASSERT_GT(client->Send(rec.get(), true), 0);
    RecPtr answer = client->ReceiveRecord(kReplyMs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Hdr.Type, 3);
    EXPECT_EQ(key.Decipher(FieldString(answer.get(), 1)).size(), 36u);
}

struct BadLogin {
    const char *name;
    std::function<RecPtr(const TestKey &)> make;
};

class MonitorBadLoginTest : public MonitorTest, public ::testing::WithParamInterface<BadLogin> {};

TEST_P(MonitorBadLoginTest, ClosesAfterHandlingFault)
{
    TestKey key;
    auto client = Connect();
    RecPtr rec = GetParam().make(key);
    ASSERT_GT(client->Send(rec.get(), true), 0);
    EXPECT_TRUE(client->WaitClosed(kReplyMs));
    EXPECT_TRUE(WaitLog(kHandlingFault));
    EXPECT_EQ(LogCount("Открыта сессия Монитора"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, MonitorBadLoginTest,
    ::testing::Values(
        BadLogin{"Login127Bytes",
                 [](const TestKey &k) {
                     return LoginRecord(Padded("login", 127), PasswordBlock(k.Modulus(), ""), false);
                 }},
        BadLogin{"Login129BytesWithoutUserMark",
                 [](const TestKey &k) {
                     return LoginRecord(Padded("login", 129), PasswordBlock(k.Modulus(), ""), false);
                 }},
        BadLogin{"WrongLoginText",
                 [](const TestKey &k) {
                     return LoginRecord(Padded("operator", 128), PasswordBlock(k.Modulus(), ""), false);
                 }},
        BadLogin{"KeyTextNotAKey",
                 [](const TestKey &) {
                     return LoginRecord(Padded("login", 128), PasswordBlock("not-a-key", ""), false);
                 }},
        BadLogin{"PasswordBlockOf255Bytes",
                 [](const TestKey &k) {
                     std::vector<uint8_t> block = PasswordBlock(k.Modulus(), "");
                     block.pop_back();
                     return LoginRecord(Padded("login", 128), block, false);
                 }},
        BadLogin{"PasswordBlockWithoutFourTerminators",
                 [](const TestKey &k) {
                     std::vector<uint8_t> block(256, 'A');
                     std::memcpy(block.data(), k.Modulus().data(), k.Modulus().size());
                     block[k.Modulus().size()] = 0;   // one terminator only
                     return LoginRecord(Padded("login", 128), block, false);
                 }},
        BadLogin{"LoginFieldWithoutTerminator",
                 [](const TestKey &k) {
                     return LoginRecord(std::vector<uint8_t>(128, 'l'), PasswordBlock(k.Modulus(), ""), false);
                 }},
        BadLogin{"Step2BeforeStep1",
                 [](const TestKey &) { return LoginRecord(Padded("whatever", 128), {}, false); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorTest, LoginWithoutRequestWordIsRefused)
{
    TestKey key;
    auto client = Connect();
    RecPtr rec = LoginRecord(Padded("login", 128), PasswordBlock(key.Modulus(), ""), false);
    ASSERT_EQ(client->Send(rec.get(), false), 0);
    EXPECT_TRUE(client->WaitClosed(kReplyMs));
    EXPECT_TRUE(WaitLog(kHandlingFault));
}

TEST_F(MonitorTest, Step2WithAnotherSessionsIdentifierCloses)
{
    TestKey keyA, keyB;
    auto a = Connect();
    auto b = Connect();
    const std::string idA = Step1(*a, keyA);
    const std::string idB = Step1(*b, keyB);
    ASSERT_EQ(idA.size(), 36u);
    ASSERT_EQ(idB.size(), 36u);
    ASSERT_NE(idA, idB);
    RecPtr rec = LoginRecord(Padded(idA, 128), {}, false);
    ASSERT_GT(b->Send(rec.get(), true), 0);
    EXPECT_TRUE(b->WaitClosed(kReplyMs));
    EXPECT_TRUE(WaitLog(kHandlingFault));
    // The other session goes on and logs in with its own identifier.
    RecPtr result = Step2(*a, idA);
    ASSERT_TRUE(result);
    EXPECT_EQ(FieldInt(result.get(), 0), 0);
}

TEST_F(MonitorTest, LibraryClientWithWrongLoginIsRefused)
{
    int rc = 0;
    CliPtr cli = Login("someone", 0, &rc);
    EXPECT_FALSE(cli);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(WaitLog("Не удалось выполнить _loginPrepare при подключении пользователя."));
    EXPECT_TRUE(WaitLog(kHandlingFault));
}

TEST_F(MonitorTest, RecordsBeforeLoginAreNotAnswered)
{
    TestKey key;
    auto client = Connect();
    RecPtr packet = NewRecord(RVX_TYPE_PACKET_NO);
    RVRSetAsText(0, packet.get(), 10, "GET_STATUS");
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(client->Send(packet.get(), true), 0);
    Frame frame;
    EXPECT_EQ(client->Receive(&frame, kSilenceMs), RawClient::Result::Timeout);
    EXPECT_EQ(LogCount("Проигнорирован запрос"), 0);
    // The connection is still usable for the login.
    EXPECT_EQ(Step1(*client, key).size(), 36u);
}

TEST_F(MonitorTest, BlockBeforeLoginCannotHoldMuch)
{
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(RVX_TYPE_BLOCK_BEG_NO, {}, 0));
    RecPtr packet = NewRecord(RVX_TYPE_PACKET_NO);
    RVRSetAsText(0, packet.get(), 10, "GET_STATUS");
    for (int i = 0; i < 40; ++i)
        if (client->Send(packet.get(), false) < 0)
            break;
    EXPECT_TRUE(client->WaitClosed(kReplyMs));
}

TEST_F(MonitorTest, RecordsBetweenStepsAreIgnoredWithOneLineEach)
{
    TestKey key;
    auto client = Connect();
    const std::string id = Step1(*client, key);
    ASSERT_EQ(id.size(), 36u);
    RecPtr packet = NewRecord(RVX_TYPE_PACKET_NO);
    RVRSetAsText(0, packet.get(), 10, "GET_STATUS");
    ASSERT_GT(client->Send(packet.get(), true), 0);
    ASSERT_GT(client->Send(packet.get(), true), 0);
    Frame frame;
    EXPECT_EQ(client->Receive(&frame, kSilenceMs), RawClient::Result::Timeout);
    EXPECT_EQ(LogCount("Проигнорирован запрос 6 клиентской сессии, по причине активной процедуры "
                       "двухфакторной авторизации"),
              2);
    RecPtr result = Step2(*client, id);
    ASSERT_TRUE(result);
    EXPECT_EQ(FieldInt(result.get(), 0), 0);
}

}  // namespace
