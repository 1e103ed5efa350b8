// Control commands and the parameter subscription of a logged-in Monitor
// session, against the in-process Monitor server: the argument checks, the
// answers that need no supervised server, and SUB_PARAM.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "MonitorTestFixture.h"
#include "RVXServer/RVXLimits.h"
#include "core/ConfigModel.h"
#include "support/ComplexKey.h"
#include "RVXServer/RecordTypes.h"
#include "monitor/ServiceSession.h"
#include "supervision/ThreadRegistry.h"
#include "udp/CUDPThread.h"
#include "udp/ControlCommands.h"
#include <QMutexLocker>

using namespace rvxtest;

namespace {

class MonitorControlTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        cli = Login();
        ASSERT_TRUE(cli);
    }
    void TearDown() override
    {
        // Command threads end before the test's log and server go.
        EXPECT_TRUE(ThreadRegistry::instance().join(nullptr, 30000));
        MonitorTest::TearDown();
    }

    // A _PACKET `name` with `data` as _Data (none when null); the reply.
    RecPtr Call(const std::string &name, const char *data, uint32_t dataLength)
    {
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli.get(), "_PACKET", &rec, 0) != 0)
            return nullptr;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        if (data)
            RVRSetAsText(1, rec, dataLength, data);
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli.get(), rec, &reply, kReplyMs) != 0)
            return nullptr;
        return RecPtr(reply);
    }
    RecPtr Call(const std::string &name, const std::string &data)
    {
        return Call(name, data.data(), uint32_t(data.size()));
    }

    // The subscription of the client's session, found by the handle its
    // login line names.
    std::vector<int32_t> Stored()
    {
        const QByteArray log = trktest::readFile(LogPath());
        const QByteArray mark = "Открыта сессия Монитора (0x";
        const int at = log.indexOf(mark);
        if (at < 0)
            return {99999};
        const int from = at + mark.size();
        const QByteArray hex = log.mid(from, log.indexOf(')', from) - from);
        bool ok = false;
        const uint32_t sock = hex.toUInt(&ok, 16);
        return ok ? server.ParamSubscription(sock) : std::vector<int32_t>{99999};
    }

    RecPtr SubParam(const std::vector<uint8_t> &block)
    {
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli.get(), "SUB_PARAM", &rec, 0) != 0)
            return nullptr;
        RVRSetAsText(0, rec, uint32_t(block.size()), block.data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli.get(), rec, &reply, kReplyMs) != 0)
            return nullptr;
        return RecPtr(reply);
    }

    CliPtr cli;
};

struct ArgCase {
    const char *name;
    const char *command;
    std::string data;
    const char *text;   // the answer's _Text and the log line
};

