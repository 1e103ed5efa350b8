// A logged-in Monitor client names its packet with a line feed and a forged
// log line: the log keeps one line for it, with the line feed escaped.
#include <gtest/gtest.h>

#include "MonitorTestFixture.h"
#include "support/TestSupport.h"

using namespace rvxtest;

namespace {

class MonitorLogForgingTest : public MonitorTest {};

TEST_F(MonitorLogForgingTest, PacketNameWithLineFeedStaysOnItsLine)
{
    CliPtr cli = Login();
    ASSERT_TRUE(cli);
    const std::string forged = "NO_SUCH\n=> 01.01.26 00:00:00.000 Пароль успешно изменен. IP= 10.0.0.1";
    RVRRec *rec = nullptr;
    ASSERT_EQ(RVXCliRequest(cli.get(), "_PACKET", &rec, 0), 0);
    RVRSetAsText(0, rec, uint32_t(forged.size()), forged.data());
    RVRRec *reply = nullptr;
    ASSERT_EQ(RVXCliCall(cli.get(), rec, &reply, kReplyMs), 0);
    RecPtr owned(reply);

    ASSERT_TRUE(WaitLog("Неизвестная текстовая команда:"));
    const QStringList lines = QString::fromUtf8(trktest::readFile(LogPath())).split('\n');
    int forgedLines = 0, escaped = 0;
    for (const QString &l : lines) {
        forgedLines += l.startsWith("=> 01.01.26 00:00:00.000") ? 1 : 0;
        escaped += l.contains("Неизвестная текстовая команда: NO_SUCH\\n=> 01.01.26 00:00:00.000 Пароль") ? 1 : 0;
    }
    EXPECT_EQ(forgedLines, 0) << trktest::readFile(LogPath()).toStdString();
    EXPECT_EQ(escaped, 1) << trktest::readFile(LogPath()).toStdString();
}

}  // namespace
