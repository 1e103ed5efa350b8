#include "ServerFixture.h"

#include <QDir>
#include <QUuid>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <thread>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/ServerShutdown.h"
#include "support/TestSupport.h"

bool ProcessExists(int pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

void ServerFixture::SetUp()
{
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_FALSE(m_dir.path().contains(' ')) << "the start command is cut at blanks";
    g_aIsStoping = false;
    g_sCompName = kComputer;
    g_sDirPath = m_dir.path() + "/";
    ASSERT_TRUE(CLogDebug::_setPath(m_dir.path()));
    m_settings = m_dir.path() + "/demo.ini";
}

void ServerFixture::TearDown()
{
    StopAllServers();
    EXPECT_TRUE(g_SrvList.isEmpty());
    EXPECT_TRUE(leftQueues().isEmpty()) << leftQueues().join(",").toStdString();
}

SSrvDescr *ServerFixture::addServer(int id, const QMap<QString, QString> &demo, bool autostart,
                                    int startTimeout, const QString &guid)
{
    Entry e{id, guid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : guid, demo};
    auto *s = new SSrvDescr;
    s->Id = static_cast<int16_t>(id);
    CopyToField(s->GUID, e.guid.toLocal8Bit());
    CopyToField(s->computerName, QByteArray(kComputer));
    CopyToField(s->PathProg, QByteArray(TRK_DEMO_SERVER_BIN));
    CopyToField(s->File, QByteArray("demo.ini"));
    const QByteArray command =
        QString("%1 %2 %3/%4").arg(TRK_DEMO_SERVER_BIN).arg(id).arg(m_dir.path(), "demo.ini").toLocal8Bit();
    CopyToField(s->startCommand, command);
    s->ServerPort = 20000 + id;
    s->Autostart = autostart;
    s->StartTimeout = startTimeout;
    s->startCountdown = startTimeout;
    m_entries.push_back(e);
    writeSettings();
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    g_SrvList.append(s);
    return s;
}

void ServerFixture::writeSettings()
{
    QByteArray text = "[System]\nGUID=" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() +
                      "\nSrvNum=" + QByteArray::number(static_cast<int>(m_entries.size())) + "\n";
    int n = 0;
    for (const Entry &e : m_entries) {
        text += "\n[Server_" + QByteArray::number(++n) + "]\n";
        text += "Id=" + QByteArray::number(e.id) + "\n";
        text += "GUID=" + e.guid.toLatin1() + "\n";
        text += "DemoComputer=" + QByteArray(kComputer) + "\n";
        text += "DemoLog=" + demoLogPath(e.id).toLocal8Bit() + "\n";
        for (auto it = e.demo.begin(); it != e.demo.end(); ++it)
            text += it.key().toLatin1() + "=" + it.value().toLatin1() + "\n";
    }
    ASSERT_TRUE(trktest::writeFile(m_settings, text));
}

std::vector<int> ServerFixture::demoPids(int id) const
{
    std::vector<int> pids;
    const QStringList lines = QString::fromLocal8Bit(trktest::readFile(demoLogPath(id))).split('\n');
    for (const QString &l : lines)
        if (l.contains(" started id "))
            pids.push_back(l.section(' ', 0, 0).toInt());
    return pids;
}

int ServerFixture::demoCount(int id, const QString &text) const
{
    return trktest::countText(demoLogPath(id), text);
}

bool ServerFixture::waitDemoCount(int id, const QString &text, int count, int timeoutMs) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (demoCount(id, text) < count) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ServerFixture::waitLog(const QString &text, int timeoutMs) const
{
    return trktest::waitForText(logPath(), text, timeoutMs);
}

int ServerFixture::logCount(const QString &text) const { return trktest::countText(logPath(), text); }

QStringList ServerFixture::leftQueues() const
{
    QStringList left;
    for (const Entry &e : m_entries) {
        const QString name = QString("/StopTrkSrvNOVRA14_%1_%2").arg(kComputer, e.guid);
        // Asks the kernel itself: /dev/mqueue need not be mounted.
        mqd_t q = mq_open(name.toLocal8Bit().constData(), O_RDONLY);
        if (q != static_cast<mqd_t>(-1)) {
            mq_close(q);
            left << name;
        }
        // Also what /dev/mqueue shows, when it is mounted.
        for (const QString &f : QDir("/dev/mqueue").entryList(QDir::Files | QDir::System))
            if (f.contains(e.guid) && !left.contains("/" + f))
                left << "/" + f;
    }
    return left;
}
