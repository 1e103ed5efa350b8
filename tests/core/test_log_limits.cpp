// What one client can cost the log: each text item capped at its site, the
// lines of one origin per second, and the summary of what was left out.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <thread>

#include "core/Guid.h"
#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "core/LogRateGate.h"
#include "core/LogText.h"
#include "support/TestSupport.h"

namespace {

struct CapCase {
    const char *name;
    QString text;
    QString expected;
};

class LogCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(LogCapTest, KeepsAtMostTheLimitAndTellsTheSize)
{
    EXPECT_EQ(LogCap(GetParam().text), GetParam().expected);
    const QByteArray utf8 = GetParam().text.toUtf8();
    EXPECT_EQ(LogCap(utf8), GetParam().expected);
    EXPECT_EQ(QString::fromStdString(LogCap(utf8.toStdString())), GetParam().expected);
}

// Built when the test cases are made, in every process of this program: one
// fill, not a loop of appends (eight million of them cost seconds under a
// sanitizer before any test runs).
QString repeated(QChar unit, int times)
{
    return QString(times, unit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogCapTest,
    ::testing::Values(CapCase{"Empty", QString(), QString()},
                      CapCase{"Short", "abc", "abc"},
                      CapCase{"ExactlyTheLimit", repeated('a', kLogTextMax), repeated('a', kLogTextMax)},
                      CapCase{"OneByteOver", repeated('a', kLogTextMax + 1),
                              repeated('a', kLogTextMax) + QString("…(%1 bytes)").arg(kLogTextMax + 1)},
                      // Two-byte characters: the cut never splits one.
                      CapCase{"NeverInsideACharacter", "a" + repeated(QChar(0x0436), kLogTextMax),
                              "a" + repeated(QChar(0x0436), (kLogTextMax - 1) / 2) +
                                  QString("…(%1 bytes)").arg(1 + 2 * kLogTextMax)},
                      CapCase{"EightMebibytes", repeated('g', 8 << 20),
                              repeated('g', kLogTextMax) + QString("…(%1 bytes)").arg(8 << 20)}),
    [](const ::testing::TestParamInfo<CapCase> &i) { return std::string(i.param.name); });

struct IdCase {
    const char *name;
    QString text;
    bool identifier;
    bool decimal;
};

class IdentifierFormTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdentifierFormTest, Form)
{
    EXPECT_EQ(IsIdentifierText(GetParam().text), GetParam().identifier);
    EXPECT_EQ(IsDecimalId(GetParam().text), GetParam().decimal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierFormTest,
    ::testing::Values(IdCase{"Uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", true, false},
                      IdCase{"Braced", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", true, false},
                      IdCase{"Empty", "", false, false},
                      IdCase{"FieldSize", QString(255, 'a'), true, false},
                      IdCase{"PastTheField", QString(256, 'a'), false, false},
                      IdCase{"RussianPastTheFieldInBytes", QString(128, QChar(0x0436)), false, false},
                      IdCase{"LineFeed", "abc\ndef", false, false},
                      IdCase{"Bar", "abc|def", false, false},
                      IdCase{"Number", "255", true, true},
                      IdCase{"Largest64Bit", "18446744073709551615", true, true},
                      IdCase{"Past64Bit", "18446744073709551616", true, false},
                      IdCase{"Signed", "-1", true, false},
                      IdCase{"Spaced", " 1", true, false}),
    [](const ::testing::TestParamInfo<IdCase> &i) { return std::string(i.param.name); });

using Clock = LogRateGate::Clock;

TEST(LogRateGate, EachOriginHasItsShareAndLearnsWhatItLostOnce)
{
    LogRateGate gate({3, 3}, {0, 0});
    const Clock::time_point t0 = Clock::now();
    int admitted = 0;
    for (int i = 0; i < 10; ++i)
        admitted += gate.Admit("a", t0).admit ? 1 : 0;
    EXPECT_EQ(admitted, 3);
    // Another origin is not held up by the first.
    EXPECT_TRUE(gate.Admit("b", t0).admit);
    // The next second: the count of the last one, once.
    const LogRateGate::Verdict next = gate.Admit("a", t0 + std::chrono::milliseconds(1000));
    EXPECT_TRUE(next.admit);
    EXPECT_EQ(next.leftOut, 7);
    EXPECT_EQ(gate.Admit("a", t0 + std::chrono::milliseconds(1001)).leftOut, 0);
}

// A burst passes whole; after it only the steady rate does.
TEST(LogRateGate, ABurstPassesThenTheRate)
{
    LogRateGate gate({10, 100}, {0, 0});
    const Clock::time_point t0 = Clock::now();
    int admitted = 0;
    for (int i = 0; i < 150; ++i)
        admitted += gate.Admit("a", t0).admit ? 1 : 0;
    EXPECT_EQ(admitted, 100);
    // Half a second refills five lines, no more.
    admitted = 0;
    for (int i = 0; i < 50; ++i)
        admitted += gate.Admit("a", t0 + std::chrono::milliseconds(500)).admit ? 1 : 0;
    EXPECT_EQ(admitted, 5);
}

TEST(LogRateGate, AllOriginsTogetherHaveAShareToo)
{
    LogRateGate gate({5, 5}, {8, 8});
    const Clock::time_point t0 = Clock::now();
    int admitted = 0;
    for (int origin = 0; origin < 10; ++origin)
        for (int i = 0; i < 5; ++i)
            admitted += gate.Admit("o" + std::to_string(origin), t0).admit ? 1 : 0;
    EXPECT_EQ(admitted, 8);
}

TEST(LogRateGate, FlushReportsEndedSecondsAndForgetsThem)
{
    LogRateGate gate({1, 1}, {0, 0});
    const Clock::time_point t0 = Clock::now();
    gate.Admit("a", t0);
    gate.Admit("a", t0);
    gate.Admit("b", t0);
    EXPECT_TRUE(gate.Flush(t0 + std::chrono::milliseconds(500)).empty());
    const auto report = gate.Flush(t0 + std::chrono::seconds(1));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].first, "a");
    EXPECT_EQ(report[0].second, 1);
    EXPECT_TRUE(gate.Flush(t0 + std::chrono::seconds(3)).empty());
}

TEST(LogRateGate, OriginsPastTheBoundShareOneEntry)
{
    LogRateGate gate({2, 2}, {0, 0}, 4);
    const Clock::time_point t0 = Clock::now();
    int admitted = 0;
    for (int origin = 0; origin < 100; ++origin)
        admitted += gate.Admit("o" + std::to_string(origin), t0).admit ? 1 : 0;
    // Four remembered origins and one shared entry of two lines.
    EXPECT_EQ(admitted, 4 + 2);
}

class LogOriginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
    }
    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    QTemporaryDir m_dir;
};

