// Server programs: the start thread, delayed starts, the stop event named by
// EVENT_END, the forced stop, restarts after a crash and programs that must
// not be started here.

#include <gtest/gtest.h>

#include <QUuid>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "ProgramFixture.h"
#include "core/ConfigModel.h"
#include "supervision/ChildHistory.h"
#include "supervision/Process.h"
#include "supervision/ServerPrograms.h"
#include "supervision/ThreadRegistry.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

using trktest::secondsSince;

// Reads runner under runnerMutex. The tests expect nullptr before a start, after a refused start
// and after a stop, and expect it to be non-null while the program runs.
Process *runnerOf(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return p->runner;
}

// Copies stopEventName into a QString while the lock is held, so later changes to the field cannot
// alter the returned value.
QString eventNameOf(SProgDescr *p)
{
    std::lock_guard<std::mutex> lock(p->runnerMutex);
    return QString(p->stopEventName);
}

using trktest::waitFor;

// --- GetParamFromName ---

struct ParamCase {
    // Suffix of the generated test name, such as UpToCrLf.
    const char *name;
    const char *text;
    bool found;
    // Expected output; "untouched" means the call must leave the caller's string as it was.
    const char *value;
};

class ParamFromName : public ::testing::TestWithParam<ParamCase> {};

// value starts as "untouched", so a not-found case also proves the output is left alone. For "-a 1
// EVENT_END=stop_p1" the text after "EVENT_END=" runs to the end, giving "stop_p1".
TEST_P(ParamFromName, TakesTheTextAfterTheFirstNameWithEquals)
{
    QString value = "untouched";
    EXPECT_EQ(GetParamFromName(QString::fromUtf8(GetParam().text), "EVENT_END", value), GetParam().found);
    EXPECT_EQ(value.toStdString(), GetParam().value);
}

// The cases fix the rules: the value stops at the first CR or LF ("ev1\r\nX=2" gives "ev1"), keeps
// inner blanks and may be empty. A bare EVENT_END without "=" is skipped in favour of a later one
// with it, and letter case must match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamFromName,
    ::testing::Values(ParamCase{"AtTheEnd", "-a 1 EVENT_END=stop_p1", true, "stop_p1"},
                      ParamCase{"UpToCrLf", "1 f EVENT_END=ev1\r\nX=2", true, "ev1"},
                      ParamCase{"UpToLf", "EVENT_END=ev2\nX=2", true, "ev2"},
                      ParamCase{"BlanksBelongToTheValue", "EVENT_END=a b", true, "a b"},
                      ParamCase{"EmptyValue", "1 f EVENT_END=", true, ""},
                      ParamCase{"EmptyBeforeCr", "EVENT_END=\rX", true, ""},
                      ParamCase{"NameWithoutEqualsThenWithEquals", "EVENT_END EVENT_END=late", true, "late"},
                      ParamCase{"NameWithoutEquals", "1 f EVENT_END", false, "untouched"},
                      ParamCase{"Absent", "1 f", false, "untouched"},
                      ParamCase{"OtherLetterCase", "event_end=x", false, "untouched"}),
    [](const ::testing::TestParamInfo<ParamCase> &i) { return std::string(i.param.name); });

// --- the life of a program ---

class Programs : public ProgramFixture {};

TEST_F(Programs, StartTimeoutDelaysTheStartByThatManySeconds)
{
    // The trailing 3 is the start delay in seconds, and 2.5 to 4.8 s around it leaves room for
    // scheduling. The start thread's own line is expected within 100 ms, long before the program
    // runs.
    addProgram(1, "EVENT_END=" + eventName("delay"), true, 3);
    const auto t0 = Clock::now();
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 8000));
    const double took = secondsSince(t0);
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 4.8);
    EXPECT_TRUE(waitLog("Запуск потока стартов-рестартов серверных процессов", 100));
    EXPECT_TRUE(waitLog("запущена от имени СЛУЖБЫ.", 2000));
}

TEST_F(Programs, ProgramOfAnotherComputerIsNeverStarted)
{
    SProgDescr *p = addProgram(1, "EVENT_END=" + eventName("other"), true, 0, "other-computer");
    SProgDescr *here = addProgram(2, "EVENT_END=" + eventName("here"), true, 0);
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(2, "started id", 1, 5000));
    // Program 2 running shows the start thread has passed the list. The extra 1.5 s gives program
    // 1, set for another computer, time to start if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(demoCount(1, "started id"), 0);
    EXPECT_EQ(runnerOf(p), nullptr);
    EXPECT_NE(runnerOf(here), nullptr);
}

