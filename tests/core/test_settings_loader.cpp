// The settings loader over small settings files: defaults, the records it
// builds, and every rule that keeps a server or program out of the model.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <string>

#include "ConfigFixture.h"
#include "core/ConfigModel.h"
#include "core/SettingsLoader.h"

namespace {

using cfgtest::ModelTest;

constexpr const char *kConfigGuid = "c0nf0000-0000-0000-0000-000000000001";
constexpr const char *kGroupGuid = "9e0b0000-0000-0000-0000-000000000001";
constexpr const char *kHereNode = "40de0000-0000-0000-0000-000000000001";
constexpr const char *kOtherNode = "40de0000-0000-0000-0000-000000000002";
constexpr const char *kServerGuid = "5e7e0000-0000-0000-0000-000000000001";

// One configuration: a group, a node on this computer and one on another.
// "@EXE@" in the sections added by a test becomes an existing executable.
const QByteArray kHeader = QByteArray(R"([Common]
ServiceNum=2
File=plant.cfg
[System]
GUID=)") + kConfigGuid + R"(
GroupNum=1
SrvNum=@SRVNUM@
ProgNum=@PROGNUM@
Param_1=complex-pass
Param_2=complex-key
[Groups]
Group_1=Цех №1
[Group_1]
GUID=)" + kGroupGuid + R"(
Id=4
Param_1=group-pass
[Service_1]
GUID=)" + kHereNode + R"(
Computer=trk-test-host
AlarmCPU=90.5
[Service_2]
GUID=)" + kOtherNode + R"(
Computer=other-host
OS_Type=0
)";

class Loader : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_exe = writeText("srv.bin", QByteArray(1234, 'x'));
    }
    // Writes the header plus `sections` and returns the file's path.
    QString settings(const QByteArray &sections, int srvNum = 1, int progNum = 0, const QString &name = "s.ini")
    {
        QByteArray text = kHeader + sections;
        text.replace("@SRVNUM@", QByteArray::number(srvNum));
        text.replace("@PROGNUM@", QByteArray::number(progNum));
        text.replace("@EXE@", QFile::encodeName(m_exe));
        return writeText(name, text);
    }
    QString m_exe;
};

