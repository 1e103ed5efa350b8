// The record of started children and the start-up's clean-up from it: what
// a record line must hold to be acted on, that a recorded pid is a process
// only while its start time matches, and that what is acted on ends with its
// process group.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "supervision/ChildRecord.h"
#include "support/TestSupport.h"

namespace {

using childrecord::Entry;

struct ParseCase {
    const char *name;
    std::string text;
    std::vector<int> pids;   // of the entries kept, in order
    std::string lastEvent;   // of the last entry kept
};

class ChildRecordParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ChildRecordParse, KeepsOnlyWholeLines)
{
    const ParseCase &c = GetParam();
    const std::vector<Entry> got = childrecord::Parse(c.text);
    std::vector<int> pids;
    for (const Entry &e : got)
        pids.push_back(e.pid);
    EXPECT_EQ(pids, c.pids);
    if (!got.empty())
        EXPECT_EQ(got.back().event, c.lastEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildRecordParse,
    ::testing::Values(
        ParseCase{"Empty", "", {}, ""},
        ParseCase{"OneWithEvent", "123\t456\t40000\tStopTrkSrvNOVRA14_vm_abc\n", {123}, "StopTrkSrvNOVRA14_vm_abc"},
        ParseCase{"NoEvent", "123\t456\t10000\t\n", {123}, ""},
        ParseCase{"EventWithBlank", "77\t1\t10000\tmy event\n", {77}, "my event"},
        ParseCase{"LastLineWithoutNewline", "5\t9\t0\tx\n6\t9\t0\ty", {5, 6}, "y"},
        ParseCase{"TooFewFields", "123\t456\n124\t456\t1000\tz\n", {124}, "z"},
        ParseCase{"PidNotANumber", "12a\t456\t1000\tz\n", {}, ""},
        ParseCase{"NegativePid", "-1\t456\t1000\tz\n", {}, ""},
        ParseCase{"PidOneIsNeverOurs", "1\t456\t1000\tz\n", {}, ""},
        ParseCase{"NoStartTime", "123\t0\t1000\tz\n", {}, ""},
        ParseCase{"GraceBeyondAnHour", "123\t4\t3600001\tz\n", {}, ""},
        ParseCase{"EventWithSlash", "123\t4\t1000\ta/b\n", {}, ""},
        ParseCase{"EventTooLong", "123\t4\t1000\t" + std::string(300, 'e') + "\n", {}, ""}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(ChildRecord, FormatParsesBack)
{
    const std::vector<Entry> in = {{101, 5555, 40000, "StopTrkSrvNOVRA14_vm_1"}, {102, 6666, 10000, ""}};
    const std::vector<Entry> out = childrecord::Parse(childrecord::Format(in));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pid, 101);
    EXPECT_EQ(out[0].startTicks, 5555u);
    EXPECT_EQ(out[0].graceMs, 40000);
    EXPECT_EQ(out[0].event, "StopTrkSrvNOVRA14_vm_1");
    EXPECT_EQ(out[1].event, "");
}

TEST(ChildRecord, ReadProcessSeesTheLivingNotTheZombie)
{
    uint64_t ticks = 0;
    int group = 0;
    ASSERT_TRUE(childrecord::ReadProcess(getpid(), &ticks, &group));
    EXPECT_GT(ticks, 0u);
    EXPECT_EQ(group, getpgrp());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Not reaped yet: a zombie, which holds its pid but is not a process to stop.
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            const QByteArray stat = trktest::readFile("/proc/" + QString::number(child) + "/stat");
            return stat.contains(") Z ");
        },
        10000));
    EXPECT_FALSE(childrecord::ReadProcess(child, &ticks, &group));
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_FALSE(childrecord::ReadProcess(child, &ticks, &group));
}

// A process of its own group that sleeps; the fixture kills what is left.
class Sleeper {
public:
    Sleeper()
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The group is the child's own once it has run setpgid.
        trktest::waitFor([this]() { return getpgid(m_pid) == m_pid; }, 10000);
    }
    ~Sleeper()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Running, not ended (an ended child stays a zombie until reaped here).
    bool running() const
    {
        uint64_t ticks = 0;
        int group = 0;
        return childrecord::ReadProcess(m_pid, &ticks, &group);
    }

private:
    pid_t m_pid = -1;
};

class LeftoverCleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = (dir.path() + "/" + childrecord::kFileName).toStdString();
    }
    bool writeRecord(const std::vector<Entry> &entries)
    {
        return trktest::writeFile(QString::fromStdString(path),
                                  QByteArray::fromStdString(childrecord::Format(entries)));
    }
    QTemporaryDir dir;
    std::string path;
};

TEST_F(LeftoverCleanup, ReusedPidIsLeftAlone)
{
    Sleeper other;
    ASSERT_TRUE(other.running());
    uint64_t ticks = 0;
    int group = 0;
    ASSERT_TRUE(childrecord::ReadProcess(other.pid(), &ticks, &group));
    // The recorded child had this pid but started at another time.
    ASSERT_TRUE(writeRecord({{other.pid(), ticks + 1, 0, ""}}));
    EXPECT_EQ(StopLeftoverChildren(path), 0);
    EXPECT_TRUE(other.running());
    // The record is emptied all the same.
    EXPECT_TRUE(trktest::readFile(QString::fromStdString(path)).isEmpty());
}

TEST_F(LeftoverCleanup, RecordedChildWithoutEventIsKilledAtOnce)
{
    Sleeper leftover;
    uint64_t ticks = 0;
    int group = 0;
    ASSERT_TRUE(childrecord::ReadProcess(leftover.pid(), &ticks, &group));
    // A grace period is only waited out for a child that got its event.
    ASSERT_TRUE(writeRecord({{leftover.pid(), ticks, 600000, ""}}));
    EXPECT_EQ(StopLeftoverChildren(path), 1);
    EXPECT_FALSE(leftover.running());
}

TEST_F(LeftoverCleanup, NoRecordNothingDone)
{
    EXPECT_EQ(StopLeftoverChildren(path), 0);
}

TEST(ChildRecordFile, FollowsStartsAndEnds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/" + childrecord::kFileName;
    childrecord::SetFile(path.toStdString());
    Sleeper a, b;
    childrecord::Started(a.pid(), 40000, "ev-a");
    childrecord::Started(b.pid(), 10000, "");
    std::vector<Entry> onDisk = childrecord::Parse(trktest::readFile(path).toStdString());
    ASSERT_EQ(onDisk.size(), 2u);
    EXPECT_EQ(onDisk[0].pid, a.pid());
    EXPECT_EQ(onDisk[0].event, "ev-a");
    EXPECT_EQ(onDisk[1].graceMs, 10000);
    childrecord::Ended(a.pid());
    onDisk = childrecord::Parse(trktest::readFile(path).toStdString());
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk[0].pid, b.pid());
    childrecord::Ended(b.pid());
    EXPECT_TRUE(trktest::readFile(path).isEmpty());
    childrecord::SetFile(std::string());
    // Without a file nothing is kept.
    childrecord::Started(a.pid(), 1000, "");
    EXPECT_TRUE(childrecord::Current().empty());
}

}  // namespace
