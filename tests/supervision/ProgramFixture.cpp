#include "ProgramFixture.h"

#include <QUuid>
#include <fcntl.h>
#include <mqueue.h>
#include <mutex>

#include "core/ConfigModel.h"
#include "supervision/ServerPrograms.h"

void ProgramFixture::TearDown()
{
    FreeAllProcSrv();
    EXPECT_TRUE(g_ProgList.isEmpty());
    for (const QString &e : m_events)
        EXPECT_FALSE(queueExists(e)) << e.toStdString();
    ServerFixture::TearDown();
}

SProgDescr *ProgramFixture::addProgram(int id, const QString &extra, bool autostart, int startTimeout,
                                       const QString &computer, const QMap<QString, QString> &demo)
{
    Entry e{id, QUuid::createUuid().toString(QUuid::WithoutBraces), demo};
    m_entries.push_back(e);
    writeSettings();
    auto *p = new SProgDescr;
    CopyToField(p->GUID, e.guid.toLocal8Bit());
    CopyToField(p->ConfigGUID, QByteArray("cfg-programs"));
    CopyToField(p->PathProg, QByteArray(TRK_DEMO_SERVER_BIN));
    CopyToField(p->Parameters, QString("%1 %2 %3").arg(id).arg(m_settings, extra).toLocal8Bit());
    CopyToField(p->computerName, computer.toLocal8Bit());
    p->StartTimeout = startTimeout;
    p->startCountdown = startTimeout;
    p->stopRequested = !autostart;
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    g_ProgList.append(p);
    return p;
}

QString ProgramFixture::eventName(const QString &tag)
{
    const QString name = "TrkTestProg_" + tag + "_" + QUuid::createUuid().toString(QUuid::Id128);
    m_events << name;
    return name;
}

bool ProgramFixture::queueExists(const QString &name)
{
    mqd_t q = mq_open(("/" + name).toLocal8Bit().constData(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}
