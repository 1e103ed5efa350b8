// "trkctl config check" beyond the loader: the file name the service would
// refuse, counts that do not match the sections, malformed GUIDs and start
// programs this computer cannot run.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>

#include "support/TestSupport.h"

namespace {

struct Finding {
    const char *name;
    // In the "NoFile" row this text includes the line end, so replacing it with "" removes the
    // whole line rather than leaving an empty one.
    const char *from;   // replaced in the demo configuration...
    // Either placeholder is replaced by the path of a file created in this test's temporary
    // directory.
    const char *to;     // ...by this ("@SCRIPT@", "@TEXT@": files made by the test)
    int exitCode;
    const char *says;
};

// Each parameter gets a fresh fixture, so every row works in its own temporary directory.
class CheckFinding : public ::testing::TestWithParam<Finding> {
protected:
    // A failed assertion here stops the test before make() could write outside a valid directory.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Writes text to name inside the temporary directory and returns the full path; failures are
    // recorded with EXPECT so the test still goes on to report trkctl's output.
    QString make(const char *name, const QByteArray &text, bool executable)
    {
        const QString p = m_dir.path() + "/" + name;
        EXPECT_TRUE(trktest::writeFile(p, text));
        if (executable) {
            // Adds the owner execute bit while keeping the bits the file already has.
            EXPECT_TRUE(QFile::setPermissions(p, QFile::permissions(p) | QFileDevice::ExeOwner));
        }
        return p;
    }
    QTemporaryDir m_dir;
};

TEST_P(CheckFinding, IsReportedWithItsWeight)
{
    const Finding &f = GetParam();
    // The demo configuration holds placeholders that must be filled in before trkctl can check it
    // against this machine.
    QByteArray text = trktest::readFile(TRK_SOURCE_DIR "/docs/examples/demo-config.ini");
    ASSERT_FALSE(text.isEmpty());
    text.replace("@COMPUTER@", QHostInfo::localHostName().toUtf8());
    // The demo server's path from the build tree gives the clean case a start program that
    // actually exists.
    text.replace("@DEMO_SERVER@", TRK_BUILD_DIR "/tools/trk-demo-server/trk-demo-server");
    QByteArray to = f.to;
    // Both helper files are created on every row, even where the replacement text names neither
    // placeholder.
    to.replace("@SCRIPT@", QFile::encodeName(make("server.sh", "#!/bin/sh\nexec sleep 100\n", true)));
    // This file is also made executable, so that "TextIsNoProgram" can only be reported because of
    // its contents, not because the execute bit is missing.
    to.replace("@TEXT@", QFile::encodeName(make("server.txt", "echo not a program\n", true)));
    // Without this check, an edited demo configuration could make the replacement do nothing, and
    // a row might pass without testing its finding; "Clean" replaces the text with itself and
    // depends on this check alone.
    ASSERT_TRUE(text.contains(f.from)) << f.from;
    // QByteArray::replace changes every occurrence of from, not just the first.
    text.replace(f.from, to);
    const QString file = make("plant.ini", text, false);

    std::string out;
    // Exit code 1 goes with any ERROR line; rows with only a WARNING expect 0, such as SrvNum=1
    // against two [Server_N] sections.
    EXPECT_EQ(trktest::runProgram({TRKCTL_BIN, "config", "check", file.toStdString()}, 60000, &out), f.exitCode)
        << out;
    // Only a substring is required, so "FileTooLong" checks the shared wording without depending
    // on how the long name is echoed.
    EXPECT_NE(out.find(f.says), std::string::npos) << out;
}

// The lambda names each instance after Finding::name, so names must be unique and valid in gtest
// test names.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckFinding,
    ::testing::Values(
        Finding{"Clean", "File=demo.cfg", "File=demo.cfg", 0, "0 error(s), 0 warning(s)"},
        Finding{"NoFile", "File=demo.cfg\n", "", 1, "ERROR: no \"File\" in [Common]: the service refuses the upload"},
        Finding{"FileInAnotherFolder", "File=demo.cfg", "File=../demo.cfg", 1,
                "ERROR: File=../demo.cfg: the service refuses it"},
        Finding{"FileIsTheLog", "File=demo.cfg", "File=trkservice.log", 1,
                "ERROR: File=trkservice.log: the service refuses it"},
        Finding{"FileTooLong", "File=demo.cfg", "File=a-very-long-name-for-a-configuration.cfg", 1,
                "the service refuses it"},
        Finding{"FewerServersCounted", "SrvNum=2", "SrvNum=1", 0,
                "WARNING: SrvNum=1 but the file has 2 [Server_N] section(s)"},
        Finding{"MoreGroupsCounted", "GroupNum=1", "GroupNum=3", 0,
                "WARNING: GroupNum=3 but the file has 1 [Group_N] section(s)"},
        Finding{"GuidWithSeparator", "GUID=6f1f3c1e-5a0b-4f7e-9d3c-000000000012",
                "GUID=6f1f3c1e|5a0b", 1, "ERROR: [Server_2] GUID=6f1f3c1e|5a0b is malformed"},
        Finding{"GuidWithBlank", "GUID=4f1d2c3b-7a65-4e2d-9c1b-0d5e6f708192", "GUID=cfg 1", 1,
                "ERROR: [System] GUID=cfg 1 is malformed"},
        Finding{"ScriptStarts", "PathProg=" TRK_BUILD_DIR "/tools/trk-demo-server/trk-demo-server\nId=2",
                "PathProg=@SCRIPT@\nId=2", 0, "0 error(s)"},
        Finding{"TextIsNoProgram", "PathProg=" TRK_BUILD_DIR "/tools/trk-demo-server/trk-demo-server\nId=2",
                "PathProg=@TEXT@\nId=2", 1, "neither an ELF program nor a \"#!\" script"}),
    [](const ::testing::TestParamInfo<Finding> &i) { return std::string(i.param.name); });

}  // namespace
