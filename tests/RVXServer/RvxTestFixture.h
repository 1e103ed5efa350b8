#ifndef TESTS_RVXSERVER_RVXTESTFIXTURE_H
#define TESTS_RVXSERVER_RVXTESTFIXTURE_H

// A test with its own service log in a temporary directory and the
// library's socket layer running.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "support/TestSupport.h"

namespace rvxtest {

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
        if (RVSockIsActive() == RVX_ERR_INACTIVE) {
            ASSERT_EQ(RVSockInit(4), 0);
        }
    }

    QString LogPath() const { return m_dir.path() + "/TrkService.log"; }
    int LogCount(const QString &text) const { return trktest::countText(LogPath(), text); }
    bool WaitLog(const QString &text, int timeoutMs = 3000) const
    {
        return trktest::waitForText(LogPath(), text, timeoutMs);
    }

    QTemporaryDir m_dir;
};

}  // namespace rvxtest

#endif
