// The termination sequence as the main thread runs it.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "service/ServiceSignals.h"
#include "support/TestSupport.h"

// Runs the termination sequence twice with an empty service GUID and checks that only the first
// call stops the service, writing the stop line without naming a signal, while the second call is
// logged as ignored.
TEST(TerminationSequence, BeforeAnyRunNoSignalLineButStopped)
{
    QTemporaryDir dir;
    // Points the log into the temporary directory so the test can read exactly what was written.
    ASSERT_TRUE(CLogDebug::_setPath(dir.path()));
    SetServiceGUID(QString());
    EXPECT_TRUE(RunTerminationSequence(15));
    EXPECT_FALSE(RunTerminationSequence(2));   // only the first one acts
    const QString log = QString::fromUtf8(trktest::readFile(dir.path() + "/TrkService.log"));
    EXPECT_FALSE(log.contains("остановлен сигналом:"));
    EXPECT_EQ(log.count("Сервис NOVRA-14 Control остановлен"), 1);
    EXPECT_TRUE(log.contains("Повторный сигнал проигнорирован: 2 "));
    EXPECT_TRUE(g_aIsStoping.load());
}
