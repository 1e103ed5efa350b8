// A second "trkctl web" on the port the first serves is refused, named as
// such, and leaves the first one serving alone.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace {

// A port nothing listens on at the moment (the kernel's pick for port 0).
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

TEST(WebPort, SecondDashboardOnATakenPortIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const QString firstOut = dir.path() + "/first.out";
    trktest::ChildProcess first;
    // A host that answers nothing: the dashboard needs no service to serve.
    ASSERT_TRUE(first.start({TRKCTL_BIN, "web", "--listen", listen, "--broadcast", "127.255.255.255"}, {},
                            firstOut.toStdString()));
    ASSERT_TRUE(trktest::waitForText(firstOut, "serving http://" + QString::fromStdString(listen), 30000))
        << trktest::readFile(firstOut).toStdString();

    std::string out;
    EXPECT_EQ(trktest::runProgram({TRKCTL_BIN, "web", "--listen", listen, "--broadcast", "127.255.255.255"}, 30000,
                                  &out),
              1)
        << out;
    EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
    EXPECT_EQ(out.find("serving"), std::string::npos) << out;
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(first.waitExit(30000, &status));
}

}  // namespace
