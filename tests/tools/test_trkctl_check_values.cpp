// "trkctl config check" over values the service would read as something else
// than is written: each is reported once, as an error (or as a warning where
// the service's reading is plausibly what was meant), and decides the result.
#include <gtest/gtest.h>

#include <QHostInfo>
#include <QTemporaryDir>
#include <cstring>

#include "support/TestSupport.h"

namespace {

struct BadValue {
    const char *name;
    const char *from;     // replaced in the demo configuration...
    const char *to;       // ...by this
    int exitCode;
    // It must appear exactly once; a second copy of the same finding would fail the test.
    const char *says;     // the finding, exactly once in the report
    // Checked separately from says, so a row whose finding text is not an ERROR or WARNING still
    // proves the totals.
    const char *tally;    // the counts of the result line
};

class CheckValue : public ::testing::TestWithParam<BadValue> {};

// Counts matches starting at every position, so overlapping ones count too: "aa" occurs twice in
// "aaa". With an empty pattern, find matches at every position from 0 to size, which gives
// text.size() + 1.
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_P(CheckValue, IsReportedOnceWithItsWeight)
{
    const BadValue &v = GetParam();
    // A local temporary directory, deleted when the test body returns, including after a failed
    // ASSERT.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray text = trktest::readFile(TRK_SOURCE_DIR "/docs/examples/demo-config.ini");
    ASSERT_FALSE(text.isEmpty());
    text.replace("@COMPUTER@", QHostInfo::localHostName().toUtf8());
    text.replace("@DEMO_SERVER@", TRK_BUILD_DIR "/tools/trk-demo-server/trk-demo-server");
    ASSERT_TRUE(text.contains(v.from)) << v.from;
    // Unlike a replace-all, this changes only the first occurrence. Keys such as "Id=2" or
    // "Autostart=1" can appear in more than one section, and each row must break exactly one
    // value; "GroupIdWord" adds "\n\n[Service_1]" to pin the Id line that comes just before that
    // section.
    text.replace(text.indexOf(v.from), int(strlen(v.from)), v.to);
    const QString file = dir.path() + "/plant.ini";
    ASSERT_TRUE(trktest::writeFile(file, text));

    std::string out;
    // 0 means the report has at most warnings; 1 means it has at least one error.
    EXPECT_EQ(trktest::runProgram({TRKCTL_BIN, "config", "check", file.toStdString()}, 60000, &out), v.exitCode)
        << out;
    // This catches a value that is reported twice, for example once by the loader and again by the
    // check. In the "AlarmOffIsFine" and "PlusSignReadsAsWritten" rows, says equals tally, so the
    // result line itself must appear once.
    EXPECT_EQ(occurrences(out, v.says), 1u) << "expected once: " << v.says << "\n---\n" << out;
    // The tally holds the counts only, so "1 error(s)" also accepts any number of warnings.
    EXPECT_NE(out.find(v.tally), std::string::npos) << out;
}

// Rows with exit code 0 cover values that must not be counted as errors: "no" is reported as a
// warning, -1 and "+21001" as nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckValue,
    ::testing::Values(
        BadValue{"AutostartYes", "Autostart=1", "Autostart=yes", 1,
                 "ERROR: [Server_1] Autostart=yes is not a number: the service reads 0 (manual start",
                 "1 error(s), 0 warning(s)"},
        BadValue{"AutostartTrue", "Autostart=1", "Autostart=True", 1, "[Server_1] Autostart=True is not a number",
                 "1 error(s)"},
        BadValue{"AutostartNoIsMeant", "Autostart=1", "Autostart=no", 0,
                 "WARNING: [Server_1] Autostart=no is not a number: the service reads 0 (manual start: it never "
                 "starts by itself), which \"no\" seems to mean",
                 "0 error(s), 1 warning(s)"},
        BadValue{"EnabledOn", "Name=demo-1", "Name=demo-1\nEnabled=on", 1,
                 "ERROR: [Server_1] Enabled=on is not a number: the service reads 0 (disabled", "1 error(s)"},
        BadValue{"PortWord", "ServerPort=21001", "ServerPort=notaport", 1,
                 "ERROR: [Server_1] ServerPort=notaport is not a port number: the service reads port 0",
                 "1 error(s), 0 warning(s)"},
        BadValue{"PortTooLarge", "ServerPort=21001", "ServerPort=70000", 1,
                 "ERROR: [Server_1] ServerPort=70000 is not a port number (1 to 65535)", "1 error(s)"},
        BadValue{"PortZero", "ServerPort=21001", "ServerPort=0", 1, "[Server_1] ServerPort=0 is not a port number",
                 "1 error(s)"},
        BadValue{"PortWithDecimals", "ServerPort=21001", "ServerPort=21001.0", 1,
                 "[Server_1] ServerPort=21001.0 is not a port number", "1 error(s)"},
        BadValue{"TimeoutWord", "StartTimeout=5", "StartTimeout=five", 1,
                 "ERROR: [Server_2] StartTimeout=five is not a whole number of seconds: the service reads 0",
                 "1 error(s), 0 warning(s)"},
        BadValue{"TimeoutWithUnit", "StartTimeout=5", "StartTimeout=5s", 1, "[Server_2] StartTimeout=5s is not",
                 "1 error(s)"},
        BadValue{"TimeoutNegative", "StartTimeout=5", "StartTimeout=-5", 0,
                 "WARNING: [Server_2] StartTimeout=-5 is negative", "0 error(s), 1 warning(s)"},
        BadValue{"IdWord", "Id=2", "Id=two", 1, "ERROR: [Server_2] Id=two is not a whole number: the service reads 0",
                 "1 error(s), 0 warning(s)"},
        // Refused by the loader itself: its own line, with the English beside it.
        BadValue{"IdTooLarge", "Id=2", "Id=70000", 1,
                 "Ключ: Id Секция: Server_2     Предел: 32767 (the value does not fit its field", "1 error(s), 0 warning(s)"},
        BadValue{"CountWord", "SrvNum=2", "SrvNum=two", 1,
                 "ERROR: [System] SrvNum=two is not a whole number", "1 error(s), 0 warning(s)"},
        BadValue{"ThresholdWithComma", "WarningCPU=60", "WarningCPU=60,5", 1,
                 "ERROR: [Service_1] WarningCPU=60,5 is not a number", "1 error(s)"},
        BadValue{"ThresholdPercent", "AlarmCPU=85", "AlarmCPU=85%", 1, "[Service_1] AlarmCPU=85% is not a number",
                 "1 error(s)"},
        BadValue{"GroupIdWord", "Id=1\n\n[Service_1]", "Id=first\n\n[Service_1]", 1,
                 "ERROR: [Group_1] Id=first is not a whole number", "1 error(s)"},
        BadValue{"AlarmOffIsFine", "StartTimeout=5", "StartTimeout=5\nSrvAlarmCPU=-1", 0, "0 error(s), 0 warning(s)",
                 "0 error(s), 0 warning(s)"},
        BadValue{"PlusSignReadsAsWritten", "ServerPort=21001", "ServerPort=+21001", 0, "0 error(s), 0 warning(s)",
                 "0 error(s), 0 warning(s)"}),
    [](const ::testing::TestParamInfo<BadValue> &i) { return std::string(i.param.name); });

}  // namespace