// The lines a thread writes for an origin count against it, whichever layer
// writes them; the service's own lines never do; one summary line tells how
// many were left out.
TEST_F(LogOriginTest, LinesOfOneOriginAreLimitedAndSummed)
{
    const int flood = logorigin::kLinesPerOriginBurst + 5 * logorigin::kLinesPerOriginPerSecond;
    const std::string origin = "test-origin-" + std::to_string(getpid());
    int written;
    {
        const LogOriginScope scope(origin);
        for (int i = 0; i < flood; ++i)
            CLogDebug() << "flood line";
        // Inner scopes nest and give the outer one back.
        {
            const LogOriginScope own{std::string()};
            CLogDebug() << "own line";
        }
        EXPECT_EQ(CurrentLogOrigin(), origin);
        written = trktest::countText(logPath(), "flood line");
    }
    EXPECT_TRUE(CurrentLogOrigin().empty());
    EXPECT_GE(written, 1);
    // The burst, and what refills while the lines are written.
    EXPECT_GE(written, logorigin::kLinesPerOriginBurst);
    EXPECT_LT(written, flood);
    EXPECT_EQ(trktest::countText(logPath(), "own line"), 1);
    const QString summary = QString::fromStdString("Строк журнала от источника " + origin + " пропущено: ");
    ASSERT_TRUE(trktest::waitFor(
        [&] {
            LogOriginFlush();
            return trktest::countText(logPath(), summary) > 0;
        },
        10000));
    // Every line is either written or counted.
    const QString text = QString::fromUtf8(trktest::readFile(logPath()));
    long counted = 0;
    for (int at = text.indexOf(summary); at >= 0; at = text.indexOf(summary, at + 1))
        counted += text.mid(at + summary.size()).section('\n', 0, 0).trimmed().toLong();
    EXPECT_EQ(written + counted, flood);
}

}  // namespace