TEST_F(Loader, FileWithoutConfigurationGuidIsRefusedSilently)
{
    const QString p = writeText("noguid.ini", "[Common]\nServiceNum=1\n[System]\nSrvNum=0\n[Service_1]\nGUID=x\n");
    EXPECT_FALSE(LoadSettingsFromINI(p));
    EXPECT_FALSE(LoadSettingsFromINI(path("missing.ini")));
    EXPECT_TRUE(g_ConfigList.isEmpty());
    EXPECT_TRUE(g_ServiceList.isEmpty());
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Loader, BuildsEveryRecordWithItsKeysAndDefaults)
{
    const QString p = settings(QByteArray(R"([Server_1]
Group=)") + kGroupGuid + R"(
GUID=)" + kServerGuid + R"(
Computer=)" + kHereNode + R"(
PathProg=@EXE@
Id=7
Autostart=1
StartTimeout=5
ServerPort=2100
Login=oper
SrvAlarmCPU=70
)");
    ASSERT_TRUE(LoadSettingsFromINI(p));

    ASSERT_EQ(g_ConfigList.size(), 1);
    const SConfigDescr *config = g_ConfigList[0];
    EXPECT_EQ(config->GUID, kConfigGuid);
    EXPECT_EQ(config->ServiceNum, 2);
    EXPECT_EQ(config->GroupNum, 1);
    EXPECT_EQ(config->SrvNum, 1);
    EXPECT_EQ(config->Param_1, "complex-pass");

    ASSERT_EQ(g_GroupList.size(), 1);
    const SGroupDescr *group = g_GroupList[0];
    EXPECT_EQ(group->Name, QString::fromUtf8("Цех №1"));
    EXPECT_EQ(group->ConfigGUID, kConfigGuid);
    EXPECT_EQ(group->Id, 4);
    EXPECT_EQ(group->ClearEvntMaxNum, 100000);
    EXPECT_EQ(group->EvKwitDepth, 2);
    EXPECT_EQ(group->Param_1, "group-pass");
    EXPECT_EQ(group->ConfigParam_1, "complex-pass");
    EXPECT_EQ(group->ConfigParam_2, "complex-key");

    ASSERT_EQ(g_ServiceList.size(), 2);
    const SNodeDescr *here = g_ServiceList[0];
    EXPECT_EQ(here->Computer, "trk-test-host");
    EXPECT_TRUE(here->OS_Type);
    EXPECT_DOUBLE_EQ(here->AlarmCPU, 90.5);
    EXPECT_DOUBLE_EQ(here->WarningCPU, 60.0);
    EXPECT_DOUBLE_EQ(here->WarningHDD, 5.0);
    EXPECT_DOUBLE_EQ(here->AlarmHDD, 0.5);
    EXPECT_FALSE(g_ServiceList[1]->OS_Type);

    ASSERT_EQ(g_SrvList.size(), 1);
    const SSrvDescr *srv = g_SrvList[0];
    EXPECT_STREQ(srv->GUID, kServerGuid);
    EXPECT_STREQ(srv->ConfigGUID, kConfigGuid);
    EXPECT_STREQ(srv->GroupGUID, kGroupGuid);
    EXPECT_STREQ(srv->File, "plant.cfg");
    EXPECT_STREQ(srv->computerName, "trk-test-host");
    EXPECT_EQ(QString::fromLocal8Bit(srv->PathProg), m_exe);
    EXPECT_EQ(QString::fromLocal8Bit(srv->startCommand),
              QString("%1 7 %2/plant.cfg").arg(m_exe, g_sDirPath));
    EXPECT_STREQ(srv->IP_address_1, "localhost");
    EXPECT_STREQ(srv->IP_address_2, "localhost");
    EXPECT_EQ(srv->ServerPort, 2100);
    EXPECT_EQ(srv->Id, 7);
    EXPECT_TRUE(srv->Autostart);
    EXPECT_FALSE(srv->TestSrv);
    EXPECT_EQ(srv->StartTimeout, 5);
    EXPECT_EQ(srv->startCountdown.load(), 5);
    EXPECT_EQ(srv->Login, "oper");
    EXPECT_EQ(srv->SrvAlarmCPU, 70);
    EXPECT_EQ(srv->SrvAlarmMEM, -1);
    EXPECT_FALSE(srv->started.load());
    EXPECT_STREQ(srv->version.versionText[0], "-.-.-.-");
    EXPECT_STREQ(srv->version.versionText[3], "-.-.-.-");
    EXPECT_EQ(srv->version.fileSize, 1234);
    EXPECT_EQ(std::string(srv->version.buildDate).size(), 19u);
    EXPECT_EQ(srv->lock.counts().writers, 0u);   // released after filling
    EXPECT_TRUE(logLines().isEmpty());
}

struct ServerCase {
    const char *name;
    QByteArray section;   // the [Server_1] section
    bool listed;
    QString logText;      // a line containing this is expected; empty: no line at all
};

class ServerRule : public Loader, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerRule, ListsOrSkipsAsConfigured)
{
    ASSERT_TRUE(LoadSettingsFromINI(settings("[Server_1]\n" + GetParam().section)));
    EXPECT_EQ(g_SrvList.size(), GetParam().listed ? 1 : 0);
    if (GetParam().logText.isEmpty())
        EXPECT_TRUE(logLines().isEmpty()) << logLines().join('\n').toStdString();
    else
        EXPECT_TRUE(logHas(GetParam().logText)) << logLines().join('\n').toStdString();
}

