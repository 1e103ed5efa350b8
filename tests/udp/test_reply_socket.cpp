// The reply socket survives a time when no descriptor was free.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "UdpTestClient.h"
#include "core/LogDebug.h"
#include "udp/UdpProtocol.h"
#include "udp/UdpReplySender.h"

namespace {

// Takes every free descriptor until released.
class DescriptorHog {
public:
    DescriptorHog()
    {
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
    }
    ~DescriptorHog() { release(); }
    void release()
    {
        for (int fd : m_fds)
            close(fd);
        m_fds.clear();
    }
    size_t count() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

TEST(UdpReplySocket, FirstUseWhileDescriptorsAreExhaustedRecoversLater)
{
    QTemporaryDir dir;
    CLogDebug::_setPath(dir.path());
    trktest::UdpTestClient client;
    ASSERT_TRUE(client.ok());
    {
        DescriptorHog hog;
        ASSERT_GT(hog.count(), 0u);
        // The first use of the sender happens with no descriptor free.
        EXPECT_FALSE(UdpReplySender::instance().send(udp::SerializeText("lost"), QHostAddress::LocalHost,
                                                     udp::kReplyPort));
    }
    EXPECT_TRUE(UdpReplySender::instance().send(udp::SerializeText("back"), QHostAddress::LocalHost,
                                                udp::kReplyPort));
    EXPECT_EQ(client.receiveText(5000), "back");
}

TEST(UdpReplySocket, SocketOpenedAtStartKeepsWorkingThroughExhaustion)
{
    QTemporaryDir dir;
    CLogDebug::_setPath(dir.path());
    trktest::UdpTestClient client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(UdpReplySender::instance().send(udp::SerializeText("a"), QHostAddress::LocalHost, udp::kReplyPort));
    EXPECT_EQ(client.receiveText(5000), "a");
    DescriptorHog hog;
    EXPECT_TRUE(UdpReplySender::instance().send(udp::SerializeText("b"), QHostAddress::LocalHost, udp::kReplyPort));
    hog.release();
    EXPECT_EQ(client.receiveText(5000), "b");
}

}  // namespace
