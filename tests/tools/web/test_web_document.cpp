// The supervisor's status document as the dashboard reads it, built here as
// the service documents it, and the control outcomes read from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/ControlVerdict.h"
#include "web/SupervisorDocument.h"
#include "FakeFleet.h"

using namespace trkweb;
using nlohmann::json;

namespace {

using webtest::kServerGuid;
using webtest::kSecondServerGuid;
// Guid of the program child in the document; the outcome cases also use it as a target.
const char kProg[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000021";

// A version-1 status document. It has a service block with an extra key, "somethingNew", that the
// reader must tolerate. The children are a server in backoff, a running server and a stopped
// program, followed by two control records.
json document()
{
    return {
        {"version", 1},
        {"service",
         {{"pid", 4711}, {"version", "2.2.0.0"}, {"started", "2026-12-13T09:12:44.120Z"}, {"computer", "vm"},
          {"configurations", {"demo.cfg"}}, {"stopping", false}, {"somethingNew", 1}}},
        {"children",
         {{{"kind", "server"}, {"name", "demo-1"}, {"guid", kServerGuid}, {"group", "Группа"}, {"port", 21001},
           {"state", "backoff"}, {"restarts", 3}, {"crashStreak", 3},
           {"lastEnd", {{"at", "2026-12-13T09:14:05.002Z"}, {"exitStatus", 7}}}, {"nextTryInSeconds", 8},
           {"lastStartFailure", {{"at", "2026-12-13T09:14:03.010Z"}, {"reason", "ended within the start probe"}}}},
          {{"kind", "server"}, {"name", "demo-2"}, {"guid", kSecondServerGuid}, {"port", 21002}, {"state", "running"},
           {"pid", 12354}, {"started", "2026-12-13T09:14:02.511Z"}, {"restarts", 0}, {"crashStreak", 0},
           {"lastEnd", {{"at", "2026-12-13T09:13:00.000Z"}, {"signal", "SIGKILL"}}},
           {"statusText", std::string(kSecondServerGuid) + "|trk-demo-server|running|12354|21002|vm|6|1"}},
          {{"kind", "program"}, {"name", "loader"}, {"guid", kProg}, {"state", "stopped"}}}},
        {"control",
         {{{"id", 7}, {"at", "2026-12-13T09:15:00.001Z"}, {"peer", "127.0.0.1"}, {"command", "STOP_SERVER"},
           {"target", kServerGuid}, {"verdict", "wrong-password"}},
          {{"id", 8}, {"at", "2026-12-13T09:15:01.001Z"}, {"peer", "127.0.0.1"}, {"command", "RESTART_SERVER"},
           {"target", kSecondServerGuid}, {"verdict", "done"}}}},
    };
}

QByteArray bytes(const json &j)
{
    return QByteArray::fromStdString(j.dump());
}

// Before reading, st holds one row with the upper-case server guid and statusByte 5. After
// reading, there are still two servers and that row keeps its byte, so rows are matched by guid
// without regard to case.
TEST(WebSupervisorDocument, RowsCarryOnlyTheFieldsTheDocumentGives)
{
    ComputerStatus st;
    SupervisedRow fromGetStatus;
    fromGetStatus.guid = QString(kServerGuid).toUpper();
    fromGetStatus.statusByte = 5;
    st.servers.push_back(fromGetStatus);
    QString error;
    ASSERT_TRUE(ReadSupervisorDocument(bytes(document()), &st, &error)) << error.toStdString();
    EXPECT_TRUE(st.rich);
    ASSERT_EQ(st.servers.size(), 2u);
    ASSERT_EQ(st.programs.size(), 1u);
    const SupervisedRow &a = st.servers[0], &b = st.servers[1], &p = st.programs[0];
    EXPECT_EQ(a.name, "demo-1");
    EXPECT_EQ(a.group, "Группа");
    EXPECT_EQ(a.port, 21001);
    EXPECT_EQ(a.state, "backoff");
    EXPECT_FALSE(a.running);
    // Fields the document leaves out keep their defaults: pid -1, nextTryInSeconds -1, program
    // restarts -1, port 0.
    EXPECT_EQ(a.pid, -1);
    EXPECT_EQ(a.restarts, 3);
    EXPECT_EQ(a.crashStreak, 3);
    // lastEnd is built from the record: exitStatus 7 gives "status 7", and a signal gives its
    // name, as with "SIGKILL" below.
    EXPECT_EQ(a.lastEnd, "status 7");
    EXPECT_EQ(a.nextTryInSeconds, 8);
    EXPECT_EQ(a.lastStartFailure, "ended within the start probe");
    EXPECT_EQ(a.statusByte, 5) << "the status byte comes from GET_STATUS";
    EXPECT_TRUE(a.statusFields.isEmpty());
    EXPECT_TRUE(b.running);
    EXPECT_EQ(b.pid, 12354);
    EXPECT_EQ(b.lastEnd, "SIGKILL");
    EXPECT_EQ(b.nextTryInSeconds, -1);
    // statusText split on '|' gives 8 fields; index 6 is "6".
    EXPECT_EQ(b.statusFields.size(), 8);
    EXPECT_EQ(b.statusFields.value(6), "6");
    EXPECT_EQ(p.state, "stopped");
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.restarts, -1);
    EXPECT_EQ(st.serviceInfo.pid, 4711);
    EXPECT_EQ(st.serviceInfo.configurations, QStringList{"demo.cfg"});
    ASSERT_EQ(st.control.size(), 2u);
    EXPECT_EQ(st.control[1].id, 8);
    EXPECT_EQ(st.control[1].verdict, "done");
}

struct BadDocument {
    const char *name;
    std::string text;
};

class WebSupervisorDocumentRefused : public ::testing::TestWithParam<BadDocument> {};

// For every refused document, the reader returns false with an error message, rich stays false and
// the existing row is left unchanged.
TEST_P(WebSupervisorDocumentRefused, LeavesTheStatusAsItWas)
{
    ComputerStatus st;
    SupervisedRow r;
    r.guid = kServerGuid;
    r.running = true;
    st.servers.push_back(r);
    QString error;
    EXPECT_FALSE(ReadSupervisorDocument(QByteArray::fromStdString(GetParam().text), &st, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(st.rich);
    ASSERT_EQ(st.servers.size(), 1u);
    EXPECT_TRUE(st.servers[0].running);
}

json without(const char *key)
{
    json j = document();
    j.erase(key);
    return j;
}

json withVersion(int v)
{
    json j = document();
    j["version"] = v;
    return j;
}

// In order: empty input, not JSON, a top-level array, no version, version 2, and no children.
INSTANTIATE_TEST_SUITE_P(Cases, WebSupervisorDocumentRefused,
                         ::testing::Values(BadDocument{"Empty", ""}, BadDocument{"NotJson", "running"},
                                           BadDocument{"Array", "[1]"},
                                           BadDocument{"NoVersion", without("version").dump()},
                                           BadDocument{"LaterVersion", withVersion(2).dump()},
                                           BadDocument{"NoChildren", without("children").dump()}),
                         [](const auto &info) { return std::string(info.param.name); });

// after is an id mark: only control records with a larger id count, as OlderThanTheMark shows with
// record 7 and a mark of 7.
struct OutcomeCase {
    const char *name;
    qint64 after;
    const char *command;
    const char *guid;
    ControlVerdict verdict;
};

class WebOutcomeVerdict : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(WebOutcomeVerdict, OnlyANewerOutcomeOfTheSameCommandAndTargetCounts)
{
    ComputerStatus st;
    json d = document();
    // Records 9 to 11 carry no "at" or "peer", and the document is still accepted.
    d["control"].push_back({{"id", 9}, {"command", "STOP_SERVER"}, {"target", kSecondServerGuid}, {"verdict", "busy"}});
    d["control"].push_back({{"id", 10}, {"command", "START_SRVPROG"}, {"target", kProg}, {"verdict", "accepted"}});
    d["control"].push_back({{"id", 11}, {"command", "STOP_SRVPROG"}, {"target", kProg}, {"verdict", "unknown-target"}});
    QString error;
    ASSERT_TRUE(ReadSupervisorDocument(bytes(d), &st, &error));
    QString verdict;
    // The guid is upper-cased and the Busy case passes "stop_server" in lower case, so both the
    // target and the command are compared without regard to case.
    EXPECT_EQ(OutcomeVerdict(st.control, GetParam().after, GetParam().command, QString(GetParam().guid).toUpper(),
                             &verdict),
              GetParam().verdict);
}

// wrong-password maps to Refused, done and accepted to Accepted, busy to Failed, unknown-target to
// NotFound, and no matching newer record to Unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebOutcomeVerdict,
    ::testing::Values(OutcomeCase{"WrongPassword", 6, "STOP_SERVER", kServerGuid, ControlVerdict::Refused},
                      OutcomeCase{"OlderThanTheMark", 7, "STOP_SERVER", kServerGuid, ControlVerdict::Unknown},
                      OutcomeCase{"Done", 7, "RESTART_SERVER", kSecondServerGuid, ControlVerdict::Accepted},
                      OutcomeCase{"OtherCommand", 0, "START_SERVER", kSecondServerGuid, ControlVerdict::Unknown},
                      OutcomeCase{"Busy", 8, "stop_server", kSecondServerGuid, ControlVerdict::Failed},
                      OutcomeCase{"Accepted", 0, "START_SRVPROG", kProg, ControlVerdict::Accepted},
                      OutcomeCase{"UnknownTarget", 0, "STOP_SRVPROG", kProg, ControlVerdict::NotFound}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
