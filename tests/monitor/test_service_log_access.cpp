// The service's own log for a Monitor client: the reply document over a log
// file, bounded, cut at whole lines, and starting again after a cut.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "monitor/MonitorCommands.h"
#include "monitor/ServiceLogAccess.h"
#include "support/TestSupport.h"

namespace {

QJsonObject replyFor(const QByteArray &request, const QString &path)
{
    QByteArray doc;
    EXPECT_TRUE(ServiceLogDocument(request, path.toStdString(), &doc)) << request.toStdString();
    return QJsonDocument::fromJson(doc).object();
}

class ServiceLogAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/TrkService.log";
        for (int i = 1; i <= 10000; ++i)
            text += "=> 13.12.26 10:00:00.000 строка " + QByteArray::number(i) + "\n";
        ASSERT_TRUE(trktest::writeFile(path, text));
    }

    QTemporaryDir dir;
    QString path;
    QByteArray text;
};

TEST_F(ServiceLogAccess, TailStartsAtAWholeLineWithinTheBound)
{
    const QJsonObject r = replyFor("-1|1000", path);
    EXPECT_EQ(r["version"].toInt(), 1);
    EXPECT_EQ(qint64(r["size"].toDouble()), text.size());
    EXPECT_TRUE(r["reset"].toBool());
    const QByteArray got = r["text"].toString().toUtf8();
    EXPECT_LE(got.size(), 1000);
    EXPECT_TRUE(got.startsWith("=> ")) << got.left(40).toStdString();
    EXPECT_TRUE(got.endsWith("строка 10000\n"));
    EXPECT_TRUE(text.endsWith(got));
    EXPECT_EQ(qint64(r["next"].toDouble()), text.size());
}

TEST_F(ServiceLogAccess, FromAPositionReadsOnAndStopsAtALineEnd)
{
    const int at = text.indexOf("строка 100\n");
    const int lineStart = text.lastIndexOf('\n', at) + 1;
    const QJsonObject r = replyFor(QByteArray::number(lineStart) + "|500", path);
    EXPECT_FALSE(r["reset"].toBool());
    EXPECT_EQ(r["from"].toInt(), lineStart);
    const QByteArray got = r["text"].toString().toUtf8();
    EXPECT_TRUE(got.contains("строка 100\n"));
    EXPECT_TRUE(got.endsWith('\n'));
    EXPECT_LE(got.size(), 500);
    EXPECT_EQ(qint64(r["next"].toDouble()), lineStart + got.size());
    EXPECT_EQ(text.mid(lineStart, got.size()), got);
}

TEST_F(ServiceLogAccess, NoClientGetsMoreThanTheBound)
{
    const QJsonObject r = replyFor("0|100000000", path);
    EXPECT_LE(r["text"].toString().toUtf8().size(), kMaxServiceLogReply);
    EXPECT_GT(r["text"].toString().toUtf8().size(), kMaxServiceLogReply - 200);
}

TEST_F(ServiceLogAccess, APositionPastTheEndMeansTheLogWasCut)
{
    const QJsonObject r = replyFor(QByteArray::number(text.size() + 10), path);
    EXPECT_TRUE(r["reset"].toBool());
    EXPECT_TRUE(r["text"].toString().endsWith("строка 10000\n"));
    const QJsonObject atEnd = replyFor(QByteArray::number(text.size()), path);
    EXPECT_FALSE(atEnd["reset"].toBool());
    EXPECT_EQ(atEnd["text"].toString(), "");
}

TEST(ServiceLogRequest, MalformedRequestsAreRefused)
{
    QByteArray doc;
    for (const char *bad : {"x", "-2", "1|0", "1|2|3", "1|x", "|5"})
        EXPECT_FALSE(ServiceLogDocument(bad, "/nonexistent", &doc)) << bad;
    EXPECT_TRUE(ServiceLogDocument("", "/nonexistent", &doc));
    EXPECT_EQ(FindMonitorCommand("trksvc_service_log"), MonitorCommand::ServiceLog);
}

}  // namespace
