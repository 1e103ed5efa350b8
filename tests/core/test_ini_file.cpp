// The INI reader and writer: defaults, values with commas, non-ASCII text,
// rewriting from scratch.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "core/IniFile.h"
#include "support/TestSupport.h"

namespace {

class IniTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString write(const QByteArray &text, const QString &name = "settings.ini")
    {
        const QString p = m_dir.path() + "/" + name;
        EXPECT_TRUE(trktest::writeFile(p, text));
        return p;
    }
    QTemporaryDir m_dir;
};

struct RawValueCase {
    const char *name;
    const char *line;       // as typed in the file, after "Parameters="
    const char *expected;   // the text read back
};

class IniRawValue : public IniTest, public ::testing::WithParamInterface<RawValueCase> {};

TEST_P(IniRawValue, ComesBackWhole)
{
    const QString p = write(QByteArray("[Program_1]\nParameters=") + GetParam().line + "\nNext=1\n");
    CReadINI ini(p);
    QString out;
    const int length = ini.GetPrivateProfileString_("Program_1", "Parameters", "default", out);
    EXPECT_EQ(out.toStdString(), std::string(GetParam().expected));
    EXPECT_EQ(length, out.size());
    EXPECT_EQ(ini.GetPrivateProfileInt_("Program_1", "Next", 0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IniRawValue,
    ::testing::Values(RawValueCase{"Plain", "-v -n 5", "-v -n 5"},
                      RawValueCase{"CommaAndBlank", "-a 1, -b 2", "-a 1, -b 2"},
                      RawValueCase{"CommaInPath", "/opt/a,b/srv", "/opt/a,b/srv"},
                      RawValueCase{"EmptyPieces", "a,,b,", "a,,b,"},
                      RawValueCase{"OnlyComma", ",", ","},
                      RawValueCase{"Quoted", "\"x, y\"", "x, y"},
                      RawValueCase{"CommaThenComment", "a, b ; note", "a, b"},
                      RawValueCase{"EscapedBackslash", "C:\\\\dir\\\\x, y", "C:\\dir\\x, y"},
                      RawValueCase{"Utf8WithComma", "Цех №1, линия 2", "Цех №1, линия 2"},
                      RawValueCase{"Utf8", "Цех №1", "Цех №1"}),
    [](const ::testing::TestParamInfo<RawValueCase> &info) { return std::string(info.param.name); });

TEST_F(IniTest, CommaValueOfOtherSectionIsNotTaken)
{
    const QString p = write("[A]\nP=1,2\n[B]\nP=3,4\n");
    CReadINI ini(p);
    QString out;
    ini.GetPrivateProfileString_("B", "P", "", out);
    EXPECT_EQ(out, "3,4");
}

TEST_F(IniTest, CommaValueInFileWithByteOrderMarkAndCrLf)
{
    const QString p = write("\xef\xbb\xbf[Program_1]\r\nParameters=/opt/a,b\r\n");
    CReadINI ini(p);
    QString out;
    ini.GetPrivateProfileString_("Program_1", "Parameters", "", out);
    EXPECT_EQ(out, "/opt/a,b");
}

TEST_F(IniTest, MissingKeyOrFileGivesDefault)
{
    CReadINI ini(write("[S]\nA=1\n"));
    QString out = "old";
    EXPECT_EQ(ini.GetPrivateProfileString_("S", "B", "dflt", out), 4);
    EXPECT_EQ(out, "dflt");
    EXPECT_EQ(ini.GetPrivateProfileInt_("T", "A", 42), 42);
    EXPECT_DOUBLE_EQ(ini.GetPrivateProfileDouble("S", "X", 0.5), 0.5);

    CReadINI none(m_dir.path() + "/absent.ini");
    EXPECT_EQ(none.GetPrivateProfileInt_("S", "A", 7), 7);
    EXPECT_FALSE(QFile::exists(m_dir.path() + "/absent.ini"));
}

TEST_F(IniTest, EmptySectionOrKeyLeavesOutputAlone)
{
    CReadINI ini(write("[S]\nA=1\n"));
    QString out = "untouched";
    EXPECT_EQ(ini.GetPrivateProfileString_("", "A", "d", out), -1);
    EXPECT_EQ(ini.GetPrivateProfileString_("S", "", "d", out), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(ini.GetPrivateProfileInt_("", "A", 9), 9);
    EXPECT_DOUBLE_EQ(ini.GetPrivateProfileDouble("S", "", 2.5), 2.5);
}

TEST_F(IniTest, NumbersAreParsed)
{
    CReadINI ini(write("[S]\nI=-17\nBad=abc\nD=85.5\nE=\n"));
    EXPECT_EQ(ini.GetPrivateProfileInt_("S", "I", 0), -17);
    EXPECT_EQ(ini.GetPrivateProfileInt_("S", "Bad", 5), 0);   // present but no integer
    EXPECT_EQ(ini.GetPrivateProfileInt_("S", "E", 5), 0);
    EXPECT_DOUBLE_EQ(ini.GetPrivateProfileDouble("S", "D", 0), 85.5);
}

TEST_F(IniTest, DateTimeUsesDayMonthYearFormat)
{
    CReadINI ini(write("[S]\nT=07.12.2026 14:05:09\n"));
    const QDateTime dflt = QDateTime::fromSecsSinceEpoch(0);
    EXPECT_EQ(ini.GetPrivateProfileDateTime("S", "T", dflt), QDateTime(QDate(2026, 12, 7), QTime(14, 5, 9)));
    EXPECT_EQ(ini.GetPrivateProfileDateTime("S", "Missing", dflt), dflt);
}

TEST_F(IniTest, WrittenTextReadsBackUnchanged)
{
    const QString p = m_dir.path() + "/written.ini";
    const QString group = QString::fromUtf8("Группа управления №1");
    const QString path = QString::fromUtf8("/opt/НОВРА/сервер, копия/srv");
    const QString params = QString::fromUtf8("-a 1, -b 2;3 \"q\" \\x");
    const QDateTime when(QDate(2026, 1, 31), QTime(23, 59, 58));
    {
        CWriteINI ini(p);
        ini.WritePrivateProfileString_("Groups", "Group_1", group);
        ini.WritePrivateProfileString_("Server_1", "PathProg", path);
        ini.WritePrivateProfileString_("Program_1", "Parameters", params);
        ini.WritePrivateProfileInt_("System", "SrvNum", 3);
        ini.WritePrivateProfileDouble("Service_1", "AlarmHDD", 0.25);
        ini.WritePrivateProfileDateTime("System", "Stamp", when);
        ASSERT_TRUE(ini.sync());
    }
    CReadINI ini(p);
    QString out;
    ini.GetPrivateProfileString_("Groups", "Group_1", "", out);
    EXPECT_EQ(out, group);
    ini.GetPrivateProfileString_("Server_1", "PathProg", "", out);
    EXPECT_EQ(out, path);
    ini.GetPrivateProfileString_("Program_1", "Parameters", "", out);
    EXPECT_EQ(out, params);
    EXPECT_EQ(ini.GetPrivateProfileInt_("System", "SrvNum", 0), 3);
    EXPECT_DOUBLE_EQ(ini.GetPrivateProfileDouble("Service_1", "AlarmHDD", 0), 0.25);
    EXPECT_EQ(ini.GetPrivateProfileDateTime("System", "Stamp", QDateTime()), when);
}

TEST_F(IniTest, WriterStartsFromAnEmptyFile)
{
    const QString p = write("[Old]\nA=1\n[Common]\nNumConf=5\nPath_5=/x\n");
    {
        CWriteINI ini(p);
        ini.WritePrivateProfileInt_("Common", "NumConf", 1);
    }
    CReadINI ini(p);
    EXPECT_EQ(ini.GetPrivateProfileInt_("Common", "NumConf", 0), 1);
    EXPECT_FALSE(ini.contains("Old", "A"));
    EXPECT_FALSE(ini.contains("Common", "Path_5"));
    EXPECT_EQ(ini.sections(), QStringList{"Common"});
}

TEST_F(IniTest, CreateNewIniFileTruncates)
{
    const QString p = write("[S]\nA=1\n");
    ASSERT_TRUE(CParseINI::CreateNewIniFile(p));
    EXPECT_EQ(QFile(p).size(), 0);
    EXPECT_FALSE(CParseINI::CreateNewIniFile(m_dir.path() + "/no/such/dir/x.ini"));
}

TEST(IniHighestIndex, FindsLargestNumberedName)
{
    EXPECT_EQ(IniHighestIndex({"Common", "Server_2", "Server_10", "Server_x", "Program_40"}, "Server_"), 10);
    EXPECT_EQ(IniHighestIndex({"Common"}, "Server_"), 0);
}

}  // namespace
