// Named stop events on POSIX message queues.
#include <gtest/gtest.h>

#include <QUuid>
#include <string>
#include <fcntl.h>
#include <mqueue.h>

#include "supervision/StopEvents.h"

namespace {

std::string uniqueName(const char *tag)
{
    return std::string("TrkTestEvent_") + tag + "_" +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Asks the kernel itself: /dev/mqueue need not be mounted.
bool queueExists(const std::string &name)
{
    mqd_t q = mq_open(("/" + name).c_str(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

class StopEventTest : public ::testing::Test {
protected:
    void TearDown() override { DeleteLinuxEvent(m_name.c_str()); }
    std::string m_name = uniqueName("ev");
};

TEST_F(StopEventTest, SameNameOpensTheSameQueue)
{
    int a = CreateLinuxEvent(m_name.c_str(), true);
    int b = CreateLinuxEvent(m_name.c_str(), true);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(SetLinuxEvent(a, m_name.c_str()));
    EXPECT_TRUE(WaitForEventObject(b, m_name.c_str()));
    EXPECT_FALSE(WaitForEventObject(b, m_name.c_str())) << "non-blocking and now empty";
    CloseLinuxEvent(a);
    CloseLinuxEvent(b);
}

TEST_F(StopEventTest, ForeignTextIsConsumedAndIgnored)
{
    int q = CreateLinuxEvent(m_name.c_str(), true);
    ASSERT_GT(q, 0);
    EXPECT_TRUE(SetLinuxEvent(q, "another text"));
    EXPECT_TRUE(SetLinuxEvent(q, m_name.c_str()));
    EXPECT_FALSE(WaitForEventObject(q, m_name.c_str()));
    EXPECT_TRUE(WaitForEventObject(q, m_name.c_str()));
    CloseLinuxEvent(q);
}

TEST_F(StopEventTest, LongestTextStillEndsInZero)
{
    int q = CreateLinuxEvent(m_name.c_str(), true);
    ASSERT_GT(q, 0);
    const std::string text(255, 'x');
    EXPECT_TRUE(SetLinuxEvent(q, text.c_str()));
    EXPECT_TRUE(WaitForEventObject(q, text.c_str()));
    const std::string tooLong(300, 'y');
    EXPECT_TRUE(SetLinuxEvent(q, tooLong.c_str()));
    EXPECT_TRUE(WaitForEventObject(q, tooLong.substr(0, 255).c_str())) << "cut, never overrun";
    CloseLinuxEvent(q);
}

TEST_F(StopEventTest, FullQueueRefusesTheEleventhMessage)
{
    int q = CreateLinuxEvent(m_name.c_str(), true);
    ASSERT_GT(q, 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(SetLinuxEvent(q, "m")) << i;
    EXPECT_FALSE(SetLinuxEvent(q, "m"));
    CloseLinuxEvent(q);
}

TEST_F(StopEventTest, DeleteRemovesTheQueue)
{
    int q = CreateLinuxEvent(m_name.c_str(), true);
    ASSERT_GT(q, 0);
    EXPECT_TRUE(queueExists(m_name));
    EXPECT_EQ(CloseLinuxEvent(q), 0);
    DeleteLinuxEvent(m_name.c_str());
    EXPECT_FALSE(queueExists(m_name));
}

TEST(StopEventName, NameThatDoesNotFitIsAFailedCreation)
{
    const std::string name(255, 'n');   // "/" + 255 bytes does not fit 256 with its zero
    EXPECT_EQ(CreateLinuxEvent(name.c_str(), true), 0);
    EXPECT_EQ(CreateLinuxEvent(nullptr, true), 0);
}

}  // namespace
