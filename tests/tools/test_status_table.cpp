// The supervisor's status as trkctl reads it, and the table it makes of it.
#include <gtest/gtest.h>

#include <QDateTime>

#include "ControlOutcome.h"
#include "StatusTable.h"
#include "SupervisorReply.h"

namespace trkctl {
namespace {

// Three children: a running server last ended by SIGKILL, a server in backoff with a name wider
// than its column and exit status 7, and a program with neither a name nor a pid. The two control
// entries, ids 3 and 5, share the same command and target.
const char kDocument[] = R"json({"version":1,
 "service":{"pid":4711,"version":"2.2.0.0","started":"2026-12-13T09:12:44.120Z","computer":"vm",
            "run":"r","directory":"/d/","configurations":["demo.cfg"],"stopping":false},
 "children":[
  {"kind":"server","name":"demo-1","guid":"6F1F3C1E-5A0B-4F7E-9D3C-000000000011","group":"G","port":21001,
   "state":"running","pid":12353,"started":"2026-12-13T10:00:00.000Z","restarts":1,"crashStreak":1,
   "lastEnd":{"at":"2026-12-13T09:59:59.500Z","signal":"SIGKILL"},"statusText":"trk-demo-server running"},
  {"kind":"server","name":"a-server-name-far-longer-than-its-column","guid":"g2","state":"backoff",
   "restarts":12,"crashStreak":12,"nextTryInSeconds":60,
   "lastEnd":{"at":"2026-12-13T09:59:00.000Z","exitStatus":7},
   "lastStartFailure":{"at":"2026-12-13T09:59:00.000Z","reason":"ended within the start probe (exit status 7)"}},
  {"kind":"program","guid":"g3","state":"stopped","restarts":0,"crashStreak":0}],
 "control":[{"id":3,"at":"2026-12-13T10:00:01.000Z","peer":"127.0.0.1","command":"STOP_SERVER",
             "target":"6f1f3c1e-5a0b-4f7e-9d3c-000000000011","verdict":"wrong-password"},
            {"id":5,"at":"2026-12-13T10:00:02.000Z","peer":"127.0.0.1","command":"STOP_SERVER",
             "target":"6f1f3c1e-5a0b-4f7e-9d3c-000000000011","verdict":"accepted"}]})json";

TEST(SupervisorReply, ParsesEveryFieldAndLeavesUnknownOnesUnset)
{
    SupervisorStatus st;
    QString error;
    ASSERT_TRUE(ParseSupervisorStatus(kDocument, &st, &error)) << error.toStdString();
    EXPECT_EQ(st.service.pid, 4711);
    EXPECT_EQ(st.service.configurations, QStringList{"demo.cfg"});
    ASSERT_EQ(st.children.size(), 3u);
    EXPECT_EQ(st.children[0].signal, "SIGKILL");
    // With no exitStatus in the document it reads as -1; a child without a pid reads as 0.
    EXPECT_EQ(st.children[0].exitStatus, -1);
    EXPECT_EQ(st.children[1].exitStatus, 7);
    EXPECT_EQ(st.children[1].nextTryInSeconds, 60);
    EXPECT_EQ(st.children[1].pid, 0);
    // With no lastEnd, lastEndAt stays empty.
    EXPECT_EQ(st.children[2].lastEndAt, QString());
    // Letter case of GUIDs ignored; the entry after the one seen before.
    ASSERT_NE(st.child("6f1f3c1e-5a0b-4f7e-9d3c-000000000011"), nullptr);
    // The highest control id in the list.
    EXPECT_EQ(st.lastControlId(), 5);
    // Only entries with an id above 3 count, so id 5 is found although the target is given in
    // upper case.
    const SupervisorStatus::Control *mine = st.controlAfter(3, "STOP_SERVER", "6F1F3C1E-5A0B-4F7E-9D3C-000000000011");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->id, 5);
    // Nothing lies after id 5, and no entry has START_SERVER.
    EXPECT_EQ(st.controlAfter(5, "STOP_SERVER", "6f1f3c1e-5a0b-4f7e-9d3c-000000000011"), nullptr);
    EXPECT_EQ(st.controlAfter(0, "START_SERVER", "6f1f3c1e-5a0b-4f7e-9d3c-000000000011"), nullptr);
}