QByteArray server(const QByteArray &extra, const QByteArray &node = kHereNode, const QByteArray &group = kGroupGuid)
{
    return "Group=" + group + "\nGUID=" + QByteArray(kServerGuid) + "\nComputer=" + node + "\n" + extra;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServerRule,
    ::testing::Values(
        ServerCase{"RunsHere", server("PathProg=@EXE@\n"), true, ""},
        ServerCase{"NodeGuidInOtherCase", server("PathProg=@EXE@\n", QByteArray(kHereNode).toUpper()), true, ""},
        ServerCase{"Disabled", server("PathProg=@EXE@\nEnabled=0\n"), false,
                   QString("    Сервер: %1     не задействован").arg(kServerGuid)},
        ServerCase{"OtherComputer", server("PathProg=@EXE@\n", kOtherNode), false, ""},
        ServerCase{"UnknownNode", server("PathProg=@EXE@\n", "40de0000-0000-0000-0000-00000000dead"), false, ""},
        ServerCase{"UnknownGroup", server("PathProg=@EXE@\n", kHereNode, "9e0b-unknown"), false, ""},
        ServerCase{"NoGuid", "Group=" + QByteArray(kGroupGuid) + "\nComputer=" + kHereNode + "\nPathProg=@EXE@\n",
                   false, ""},
        ServerCase{"MissingPathProg", server(""), false,
                   "ERROR: отсутствует или пуста секция \"PathProg\" в конфигурационном файле. Сервер: Server_1"},
        ServerCase{"WrongPathProg", server("PathProg=/nonexistent/trk/srv\n"), false,
                   "ERROR: не верно задан путь с исполняемоиу файлу сервера. \"PathProg\" = /nonexistent/trk/srv"},
        ServerCase{"PathProgIsDirectory", server("PathProg=/tmp\n"), false,
                   "ERROR: не верно задан путь с исполняемоиу файлу сервера. \"PathProg\" = /tmp"},
        ServerCase{"AddressTooLong", server("PathProg=@EXE@\nIP_address_1=" + QByteArray(32, 'a') + "\n"), false,
                   "Ключ: IP_address_1 Секция: Server_1"},
        ServerCase{"AddressThatJustFits", server("PathProg=@EXE@\nIP_address_2=" + QByteArray(31, 'a') + "\n"),
                   true, ""},
        ServerCase{"DirectoryTooLong", server("PathProg=@EXE@\nDirectory=/" + QByteArray(255, 'd') + "\n"), false,
                   "Ключ: Directory Секция: Server_1"},
        ServerCase{"IdOutOfRange", server("PathProg=@EXE@\nId=40000\n"), false, "Ключ: Id Секция: Server_1"}),
    [](const ::testing::TestParamInfo<ServerCase> &info) { return std::string(info.param.name); });

TEST_F(Loader, ServerOfLocalHostInOtherLetterCaseIsListed)
{
    g_sCompName = "TRK-Test-HOST";
    ASSERT_TRUE(LoadSettingsFromINI(settings("[Server_1]\n" + server("PathProg=@EXE@\n"))));
    EXPECT_EQ(g_SrvList.size(), 1);
}

TEST_F(Loader, NonAsciiAndCommaPathsReachTheRecordWhole)
{
    ASSERT_TRUE(QDir(dir()).mkpath(QString::fromUtf8("сервер, копия")));
    const QString exe = writeText(QString::fromUtf8("сервер, копия/srv.bin"), "x");
    ASSERT_TRUE(LoadSettingsFromINI(
        settings("[Server_1]\n" + server("PathProg=" + exe.toUtf8() + "\nDirectory=" + exe.toUtf8() + "\n"))));
    ASSERT_EQ(g_SrvList.size(), 1);
    EXPECT_EQ(QString::fromLocal8Bit(g_SrvList[0]->PathProg), exe);
    EXPECT_EQ(QString::fromLocal8Bit(g_SrvList[0]->Directory), exe);
    EXPECT_TRUE(QString::fromLocal8Bit(g_SrvList[0]->startCommand).startsWith(exe + " 0 "));
}

TEST_F(Loader, MissingSecondServerSectionIsSkipped)
{
    ASSERT_TRUE(LoadSettingsFromINI(settings("[Server_1]\n" + server("PathProg=@EXE@\n"), 2)));
    EXPECT_EQ(g_SrvList.size(), 1);
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Loader, HugeCountsInDamagedFileAreNotWalked)
{
    const QString p = settings("[Server_1]\n" + server("PathProg=@EXE@\n"), 2000000000, 2000000000);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(LoadSettingsFromINI(p));
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(g_SrvList.size(), 1);
}