TEST_F(Programs, EventNameStopsAtCrAndTheStopUsesIt)
{
    const QString ev = eventName("crlf");
    // The CR LF and X=1 must not join the event name. A positive stopEvent then shows the event
    // was made for the name read.
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev + "\r\nX=1");
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "event opened " + ev, 1, 5000));
    EXPECT_EQ(eventNameOf(p), ev);
    EXPECT_GT(p->stopEvent.load(), 0);

    const auto t0 = Clock::now();
    ProcSrvStop(p);
    // Under 3 s shows the stop went through the event. Afterwards runner, stopEvent and the queue
    // are all gone, and a second "started id" after 1.5 s would mean a restart.
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(demoCount(1, "stop message"), 1);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
    EXPECT_EQ(logCount("остановлена через событие останова."), 1);
    EXPECT_EQ(runnerOf(p), nullptr);
    EXPECT_EQ(p->stopEvent.load(), 0);
    EXPECT_FALSE(queueExists(ev));
    EXPECT_TRUE(p->stopRequested.load());
    // A requested end is no crash: nothing is restarted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(demoCount(1, "started id"), 1);
    EXPECT_EQ(logCount("Аварийное завершение"), 0);
}

TEST_F(Programs, EmptyEventEndGivesMinusOneAndAKillAfterTenSeconds)
{
    SProgDescr *p = addProgram(1, "EVENT_END=");
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 5000));
    // -1 marks the failed attempt to make the event, unlike 0, which stopEvent holds with no
    // EVENT_END and after a stop.
    ASSERT_TRUE(waitFor([&] { return p->stopEvent.load() == -1; }, 3000));
    EXPECT_TRUE(waitLog("ProcSrvStart: неудачная попытка создания сообщения серверной программе", 1000));
    const int pid = demoPids(1).at(0);

    const auto t0 = Clock::now();
    ProcSrvStop(p);
    const double took = secondsSince(t0);
    // 9.5 to 12 s brackets the ten-second wait before the kill named in the test, and no orderly
    // stop happens.
    EXPECT_GE(took, 9.5);
    EXPECT_LE(took, 12.0);
    EXPECT_EQ(logCount("остановлена принудительно."), 1);
    EXPECT_EQ(logCount("через событие"), 0);
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(demoCount(1, "orderly stop"), 0);
    EXPECT_EQ(p->stopEvent.load(), 0);
}

TEST_F(Programs, CrashedProgramIsRestarted)
{
    const QString ev = eventName("crash");
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev);
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 5000));
    const int first = demoPids(1).at(0);
    ASSERT_EQ(kill(first, SIGKILL), 0);

    ASSERT_TRUE(waitLog("Аварийное завершение работы серверной программы:", 3000));
    ASSERT_TRUE(waitDemoCount(1, "event opened " + ev, 2, 5000));
    const std::vector<int> pids = demoPids(1);
    ASSERT_EQ(pids.size(), 2u);
    // The restart is a new live process, and its start line is logged a second time; it too ends
    // through its event.
    EXPECT_NE(pids[1], first);
    EXPECT_TRUE(ProcessExists(pids[1]));
    EXPECT_TRUE(waitFor([&] { return logCount("запущена от имени СЛУЖБЫ.") == 2; }, 3000));
    // The restarted program is stopped through its event as before.
    ProcSrvStop(p);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
    EXPECT_FALSE(ProcessExists(pids[1]));
}

// A program's replacement that ends within its probe (and settle time) is a
// crash of the streak like a server's: tried again after the back-off, and
// running once the cause is gone.
TEST_F(Programs, ReplacementEndingInItsProbeIsTriedAgainAfterTheBackoff)
{
    const QString ev = eventName("probe");
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev);
    AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 10000));
    // The rewritten settings make each replacement crash at once, so killing the first run starts
    // a streak. The test expects three crashes in a row, a 1 s back-off, and the snapshot in
    // "backoff" with the last failure's reason.
    m_entries[0].demo["DemoCrashAfterMs"] = "0";
    writeSettings();
    ASSERT_EQ(kill(demoPids(1).at(0), SIGKILL), 0);

    ASSERT_TRUE(waitLog(": аварийных завершений подряд: 3, перезапуск через 1 с.", 20000))
        << trktest::readFile(logPath()).toStdString();
    const history::ChildStatus held = history::snapshot(*p);
    EXPECT_STREQ(held.state, "backoff");
    EXPECT_EQ(held.lastFailureReason, "ended within the start probe (signal SIGABRT)");
    EXPECT_EQ(logCount("Аварийное завершение работы серверной программы: "), 3);

    // Without the crash setting, the next try after the back-off stays up. The snapshot reaches
    // "running" with a live pid, then "stopped" after ProcSrvStop.
    m_entries[0].demo.remove("DemoCrashAfterMs");
    writeSettings();
    ASSERT_TRUE(waitFor([&] { return std::string(history::snapshot(*p).state) == "running"; }, 20000))
        << trktest::readFile(logPath()).toStdString();
    EXPECT_TRUE(ProcessExists(history::snapshot(*p).pid));
    ProcSrvStop(p);
    EXPECT_STREQ(history::snapshot(*p).state, "stopped");
}

