#ifndef TESTS_CORE_CONFIGFIXTURE_H
#define TESTS_CORE_CONFIGFIXTURE_H

// A fresh configuration model in a temporary service directory: the service
// globals set, the log in the directory, the five lists empty.

#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"

namespace cfgtest {

constexpr const char *kThisHost = "trk-test-host";
constexpr int kLogPrefixLen = 25;   // "=> dd.mm.yy hh:mm:ss.mmm "

inline void clearModel()
{
    std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
    qDeleteAll(g_ConfigList);
    qDeleteAll(g_GroupList);
    qDeleteAll(g_ServiceList);
    qDeleteAll(g_SrvList);
    qDeleteAll(g_ProgList);
    g_ConfigList.clear();
    g_GroupList.clear();
    g_ServiceList.clear();
    g_SrvList.clear();
    g_ProgList.clear();
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("tmp"));
        // Temporary files of the code under test land here, so a test can
        // see whether any is left behind.
        setenv("TMPDIR", QFile::encodeName(tmpDir()).constData(), 1);
        g_sDirPath = m_dir.path() + "/";
        g_sCompName = kThisHost;
        ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
        clearModel();
    }
    void TearDown() override { clearModel(); }

    QString dir() const { return m_dir.path(); }
    QString tmpDir() const { return m_dir.path() + "/tmp"; }
    QString path(const QString &name) const { return m_dir.path() + "/" + name; }
    QString writeText(const QString &name, const QByteArray &text) const
    {
        const QString p = path(name);
        EXPECT_TRUE(trktest::writeFile(p, text));
        return p;
    }
    // The log lines written so far, without their time prefix.
    QStringList logLines() const
    {
        const QString text = QString::fromLocal8Bit(trktest::readFile(path("TrkService.log")));
        QStringList lines;
        for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
            lines << line.mid(kLogPrefixLen);
        return lines;
    }
    bool logHas(const QString &text) const
    {
        for (const QString &line : logLines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

    QTemporaryDir m_dir;
};

}  // namespace cfgtest

#endif