class ControlArgTest : public MonitorControlTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ControlArgTest, WrongArgumentsAnswerMinusTwoAndLog)
{
    const ArgCase &c = GetParam();
    RecPtr reply = Call(c.command, c.data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(FieldInt(reply.get(), 0), -2);
    EXPECT_EQ(FieldString(reply.get(), 1), c.text);
    EXPECT_EQ(LogCount(c.text), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlArgTest,
    ::testing::Values(
        ArgCase{"StartTwoParts", "START_SERVER", "pw|key", "ERROR: RVX_NAME_START_SERVER incorrect arg: 2"},
        ArgCase{"StartTrailingBar", "START_SERVER", "pw|key|guid|", "ERROR: RVX_NAME_START_SERVER incorrect arg: 4"},
        ArgCase{"StartLowerCaseName", "start_server", "a", "ERROR: RVX_NAME_START_SERVER incorrect arg: 1"},
        ArgCase{"StopEmpty", "STOP_SERVER", "", "ERROR: MAX_STOP_START_THREAD incorrect arg"},
        ArgCase{"StopFour", "STOP_SERVER", "|||", "ERROR: MAX_STOP_START_THREAD incorrect arg: 4"},
        ArgCase{"RestartEmpty", "RESTART_SERVER", "", "ERROR: MAX_STOP_START_THREAD incorrect arg"},
        ArgCase{"RestartTwo", "RESTART_SERVER", "a|b", "ERROR: RVX_NAME_RESTART_SERVER incorrect arg: 2"},
        ArgCase{"StartProgEmpty", "START_SRVPROG", "", "ERROR: RVX_NAME_START_PROG incorrect arg"},
        ArgCase{"StartProgTwo", "START_SRVPROG", "a|b", "ERROR: RVX_NAME_START_PROG incorrect arg: 2"},
        ArgCase{"StopProgEmpty", "STOP_SRVPROG", "", "ERROR: RVX_NAME_STOP_PROG incorrect arg"},
        ArgCase{"StopProgFive", "STOP_SRVPROG", "a|b|c|d|e", "ERROR: RVX_NAME_STOP_PROG incorrect arg: 5"},
        ArgCase{"RestartProgEmpty", "RESTART_SRVPROG", "", "ERROR: RVX_NAME_RESTART_PROG incorrect arg"},
        ArgCase{"RestartProgOne", "RESTART_SRVPROG", "abc", "ERROR: RVX_NAME_RESTART_PROG incorrect arg: 1"},
        ArgCase{"DisconnectEmpty", "DISCONNECT_USER", "", "ERROR: RVX_NAME_DISCONNECT_USER incorrect arg"},
        ArgCase{"DisconnectThree", "DISCONNECT_USER", "pw|key|255",
                "ERROR: RVX_NAME_DISCONNECT_USER incorrect arg: 3"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorControlTest, DataIsReadOnlyUpToItsNul)
{
    // Three parts before the NUL, a fourth after it: the count is 3 only
    // when the text ends at the NUL.
    const char data[] = "a|b|c\0|d";
    RecPtr reply = Call("DISCONNECT_USER", data, uint32_t(sizeof data - 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), -2);
    EXPECT_EQ(FieldString(reply.get(), 1), "ERROR: RVX_NAME_DISCONNECT_USER incorrect arg: 3");
}

TEST_F(MonitorControlTest, ThreeRightPartsAreAnsweredZeroAtOnce)
{
    // No model is loaded: the handler finds no server and says so in the log.
    RecPtr reply = Call("START_SERVER", "pw|key|0b7e6c1a-0000-4000-8000-000000000001");
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_TRUE(WaitLog("Не найден запускаемый сервер или сервер не задействован:0b7e6c1a-0000-4000-8000-000000000001"));
}

TEST_F(MonitorControlTest, DisconnectThatReachesNoServerFails)
{
    RecPtr reply = Call("DISCONNECT_USER", "pw|key|255|0b7e6c1a-0000-4000-8000-000000000002");
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), -1);
    EXPECT_EQ(FieldString(reply.get(), 1), "Ошибка отключения пользователя");
    EXPECT_EQ(LogCount("Не найден сервер, для отключения клиента: 0b7e6c1a-0000-4000-8000-000000000002"), 1);
    EXPECT_EQ(LogCount("Ошибка отключения пользователя"), 1);
}

std::vector<uint8_t> Values(const std::vector<int32_t> &values, size_t extraBytes = 0)
{
    std::vector<uint8_t> block(values.size() * 4 + extraBytes, 0xAB);
    if (!values.empty())
        std::memcpy(block.data(), values.data(), values.size() * 4);
    return block;
}

// A block of `count` values: 1, 2, ... or, `same`, the value 5 each time.
std::vector<uint8_t> Many(size_t count, bool same)
{
    std::vector<int32_t> values(count, 5);
    if (!same)
        for (size_t i = 0; i < count; ++i)
            values[i] = int32_t(i + 1);
    return Values(values);
}

// The blocks are made when a test runs: every test runs in a process of its
// own, and a 64 MiB block packed while the cases are listed costs each of
// them seconds under a sanitizer.
struct SubCase {
    const char *name;
    std::vector<uint8_t> (*block)();
    std::vector<int32_t> stored;
    int32_t code = 0;
};

class SubParamTest : public MonitorControlTest, public ::testing::WithParamInterface<SubCase> {};

TEST_P(SubParamTest, StoresWholeValuesSorted)
{
    const SubCase &c = GetParam();
    // A first subscription, then the case: it replaces, never merges.
    RecPtr first = SubParam(Values({77, 78}));
    ASSERT_TRUE(first);
    ASSERT_EQ(Stored(), (std::vector<int32_t>{77, 78}));
    RecPtr reply = SubParam(c.block());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Hdr.Type, RVX_TYPE_RESULT_NO);
    EXPECT_EQ(FieldInt(reply.get(), 0), c.code);
    EXPECT_EQ(Stored(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubParamTest,
    ::testing::Values(SubCase{"Sorted", [] { return Values({9, 3, 5}); }, {3, 5, 9}},
                      SubCase{"TenBytesKeepTwo", [] { return Values({7, 2}, 2); }, {2, 7}},
                      SubCase{"ThreeBytesClear", [] { return Values({}, 3); }, {}},
                      SubCase{"EmptyClears", [] { return Values({}); }, {}},
                      SubCase{"ZeroMeansAll", [] { return Values({4, 0}); }, {0, 4}},
                      SubCase{"RepeatedValuesKeptOnce", [] { return Values({8, 3, 8, 3, 8}); }, {3, 8}},
                      SubCase{"ManyRepeatsKeptOnce", [] { return Many(rvx::kMaxParamSubscriptionBytes / 4, true); }, {5}},
                      // Past the bound: refused, the old subscription stays.
                      SubCase{"OverTheBoundRefused",
                              [] { return Many(rvx::kMaxParamSubscriptionBytes / 4 + 1, true); }, {77, 78}, -2},
                      SubCase{"PackedOverTheBoundRefused",
                              [] { return PackedBlock(std::vector<uint8_t>(64u * 1024 * 1024, 0)); }, {77, 78}, -2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorControlTest, PackedSubParamBlockIsUnpacked)
{
    const std::vector<int32_t> values = {40, 10, 30, 20, 10};
    void *packed = nullptr;
    uint32_t packedLength = 0;
    ASSERT_EQ(LZOPCompress_(values.data(), uint32_t(values.size() * 4), &packed, &packedLength), 0);
    ASSERT_EQ(RVXDataIsCompress(packed, packedLength), 1);
    std::vector<uint8_t> block(static_cast<uint8_t *>(packed), static_cast<uint8_t *>(packed) + packedLength);
    RVMemFree(packed);
    RecPtr reply = SubParam(block);
    ASSERT_TRUE(reply);
    EXPECT_EQ(FieldInt(reply.get(), 0), 0);
    EXPECT_EQ(Stored(), (std::vector<int32_t>{10, 20, 30, 40}));
}

TEST(FormatUserId, HexRightAlignedInEight)
{
    EXPECT_EQ(FormatUserId("255").toStdString(), "0x      ff");
    EXPECT_EQ(FormatUserId("0").toStdString(), "0x       0");
    EXPECT_EQ(FormatUserId("4294967295").toStdString(), "0xffffffff");
}

}  // namespace

namespace {

// While the server-stop mutex is held every STOP_SERVER thread waits on it:
// a session has at most its own share of threads, all sessions together at
// most the service's, and a refused command is answered -2.
TEST_F(MonitorControlTest, CommandThreadsAreBoundedPerSessionPerPeerAndInAll)
{
    const char kRefused[] = "ERROR: слишком много выполняемых команд управления. Повторите попытку позже.";
    const char kGuid[] = "0b7e6c1a-0000-4000-8000-00000000000f";
    // A listed server with the complex's password: its stops pass their check
    // and then queue on the server stop lock, which the test holds.
    trktest::ComplexKey key;
    ASSERT_TRUE(key.make());
    {
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        auto *g = new SGroupDescr;
        g->GUID = "0b7e6c1a-0000-4000-8000-0000000000aa";
        g->ConfigParam_1 = QString::fromStdString(key.encipher("pw"));
        g->ConfigParam_2 = QString::fromStdString(key.modulus);
        g_GroupList.append(g);
        auto *s = new SSrvDescr;
        std::strncpy(s->GUID, kGuid, sizeof s->GUID - 1);
        std::strncpy(s->GroupGUID, g->GUID.toLatin1().constData(), sizeof s->GroupGUID - 1);
        g_SrvList.append(s);
    }
    const std::string right = key.args("pw", kGuid);
    const std::string wrong = key.args("not-pw", kGuid);

    // Three sessions of 127.0.0.1, two of 127.0.0.2, one of 127.0.0.3.
    struct Client {
        const char *source;
        int sends;
        int accepted;   // expected
    };
    const Client clients[] = {
        {"127.0.0.1", 9, 8},   // the session's share is 8
        {"127.0.0.1", 9, 8},
        {"127.0.0.1", 1, 0},   // the address's share of 16 is taken
        {"127.0.0.2", 9, 8},
        {"127.0.0.2", 9, 8},   // all 32 are taken now
        {"127.0.0.3", 1, 0},
    };
    std::vector<CliPtr> sessions;
    for (const Client &c : clients) {
        sessions.push_back(Login("login", RVXCLI_ADDTYPE, nullptr, c.source));
        ASSERT_TRUE(sessions.back()) << c.source;
    }
    int refusedInAll = 0;
    {
        QMutexLocker hold(&CUDPThread::m_STOP_SRV_Mutex);
        for (size_t n = 0; n < sessions.size(); ++n) {
            cli = std::move(sessions[n]);
            int accepted = 0;
            for (int i = 0; i < clients[n].sends; ++i) {
                RecPtr reply = Call("STOP_SERVER", right);
                ASSERT_TRUE(reply);
                const int code = FieldInt(reply.get(), 0);
                if (code == 0) {
                    ++accepted;
                } else {
                    ++refusedInAll;
                    EXPECT_EQ(code, -2);
                    EXPECT_EQ(FieldString(reply.get(), 1), kRefused);
                }
            }
            EXPECT_EQ(accepted, clients[n].accepted) << "session " << n << " of " << clients[n].source;
            sessions[n] = std::move(cli);
        }
        // A wrong password is answered as always and takes no slot: it is
        // checked before a slot is taken, so it is refused by nothing else.
        cli = std::move(sessions.back());
        RecPtr reply = Call("STOP_SERVER", wrong);
        ASSERT_TRUE(reply);
        EXPECT_EQ(FieldInt(reply.get(), 0), 0);
        EXPECT_TRUE(WaitLog("Указан не верный пароль для остановки сервера: "));
    }
    EXPECT_EQ(refusedInAll, 6);
    // Once the threads ended their slots are free again.
    ASSERT_TRUE(ThreadRegistry::instance().join(nullptr, 30000));
    RecPtr again = Call("STOP_SERVER", right);
    ASSERT_TRUE(again);
    EXPECT_EQ(FieldInt(again.get(), 0), 0);
    EXPECT_EQ(LogCount("слишком много выполняемых команд управления"), 6);
    ASSERT_TRUE(ThreadRegistry::instance().join(nullptr, 30000));
    std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
    qDeleteAll(g_SrvList);
    g_SrvList.clear();
    qDeleteAll(g_GroupList);
    g_GroupList.clear();
}

}  // namespace