TEST_F(Programs, OnlyOneStartThreadRunsSoNothingStartsTwice)
{
    addProgram(1, "EVENT_END=" + eventName("once"), true, 1);
    addProgram(2, "EVENT_END=" + eventName("now"));
    for (int i = 0; i < 5; ++i)
        AutoStartProg();
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 5000));
    ASSERT_TRUE(waitDemoCount(2, "started id", 1, 5000));
    // 2.5 s passes program 1's 1 s delay, so a second start from any of the five calls would be
    // counted. Each of those calls logs the start thread line.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(demoCount(1, "started id"), 1);
    EXPECT_EQ(demoCount(2, "started id"), 1);
    EXPECT_EQ(logCount("Запуск потока стартов-рестартов серверных процессов"), 5);
}

TEST_F(Programs, LoginThatCannotBeUsedIsRefusedWithoutAMonitorThread)
{
    SProgDescr *p = addProgram(1, "EVENT_END=" + eventName("login"));
    p->Login = "trk_no_such_account";
    p->Pass = "x";
    // The unknown account is refused before ProcSrvStart returns: no runner, both error lines
    // logged once, no thread registered for p, and the demo never ran.
    ProcSrvStart(p);
    EXPECT_EQ(runnerOf(p), nullptr);
    EXPECT_EQ(logCount("Ошибка запуска серверной подпрограммы:"), 1);
    EXPECT_EQ(logCount("запуск от имени пользователя: trk_no_such_account невозможен"), 1);
    EXPECT_EQ(ThreadRegistry::instance().count(p), 0);
    EXPECT_EQ(demoCount(1, "started id"), 0);
}

TEST_F(Programs, TwoStopsAtOnceCloseTheEventOnceAndAStartWaitsForThem)
{
    const QString ev = eventName("twice");
    SProgDescr *p = addProgram(1, "EVENT_END=" + ev, true, 0, kComputer, {{"DemoStopDelayMs", "300"}});
    ProcSrvStart(p);
    ASSERT_TRUE(waitDemoCount(1, "event opened", 1, 3000));
    // DemoStopDelayMs keeps the demo up 300 ms after the stop message, so the two ProcSrvStop
    // calls overlap. One stops through the event, and the other logs the forced stop without
    // event.
    std::thread other([p] { ProcSrvStop(p); });
    ProcSrvStop(p);
    other.join();
    EXPECT_EQ(logCount("остановлена через событие останова."), 1);
    EXPECT_EQ(logCount("остановлена принудительно (Без события останова)."), 1);
    EXPECT_EQ(demoCount(1, "orderly stop"), 1);
    EXPECT_FALSE(queueExists(ev));
    // The program can be started again once the stops are over.
    ProcSrvStart(p);
    EXPECT_TRUE(waitDemoCount(1, "event opened " + ev, 2, 3000));
    EXPECT_TRUE(queueExists(ev));
}

TEST_F(Programs, StopOfAProgramWithoutEventKillsItAtOnce)
{
    SProgDescr *p = addProgram(1, "");
    ProcSrvStart(p);
    ASSERT_TRUE(waitDemoCount(1, "started id", 1, 3000));
    const int pid = demoPids(1).at(0);
    // No EVENT_END leaves stopEvent at 0, so ProcSrvStop kills at once, under 2 s, instead of the
    // ten-second wait seen after a failed event.
    EXPECT_EQ(p->stopEvent.load(), 0);
    const auto t0 = Clock::now();
    ProcSrvStop(p);
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_EQ(logCount("остановлена принудительно (Без события останова)."), 1);
    EXPECT_FALSE(ProcessExists(pid));
}

}  // namespace
