// What trkctl leaves on the operator's disk from a real service: the files
// of "trkctl files" are the owner's only, never replace a file without
// --force, never write through a planted link, and keep a configuration that
// calls itself versions.txt; "find", "repo status" and "monitor ping" answer
// in JSON, and "repo status" says when the repository password is not set.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Repository.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"
#include "TrkctlRun.h"

namespace {

using trktest::ChildProcess;

unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xffffu;
}

// A service whose one configuration (no servers) carries a complex password
// and is stored under `file`; `withPassword` gives the index a stored password.
class SavedFiles : public ::testing::Test {
protected:
    void startService(const QString &file, bool withPassword = true)
    {
        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        set.file = file;
        set.complexParam1 = "0123456789ABCDEF";
        set.complexParam2 = "ABCDEF";
        QByteArray packed;
        ASSERT_TRUE(PackConfigureData(set.settings(), &packed));
        ASSERT_TRUE(trktest::writeFile(dir.path() + "/" + file, packed));
        ASSERT_TRUE(WriteRepositoryIndex(dir.path() + "/SrvCfg.ini", {dir.path() + "/" + file},
                                         withPassword ? "0123ABCD" : "", withPassword ? "ABCDEF0123" : ""));
        stored = packed;
        const QString log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(log, "- запущен", 20000)) << trktest::readFile(log).toStdString();
        ASSERT_TRUE(out.isValid());
    }
    void TearDown() override
    {
        svc.signal(SIGTERM);
        int st = 0;
        svc.waitExit(60000, &st);
    }
    int files(std::vector<std::string> extra, std::string *text)
    {
        std::vector<std::string> args{"files", "127.0.0.1", "--out", outDir().toStdString()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Trkctl(args, text);
    }
    QString outDir() const { return out.path() + "/saved"; }

    QTemporaryDir dir;
    QTemporaryDir out;
    trktest::SupervisedSet set;
    QByteArray stored;
    ChildProcess svc;
};

TEST_F(SavedFiles, AreTheOwnersOnlyInADirectoryMadePrivate)
{
    startService("plant.cfg");
    std::string text;
    ASSERT_EQ(files({}, &text), 0) << text;
    EXPECT_EQ(modeOf(outDir()), 0700u);
    EXPECT_TRUE(trktest::readFile(outDir() + "/plant.cfg") == stored);
    EXPECT_EQ(modeOf(outDir() + "/plant.cfg"), 0600u);
    EXPECT_EQ(modeOf(outDir() + "/versions.txt"), 0600u);
}

TEST_F(SavedFiles, ExistingFileIsKeptWithoutForceAndNothingIsWritten)
{
    startService("plant.cfg");
    ASSERT_TRUE(QDir().mkpath(outDir()));
    ASSERT_TRUE(trktest::writeFile(outDir() + "/plant.cfg", "mine\n"));
    std::string text;
    EXPECT_EQ(files({}, &text), 1) << text;
    EXPECT_NE(text.find("nothing written (add --force to replace)"), std::string::npos) << text;
    EXPECT_EQ(trktest::readFile(outDir() + "/plant.cfg"), QByteArray("mine\n"));
    EXPECT_FALSE(QFileInfo::exists(outDir() + "/versions.txt"));

    ASSERT_EQ(files({"--force"}, &text), 0) << text;
    EXPECT_TRUE(trktest::readFile(outDir() + "/plant.cfg") == stored);
    EXPECT_EQ(modeOf(outDir() + "/plant.cfg"), 0600u);
}

// A link planted in DIR, under either name trkctl writes, never sends its
// bytes to the file it points to.
class PlantedLink : public SavedFiles, public ::testing::WithParamInterface<const char *> {};

TEST_P(PlantedLink, IsReplacedNeverWrittenThrough)
{
    startService("plant.cfg");
    ASSERT_TRUE(QDir().mkpath(outDir()));
    const QString victim = out.path() + "/victim";
    ASSERT_TRUE(trktest::writeFile(victim, "outside\n"));
    const QString link = outDir() + "/" + GetParam();
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);

    std::string text;
    EXPECT_EQ(files({}, &text), 1) << text;
    EXPECT_EQ(trktest::readFile(victim), QByteArray("outside\n"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    ASSERT_EQ(files({"--force"}, &text), 0) << text;
    EXPECT_EQ(trktest::readFile(victim), QByteArray("outside\n"));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(modeOf(link), 0600u);
    EXPECT_TRUE(trktest::readFile(outDir() + "/plant.cfg") == stored);
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedLink, ::testing::Values("plant.cfg", "versions.txt"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "plant.cfg" ? "Configuration" : "Versions";
                         });

TEST_F(SavedFiles, ConfigurationNamedVersionsTxtIsKeptBesideTheVersions)
{
    startService("versions.txt");
    std::string text;
    ASSERT_EQ(files({"--json"}, &text), 0) << text;
    const QJsonArray configs = JsonOf(text)["configs"].toArray();
    ASSERT_EQ(configs.size(), 1) << text;
    const QString saved = configs[0].toObject()["file"].toString();
    EXPECT_NE(QFileInfo(saved).fileName(), QStringLiteral("versions.txt"));
    EXPECT_TRUE(trktest::readFile(saved) == stored) << saved.toStdString();
    EXPECT_FALSE(trktest::readFile(outDir() + "/versions.txt").startsWith("#LZ2"));
}

TEST_F(SavedFiles, ExchangeCommandsAnswerInJson)
{
    startService("plant.cfg");
    std::string text;
    ASSERT_EQ(Trkctl({"find", "127.0.0.1", "--json"}, &text), 0) << text;
    const QJsonObject found = JsonOf(text);
    EXPECT_TRUE(found["repository"].toString().startsWith(dir.path())) << text;
    EXPECT_FALSE(found["service"].toString().isEmpty()) << text;

    ASSERT_EQ(Trkctl({"repo", "status", "127.0.0.1", "--json"}, &text), 0) << text;
    const QJsonObject status = JsonOf(text);
    EXPECT_EQ(status["service"].toString(), found["service"].toString());
    EXPECT_EQ(status["configurations"].toArray().size(), 1) << text;
    EXPECT_TRUE(status["password_set"].toBool()) << text;

    ASSERT_EQ(Trkctl({"monitor", "ping", "127.0.0.1", "--json"}, &text), 0) << text;
    const QJsonObject ping = JsonOf(text);
    EXPECT_EQ(ping["service"].toString(), found["service"].toString()) << text;
    EXPECT_EQ(ping["computer"].toString(), found["computer"].toString()) << text;
}

TEST_F(SavedFiles, RepoStatusSaysNothingLoadsUntilThePasswordIsSet)
{
    startService("plant.cfg", false);
    std::string text;
    ASSERT_EQ(Trkctl({"repo", "status", "127.0.0.1"}, &text), 0) << text;
    EXPECT_NE(text.find("password: not set"), std::string::npos) << text;
    EXPECT_NE(text.find("loads no configuration until it is set"), std::string::npos) << text;
    ASSERT_EQ(Trkctl({"repo", "status", "127.0.0.1", "--json"}, &text), 0) << text;
    EXPECT_TRUE(JsonOf(text)["password_set"].isBool()) << text;
    EXPECT_FALSE(JsonOf(text)["password_set"].toBool()) << text;
}

}  // namespace
