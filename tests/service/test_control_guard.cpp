// Control commands under attack, against the real service: wrong passwords
// from another peer must neither crowd the operator out of the command
// slots nor be checked at the rate they arrive.
#include <gtest/gtest.h>

#include <QHostInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ComplexKey.h"
#include "support/MonitorSession.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::ChildProcess;

using trktest::kMonitorPort;
using trktest::kWaitMs;
constexpr int kAttackers = 4;
// The attackers speak from another address of this computer.
const char kAttackerAddress[] = "127.0.0.2";
const char kGuessing[] = "ERROR: слишком много неверных паролей. Повторите попытку позже.";

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ControlGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(key.make());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        // Programs only: their grace period is 10 s, and every child ignores
        // its stop event, so a stop holds its kind's lock that long.
        set.programs = 2;
        set.complexParam1 = QByteArray::fromStdString(key.encipher("Complex-Secret"));
        set.complexParam2 = QByteArray::fromStdString(key.modulus);
        ASSERT_TRUE(set.writeRepository());
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}, {"TRK_DEMO_IGNORE_STOP=1"}));
        ASSERT_TRUE(trktest::waitFor([&]() { return trktest::countText(log, "запущена от имени СЛУЖБЫ.") >= 2; },
                                     kWaitMs))
            << Log();
        ASSERT_TRUE(op.open(kMonitorPort));
        for (auto &a : attackers)
            ASSERT_TRUE(a.open(kMonitorPort, 10000, kAttackerAddress));
        wrongArgs = key.args("not-the-secret", set.programGuids.at(0).toStdString());
    }
    void TearDown() override
    {
        int st = 0;
        if (svc.signal(SIGTERM))
            svc.waitExit(kWaitMs * 2, &st);
    }

    std::string Log() const { return trktest::readFile(log).toStdString(); }

    // Every attacker sends `command` with a wrong password, `each` times or
    // until `untilMs` passes; the codes are counted.
    struct Tally {
        std::atomic<int> zero{0}, guessing{0}, other{0};
    };
    void Flood(const std::string &command, int each, int64_t untilMs, Tally *tally)
    {
        std::vector<std::thread> threads;
        for (auto &a : attackers) {
            threads.emplace_back([&, session = &a]() {
                for (int i = 0; i < each && nowMs() < untilMs; ++i) {
                    std::string text;
                    const int code = session->command(command, wrongArgs, &text);
                    if (code == 0)
                        ++tally->zero;
                    else if (code == -2 && text == kGuessing)
                        ++tally->guessing;
                    else
                        ++tally->other;
                }
            });
        }
        for (auto &t : threads)
            t.join();
    }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    trktest::ComplexKey key;
    QString log;
    ChildProcess svc;
    trktest::MonitorSession op;
    trktest::MonitorSession attackers[kAttackers];
    std::string wrongArgs;
};

TEST_F(ControlGuard, WrongPasswordsTakeNoSlotWhileAStopWaitsOutItsGrace)
{
    const std::string p1 = set.programGuids.at(0).toStdString();
    const std::string p2 = set.programGuids.at(1).toStdString();
    // The operator's stop of a program that ignores its event holds the
    // program stop lock for the grace period.
    ASSERT_EQ(op.command("STOP_SRVPROG", key.args("complex-secret", p1)), 0);
    ASSERT_TRUE(trktest::waitFor(
        [&]() { return trktest::countText(log, "Введен пароль для комплекса (без проверки пароля группы)") >= 1; },
        kWaitMs))
        << Log();

    // Wrong-password stops of the same program from four sessions of
    // another peer: more than all the slots there are.
    Tally tally;
    Flood("STOP_SRVPROG", 12, nowMs() + kWaitMs, &tally);
    EXPECT_EQ(tally.other.load(), 0);

    // The operator's right-password start of the other program is accepted
    // and carried out while the stop still waits.
    const int64_t sent = nowMs();
    std::string text;
    EXPECT_EQ(op.command("START_SRVPROG", key.args("complex-secret", p2), &text), 0) << text;
    const int64_t answeredMs = nowMs() - sent;
    EXPECT_TRUE(trktest::waitFor([&]() { return trktest::countText(log, "Серверная программа уже запущена: ") >= 1; },
                                 kWaitMs))
        << Log();
    EXPECT_EQ(trktest::countText(log, "остановлена принудительно."), 0)
        << "the start waited for the stop\n" << Log();
    std::printf("[ figures ] operator's command answered in %lld ms during a flood of %d wrong-password commands\n",
                static_cast<long long>(answeredMs), tally.zero.load() + tally.guessing.load());

    // The stop ends through its grace period; the wrong passwords did nothing.
    ASSERT_TRUE(trktest::waitFor([&]() { return trktest::countText(log, "остановлена принудительно.") >= 1; },
                                 kWaitMs))
        << Log();
    EXPECT_EQ(trktest::countText(log, "остановлена принудительно."), 1) << Log();
}

TEST_F(ControlGuard, GuessesFromOnePeerAreRefusedAfterAFewAndSummarised)
{
    const std::string p2 = set.programGuids.at(1).toStdString();
    constexpr int kFloodMs = 3000;
    Tally tally;
    const int64_t start = nowMs();
    // START_SRVPROG of a running program: a right password would change nothing.
    Flood("START_SRVPROG", 1000000, start + kFloodMs, &tally);
    const int64_t tookMs = nowMs() - start;
    const int checked = tally.zero.load();
    std::printf("[ figures ] %d sessions, %lld ms: %d passwords checked (%.1f/s), %d refused\n", kAttackers,
                static_cast<long long>(tookMs), checked, checked * 1000.0 / double(tookMs), tally.guessing.load());
    EXPECT_EQ(tally.other.load(), 0);
    // A few free wrong passwords, and those already under way when the
    // block began; never the thousands a second that arrive.
    EXPECT_LE(checked, 5 + kAttackers);
    EXPECT_GT(tally.guessing.load(), 0);
    EXPECT_EQ(trktest::countText(log, "Указан не верный пароль для запуска программы: "), checked) << Log();
    // One summary line for the peer in this interval, not one per refusal.
    EXPECT_EQ(trktest::countText(log, QString("Подбор пароля с адреса ") + kAttackerAddress), 1) << Log();

    // The block is the peer's: the operator's right password from another
    // address still works.
    std::string text;
    ASSERT_EQ(op.command("STOP_SRVPROG", key.args("complex-secret", p2), &text), 0) << text;
    EXPECT_TRUE(trktest::waitFor(
        [&]() { return trktest::countText(log, "Введен пароль для комплекса (без проверки пароля группы)") >= 1; },
        kWaitMs))
        << Log();
}

}  // namespace
