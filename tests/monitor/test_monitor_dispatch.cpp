// Commands of a logged-in Monitor session.
#include <gtest/gtest.h>

#include "MonitorTestFixture.h"
#include "RVXServer/RecordTypes.h"
#include "monitor/MonitorCommands.h"
#include "monitor/ServiceSession.h"

using namespace rvxtest;

namespace {

// The log line written for an unknown command; the tests look for it followed by a space and the
// name.
const char kUnknownLine[] = "  Неизвестная текстовая команда:";

class MonitorDispatchTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        cli = Login();
        ASSERT_TRUE(cli);
    }

    // Sends a _PACKET named `name` and returns the reply.
    RecPtr Call(const std::string &name)
    {
        // Only field 0, the command name, is set; no data field is sent.
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli.get(), "_PACKET", &rec, 0) != 0)
            return nullptr;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli.get(), rec, &reply, kReplyMs) != 0)
            return nullptr;
        return RecPtr(reply);
    }

    CliPtr cli;
};

struct CommandCase {
    const char *name;
    const char *command;
    bool known;
};

class MonitorCommandTest : public MonitorDispatchTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(MonitorCommandTest, AnsweredByDefaultReply)
{
    const CommandCase &c = GetParam();
    RecPtr reply = Call(c.command);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Hdr.Type, RVX_TYPE_RESULT_NO);
    // Names with no handling get -1 and the default text quoting the name. "GET_STAT" is a prefix
    // of GET_STATUS, yet it is still unknown.
    EXPECT_EQ(FieldInt(reply.get(), 0), -1);
    EXPECT_EQ(FieldString(reply.get(), 1),
              std::string("Обработка для данного пакета (") + c.command + ") не предусмотрена");
    // Only an unknown name writes the unknown-command line, and exactly once.
    EXPECT_EQ(LogCount(QString(kUnknownLine) + " " + c.command), c.known ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Names, MonitorCommandTest,
                         ::testing::Values(CommandCase{"Unknown", "NO_SUCH_COMMAND", false},
                                           CommandCase{"PrefixOnly", "GET_STAT", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorDispatchTest, OtherRecordTypeNamesItsFirstField)
{
    RVRRec *rec = nullptr;
    // For a record type other than _PACKET, the reply quotes its first field's text where a
    // command name would stand.
    ASSERT_EQ(RVXCliRequest(cli.get(), "TAG_BYTE", &rec, 0), 0);
    RVRSetAsText(0, rec, 5, "tag-7");
    RVRRec *reply = nullptr;
    ASSERT_EQ(RVXCliCall(cli.get(), rec, &reply, kReplyMs), 0);
    RecPtr owned(reply);
    EXPECT_EQ(FieldInt(reply, 0), -1);
    EXPECT_EQ(FieldString(reply, 1), "Обработка для данного пакета (tag-7) не предусмотрена");
}

TEST_F(MonitorDispatchTest, HugeCommandNameIsReadWithinItsFieldAndReplyIsBounded)
{
    const std::string name(5000, 'A');
    RecPtr reply = Call(name);
    ASSERT_TRUE(reply);
    const std::string text = FieldString(reply.get(), 1);
    // A 5000-character name gives a reply text of 2047 bytes, which still starts with the default
    // text and the name.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.rfind("Обработка для данного пакета (AAAA", 0), 0u);
}

TEST_F(MonitorDispatchTest, NameStopsAtItsFirstNul)
{
    // The 15 bytes hold GET_STATUS, a NUL and more. Only the part before the NUL is the name, so
    // GET_STATUS is answered 0 with its name in field 1.
    RecPtr reply = Call(std::string("GET_STATUS\0junk", 15));
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(FieldString(reply.get(), 1), "GET_STATUS");
}

TEST(MonitorCommands, TableOrderAndCaseFolding)
{
    // Lookup ignores letter case, but an empty name or one with a trailing space is Unknown.
    EXPECT_EQ(FindMonitorCommand("file_request"), MonitorCommand::FileRequest);
    EXPECT_EQ(FindMonitorCommand("LOG_REQUEST_UPDATE"), MonitorCommand::LogRequestUpdate);
    EXPECT_EQ(FindMonitorCommand("disconnect_user"), MonitorCommand::DisconnectUser);
    EXPECT_EQ(FindMonitorCommand(""), MonitorCommand::Unknown);
    EXPECT_EQ(FindMonitorCommand("GET_STATUS "), MonitorCommand::Unknown);
}

TEST(MonitorSlowRequest, LineOnlyPastFiveSeconds)
{
    // A request is slow only above 5000 ms; exactly 5000 is not, and neither is 0.
    EXPECT_FALSE(ServiceSession::IsSlowRequest(5000));
    EXPECT_TRUE(ServiceSession::IsSlowRequest(5001));
    EXPECT_FALSE(ServiceSession::IsSlowRequest(0));
}

}  // namespace
