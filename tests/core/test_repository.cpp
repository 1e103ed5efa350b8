// The configuration repository: the index, the packed files it lists, the
// stored password, and no temporary file left behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <string>

#include "ConfigFixture.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "core/Repository.h"
#include "core/ServicePaths.h"

namespace {

using cfgtest::ModelTest;

QByteArray settingsText(const QByteArray &configGuid, bool withProgram = false)
{
    QByteArray text = "[Common]\nServiceNum=1\nFile=plant.cfg\n[System]\nGUID=" + configGuid +
                      "\nGroupNum=0\nSrvNum=0\nProgNum=" + (withProgram ? "1" : "0") +
                      "\n[Service_1]\nGUID=node-1\nComputer=trk-test-host\n";
    if (withProgram)
        text += "[Program_1]\nGUID=prog-1\nPathProg=/bin/true\nComputer=node-1\n";
    return text;
}

class Repo : public ModelTest {
protected:
    QString packed(const QString &name, const QByteArray &plain)
    {
        QByteArray data;
        EXPECT_TRUE(PackConfigureData(plain, &data));
        return writeText(name, data);
    }
    void index(const QStringList &entries, const QString &password = "0a1b2c", const QString &key = "c0ffee")
    {
        ASSERT_TRUE(WriteRepositoryIndex(indexPath(), entries, password, key));
    }
    QString indexPath() const { return path("SrvCfg.ini"); }
    QStringList leftInTmp() const { return QDir(tmpDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
};

TEST_F(Repo, MissingIndexIsReported)
{
    RepositoryLoad();
    EXPECT_TRUE(logHas("Не найдено хранилище конфигураций: " + GetConfigStorePath()))
        << logLines().join('\n').toStdString();
    EXPECT_TRUE(g_ConfigList.isEmpty());
}

struct PasswordCase {
    const char *name;
    const char *password;
    const char *key;
};

class RepoDefaultPassword : public Repo, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(RepoDefaultPassword, LoadsNothingWhateverNumConfSays)
{
    const QString cfg = packed("a.cfg", settingsText("cfg-a"));
    index({cfg}, GetParam().password, GetParam().key);
    RepositoryLoad();
    EXPECT_TRUE(logHas("Невозможна загрузка конфигураций: У службы задан пароль по умолчанию!"));
    EXPECT_FALSE(logHas("Список загружаемых конфигураций:"));
    EXPECT_TRUE(g_ConfigList.isEmpty());
    EXPECT_TRUE(ConfigList().isEmpty());
    EXPECT_TRUE(RepositoryHasDefaultPassword());
}

INSTANTIATE_TEST_SUITE_P(States, RepoDefaultPassword,
                         ::testing::Values(PasswordCase{"NeitherSet", "", ""},
                                           PasswordCase{"KeyMissing", "0a1b2c", ""},
                                           PasswordCase{"PasswordMissing", "", "c0ffee"}),
                         [](const ::testing::TestParamInfo<PasswordCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Repo, LoadsListedConfigurationsAndRemembersPassword)
{
    const QString a = packed("a.cfg", settingsText("cfg-a"));
    const QString b = packed("b.cfg", settingsText("cfg-b"));
    index({a, b}, "5ec2e7", "ab12");
    RepositoryLoad();
    EXPECT_EQ(RepositoryPassword(), "5ec2e7");
    EXPECT_EQ(RepositoryPublicKey(), "ab12");
    EXPECT_FALSE(RepositoryHasDefaultPassword());
    ASSERT_EQ(g_ConfigList.size(), 2);
    EXPECT_EQ(g_ConfigList[0]->GUID, "cfg-a");
    EXPECT_EQ(g_ConfigList[1]->GUID, "cfg-b");
    EXPECT_EQ(ConfigList(), (QStringList{a, b}));
    const QStringList log = logLines();
    const QStringList expected{"Список загружаемых конфигураций: ", "  1.     " + a + "     ",
                               "    + Загружена ", "  2.     " + b + "     ", "    + Загружена "};
    EXPECT_EQ(log, expected) << log.join('\n').toStdString();
}

TEST_F(Repo, MissingEntryIsReportedByAbsolutePathAndNextLoads)
{
    const QString b = packed("b.cfg", settingsText("cfg-b"));
    index({"gone.cfg", b});   // relative: taken in the service directory
    RepositoryLoad();
    EXPECT_TRUE(logHas(QString("  ОШИБКА. Конфигурация \"%1\" не найдена.").arg(path("gone.cfg"))))
        << logLines().join('\n').toStdString();
    EXPECT_EQ(ConfigList(), QStringList{b});
    ASSERT_EQ(g_ConfigList.size(), 1);
    EXPECT_EQ(g_ConfigList[0]->GUID, "cfg-b");
}

TEST_F(Repo, RelativeEntryIsLoadedFromServiceDirectory)
{
    packed("rel.cfg", settingsText("cfg-rel"));
    index({"rel.cfg"});
    RepositoryLoad();
    EXPECT_EQ(ConfigList(), QStringList{path("rel.cfg")});
}

struct BadEntryCase {
    const char *name;
    QByteArray content;
    const char *logText;
};

class RepoBadEntry : public Repo, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(RepoBadEntry, IsRefusedAndLeavesNoTemporaryFile)
{
    const QString bad = writeText("bad.cfg", GetParam().content);
    const QString good = packed("good.cfg", settingsText("cfg-good"));
    index({bad, good});
    RepositoryLoad();
    EXPECT_TRUE(logHas(QString(GetParam().logText))) << logLines().join('\n').toStdString();
    EXPECT_EQ(ConfigList(), QStringList{good});
    EXPECT_TRUE(leftInTmp().isEmpty()) << leftInTmp().join(' ').toStdString();
}

QByteArray packedWithoutGuid()
{
    QByteArray data;
    PackConfigureData("[Common]\nServiceNum=0\n", &data);
    return data;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RepoBadEntry,
    ::testing::Values(
        BadEntryCase{"PlainSettingsFile", settingsText("cfg-plain"), "Не верный формат конфигурационного файла:"},
        BadEntryCase{"DamagedPackedFile", "#LZ2 this is not lzop data", "Не верный формат конфигурационного файла:"},
        BadEntryCase{"EmptyFile", "", "Не верный формат конфигурационного файла:"},
        BadEntryCase{"PackedWithoutConfigurationGuid", packedWithoutGuid(), "    - Ошибка загрузки"}),
    [](const ::testing::TestParamInfo<BadEntryCase> &info) { return std::string(info.param.name); });

TEST_F(Repo, SuccessfulLoadLeavesNoTemporaryFile)
{
    index({packed("a.cfg", settingsText("cfg-a"))});
    RepositoryLoad();
    ASSERT_EQ(g_ConfigList.size(), 1);
    EXPECT_TRUE(leftInTmp().isEmpty()) << leftInTmp().join(' ').toStdString();
}

TEST_F(Repo, UnpackConfigureGivesTemporaryCopyOfSettings)
{
    const QByteArray plain = settingsText("cfg-u") + "Name=Цех №1, линия\n";
    const QString temp = UnpackConfigure(packed("u.cfg", plain));
    ASSERT_FALSE(temp.isEmpty());
    // Plain settings stay in the service directory, under a name a start removes.
    EXPECT_TRUE(temp.startsWith(g_sDirPath + ".trk-tmp-cfg-")) << temp.toStdString();
    EXPECT_TRUE(leftInTmp().isEmpty()) << leftInTmp().join(' ').toStdString();
    EXPECT_EQ(trktest::readFile(temp), plain);
    QFile::remove(temp);
}

TEST_F(Repo, UnpackConfigureReportsUnreadableFile)
{
    EXPECT_TRUE(UnpackConfigure(path("absent.cfg")).isEmpty());
    EXPECT_TRUE(logHas("Невозможно открыть файл конфигурации: " + path("absent.cfg")));
}

TEST_F(Repo, EachLoadStartsFromEmptyProgramAndConfigurationLists)
{
    index({packed("a.cfg", settingsText("cfg-a", true))});
    RepositoryLoad();
    ASSERT_EQ(g_ProgList.size(), 1);
    ASSERT_EQ(ConfigList().size(), 1);

    index({});
    RepositoryLoad();
    EXPECT_TRUE(g_ProgList.isEmpty());
    EXPECT_TRUE(ConfigList().isEmpty());
}

TEST_F(Repo, HugeNumConfIsNotWalked)
{
    const QString a = packed("a.cfg", settingsText("cfg-a"));
    index({a});
    {
        // Only the count is damaged.
        CReadINI check(indexPath());
        ASSERT_EQ(check.GetPrivateProfileInt_("Common", "NumConf", 0), 1);
    }
    QByteArray text = trktest::readFile(indexPath());
    text.replace("NumConf=1", "NumConf=2000000000");
    ASSERT_TRUE(trktest::writeFile(indexPath(), text));
    RepositoryLoad();
    EXPECT_EQ(ConfigList(), QStringList{a});
}

TEST_F(Repo, IndexRoundTripKeepsNonAsciiPaths)
{
    const QStringList paths{QString::fromUtf8("/var/НОВРА/цех 1, линия.cfg"), "/var/b.cfg"};
    SetConfigList(paths);
    SetRepositoryPassword("aa55", "bb66");
    ASSERT_TRUE(RepositorySaveIndex());
    CReadINI ini(indexPath());
    EXPECT_EQ(ini.GetPrivateProfileInt_("Common", "NumConf", 0), 2);
    QString out;
    ini.GetPrivateProfileString_("Common", "Path_1", "", out);
    EXPECT_EQ(out, paths[0]);
    ini.GetPrivateProfileString_("Password", "1", "", out);
    EXPECT_EQ(out, "aa55");
    ini.GetPrivateProfileString_("Password", "2", "", out);
    EXPECT_EQ(out, "bb66");
}

TEST(ConfigListEdit, AddAndRemoveIgnoreLetterCase)
{
    SetConfigList({"/srv/A.cfg"});
    EXPECT_FALSE(ConfigListAdd("/srv/a.CFG"));
    EXPECT_TRUE(ConfigListAdd("/srv/b.cfg"));
    EXPECT_TRUE(ConfigListRemove("/SRV/a.cfg"));
    EXPECT_FALSE(ConfigListRemove("/srv/a.cfg"));
    EXPECT_EQ(ConfigList(), QStringList{"/srv/b.cfg"});
}

TEST(PackedData, RoundTripsAnyBytes)
{
    QByteArray plain = QString::fromUtf8("[Groups]\nGroup_1=Цех\n").toUtf8();
    for (int i = 0; i < 5000; ++i)
        plain += char(i * 7);
    QByteArray packedData, back;
    ASSERT_TRUE(PackConfigureData(plain, &packedData));
    EXPECT_TRUE(packedData.startsWith("#LZ2"));
    ASSERT_TRUE(UnpackConfigureData(packedData, &back));
    EXPECT_EQ(back, plain);
    EXPECT_FALSE(UnpackConfigureData(plain, &back));
    EXPECT_FALSE(UnpackConfigureData(packedData.left(packedData.size() / 2), &back));
}

}  // namespace