TEST(SupervisorReply, RefusesWhatIsNotTheDocument)
{
    struct Case {
        const char *name;
        const char *json;
    };
    // Each must be refused with a reason: text that is not JSON, a JSON array, and objects that
    // lack version, children or a child's state.
    const Case cases[] = {
        {"NotJson", "computer~|~..."},
        {"Array", "[1,2]"},
        {"NoVersion", R"({"children":[]})"},
        {"NoChildren", R"({"version":1})"},
        {"ChildWithoutState", R"({"version":1,"children":[{"guid":"g"}]})"},
    };
    for (const Case &c : cases) {
        SupervisorStatus st;
        QString error;
        EXPECT_FALSE(ParseSupervisorStatus(c.json, &st, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(StatusTable, RowsShowStateDelayPidUptimeRestartsAndLastEndWithinOneHundredColumns)
{
    SupervisorStatus st;
    QString error;
    ASSERT_TRUE(ParseSupervisorStatus(kDocument, &st, &error));
    // Child 0 started at 10:00:00, so at this moment its uptime is 0:04:10.
    const QDateTime now = QDateTime::fromString("2026-12-13T10:04:10.000Z", Qt::ISODateWithMs);
    const QStringList lines = StatusTableLines(st, false, now);
    // A header, then one row per child.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("NAME")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("LAST-END"));
    for (const QString &l : lines)
        EXPECT_LE(l.size(), kStatusTableColumns) << l.toStdString();
    const QStringList one = lines[1].split(' ', Qt::SkipEmptyParts);
    EXPECT_EQ(one.mid(0, 5), (QStringList{"demo-1", "running", "12353", "0:04:10", "1"}));
    EXPECT_TRUE(lines[1].endsWith("killed (SIGKILL)"));
    EXPECT_TRUE(lines[2].contains("backoff (next try in 60 s)")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith("exited (status 7)"));
    // The long name keeps its first 19 characters and gets "~", so "running" and "backoff" below
    // start in the same column.
    EXPECT_TRUE(lines[2].startsWith("a-server-name-far-l~ ")) << "a long name is cut, the columns stay";
    EXPECT_EQ(lines[1].indexOf("running"), lines[2].indexOf("backoff"));
    // The program has no name, so its GUID g3 fills the name column; it has no end, so its
    // last-end cell is "-".
    EXPECT_TRUE(lines[3].startsWith("g3 ")) << "no name: the GUID";
    EXPECT_TRUE(lines[3].endsWith(" -"));

    // The wide form adds the GUID, the port and, at the end of the row, the status text.
    const QStringList wide = StatusTableLines(st, true, now);
    EXPECT_TRUE(wide[1].contains("6F1F3C1E-5A0B-4F7E-9D3C-000000000011"));
    EXPECT_TRUE(wide[1].contains("21001"));
    EXPECT_TRUE(wide[1].endsWith("trk-demo-server running"));
}

TEST(StatusTable, CellsOfStatesAndEnds)
{
    struct Case {
        const char *name;
        SupervisorStatus::Child child;
        const char *state, *lastEnd;
    };
    auto child = [](const char *state, int next, int exitStatus, const char *signal) {
        SupervisorStatus::Child c;
        c.state = state;
        c.nextTryInSeconds = next;
        c.exitStatus = exitStatus;
        c.signal = signal;
        return c;
    };
    // Backoff shows the seconds to the next try. A signal makes the end "killed", and exit status
    // 0 still counts as an end. Exit status -1 with no signal gives "-".
    const Case cases[] = {
        {"Backoff", child("backoff", 8, -1, "SIGABRT"), "backoff (next try in 8 s)", "killed (SIGABRT)"},
        {"Exited", child("exited", -1, 0, ""), "exited", "exited (status 0)"},
        {"FailedToStart", child("failed-to-start", -1, 7, ""), "failed-to-start", "exited (status 7)"},
        {"NeverEnded", child("stopped", -1, -1, ""), "stopped", "-"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StateCell(c.child), c.state) << c.name;
        EXPECT_EQ(LastEndCell(c.child), c.lastEnd) << c.name;
    }
    const QDateTime now = QDateTime::fromString("2026-12-14T12:00:00.000Z", Qt::ISODateWithMs);
    // From 10:59:59 on the 13th to 12:00:00 on the 14th is 25 h 0 min 1 s; the hours are not
    // folded into days.
    EXPECT_EQ(UptimeCell("2026-12-13T10:59:59.000Z", now), "25:00:01");
    EXPECT_EQ(UptimeCell("", now), "-");
    // An empty or unreadable start time gives "-".
    EXPECT_EQ(UptimeCell("garbage", now), "-");
}

TEST(ControlVerdict, EachVerdictEndsOrWaitsAsTheOperatorNeeds)
{
    struct Case {
        const char *verdict;
        bool final, ok;
        const char *text;
    };
    // "accepted" is not final: the command still waits for its outcome. "done" is final and good.
    // Each refusal, failure or unknown verdict is final and not good, and unknown-target names the
    // program kind passed in.
    const Case cases[] = {
        {"accepted", false, false, "accepted"},
        {"done", true, true, "done"},
        {"wrong-password", true, false, "refused: wrong password"},
        {"unknown-target", true, false, "refused: unknown program"},
        {"refused-stopping", true, false, "refused: the service is stopping"},
        {"failed", true, false, "failed"},
        {"something-new", true, false, "verdict \"something-new\""},
    };
    for (const Case &c : cases) {
        const VerdictReading v = ReadVerdict(c.verdict, ControlTarget::Program);
        EXPECT_EQ(v.final, c.final) << c.verdict;
        EXPECT_EQ(v.ok, c.ok) << c.verdict;
        EXPECT_EQ(v.text, c.text) << c.verdict;
    }
}

}  // namespace
}  // namespace trkctl