TEST_F(Loader, LoadingTwiceAppendsTwice)
{
    const QString p = settings("[Server_1]\n" + server("PathProg=@EXE@\n") +
                                   "[Program_1]\nGUID=p1\nPathProg=/bin/true\nComputer=" + kHereNode + "\n",
                               1, 1);
    ASSERT_TRUE(LoadSettingsFromINI(p));
    ASSERT_TRUE(LoadSettingsFromINI(p));
    EXPECT_EQ(g_ConfigList.size(), 2);
    EXPECT_EQ(g_GroupList.size(), 2);
    EXPECT_EQ(g_ServiceList.size(), 4);
    EXPECT_EQ(g_SrvList.size(), 2);
    EXPECT_EQ(g_ProgList.size(), 2);
    EXPECT_NE(g_SrvList[0], g_SrvList[1]);
}

TEST_F(Loader, ProgramsOfKnownNodesAreListedWhateverTheirComputer)
{
    const QString p = settings(QByteArray("[Program_1]\nGUID=p-here\nPathProg=/opt/p1\nSystem=") + kConfigGuid +
                                   "\nGroup=" + kGroupGuid + "\nComputer=" + kHereNode +
                                   "\nParameters=-a 1, -b 2 EVENT_END=stop_p1\nDirectory=/var/p1\nAutostart=1"
                                   "\nStartTimeout=3\nLogin=op\nAlarmMEM=50\n"
                                   "[Program_2]\nGUID=p-other\nPathProg=/opt/p2\nComputer=" +
                                   kOtherNode +
                                   "\n"
                                   "[Program_3]\nGUID=p-lost\nPathProg=/opt/p3\nComputer=40de-unknown\n"
                                   "[Program_4]\nGUID=p-nopath\nComputer=" +
                                   kHereNode + "\n",
                               0, 4);
    ASSERT_TRUE(LoadSettingsFromINI(p));
    ASSERT_EQ(g_ProgList.size(), 2);
    const SProgDescr *here = g_ProgList[0];
    EXPECT_STREQ(here->GUID, "p-here");
    EXPECT_EQ(here->Index, 1);
    EXPECT_STREQ(here->ConfigGUID, kConfigGuid);
    EXPECT_STREQ(here->GroupGUID, kGroupGuid);
    EXPECT_STREQ(here->PathProg, "/opt/p1");
    EXPECT_STREQ(here->Parameters, "-a 1, -b 2 EVENT_END=stop_p1");
    EXPECT_STREQ(here->Directory, "/var/p1");
    EXPECT_STREQ(here->computerName, "trk-test-host");
    EXPECT_FALSE(here->stopRequested.load());
    EXPECT_FALSE(here->startRequest.load());
    EXPECT_EQ(here->StartTimeout, 3);
    EXPECT_EQ(here->startCountdown.load(), 3);
    EXPECT_EQ(here->Login, "op");
    EXPECT_EQ(here->AlarmCPU, -1);
    EXPECT_EQ(here->AlarmMEM, 50);

    const SProgDescr *other = g_ProgList[1];
    EXPECT_STREQ(other->GUID, "p-other");
    EXPECT_EQ(other->Index, 2);
    EXPECT_STREQ(other->computerName, "other-host");
    EXPECT_TRUE(other->stopRequested.load());   // Autostart 0: starts in the manual-stop state
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Loader, ProgramWithOverlongParametersIsRefusedWithLogLine)
{
    const QString p = settings(QByteArray("[Program_1]\nGUID=p1\nPathProg=/opt/p1\nComputer=") + kHereNode +
                                   "\nParameters=" + QByteArray(256, 'p') + "\n",
                               0, 1);
    ASSERT_TRUE(LoadSettingsFromINI(p));
    EXPECT_TRUE(g_ProgList.isEmpty());
    EXPECT_TRUE(logHas("Ключ: Parameters Секция: Program_1")) << logLines().join('\n').toStdString();
}

TEST_F(Loader, ServiceFileNameThatDoesNotFitRefusesServers)
{
    QByteArray text = kHeader + "[Server_1]\n" + server("PathProg=@EXE@\n");
    text.replace("File=plant.cfg", "File=" + QByteArray(32, 'f'));
    text.replace("@SRVNUM@", "1");
    text.replace("@PROGNUM@", "0");
    text.replace("@EXE@", QFile::encodeName(m_exe));
    ASSERT_TRUE(LoadSettingsFromINI(writeText("longfile.ini", text)));
    EXPECT_TRUE(g_SrvList.isEmpty());
    EXPECT_TRUE(logHas("Ключ: File Секция: Server_1"));
}

}  // namespace
