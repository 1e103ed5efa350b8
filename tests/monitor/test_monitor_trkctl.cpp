// `trkctl monitor ping` against a Monitor server in this process.
#include <gtest/gtest.h>

#include "MonitorTestFixture.h"

using namespace rvxtest;

namespace {

std::string Trkctl()
{
    return std::string(TRK_BUILD_DIR) + "/tools/trkctl/trkctl";
}

TEST_F(MonitorTest, PingPrintsConnectSetAndLoginTime)
{
    std::string out;
    const int rc = trktest::runProgram({Trkctl(), "monitor", "ping", "127.0.0.1", "--port", std::to_string(port)},
                                       20000, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("computer: monitor-test-host"), std::string::npos) << out;
    EXPECT_NE(out.find("service:  11111111-2222-3333-4444-555555555555"), std::string::npos) << out;
    EXPECT_NE(out.find("version:  2.2.0.0"), std::string::npos) << out;
    EXPECT_NE(out.find("login:"), std::string::npos) << out;
}

TEST_F(MonitorTest, PingOfClosedPortFailsWithReason)
{
    const int closedPort = port;
    server.Close();
    std::string out;
    const int rc = trktest::runProgram({Trkctl(), "monitor", "ping", "127.0.0.1", "--port", std::to_string(closedPort)},
                                       20000, &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(closedPort)), std::string::npos) << out;
}

}  // namespace
