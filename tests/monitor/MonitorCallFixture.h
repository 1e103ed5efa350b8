/*
 * Extends MonitorTest so that each test gets a logged-in library client and a temporary directory
 * that g_sDirPath points at. Tests fill the global model by hand through AddServer and AddProgram.
 * Both allocate descriptors on the heap and append them to g_SrvList or g_ProgList under
 * g_ModelMutex. TearDown drops the client, closes the server, then deletes and clears both lists
 * under the same mutex, so descriptors never outlive a test. Call sends a command as a `_PACKET`
 * record: the name goes in field 0 and the optional argument in field 1. Call returns the reply,
 * or null when the request could not be built or the call failed.
 */
#ifndef TESTS_MONITOR_MONITORCALLFIXTURE_H
#define TESTS_MONITOR_MONITORCALLFIXTURE_H

// A logged-in Monitor client of an in-process Monitor server, a temporary
// service directory, and servers and programs put into the model by hand.

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <cstring>
#include <mutex>

#include "MonitorTestFixture.h"
#include "core/ConfigModel.h"

namespace rvxtest {

// The server the file and log tests put into the model, and their sizes' unit.
constexpr char kSrv[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr int kMiB = 1024 * 1024;

class MonitorCallTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        ASSERT_TRUE(serviceDir.isValid());
        // The trailing slash lets code join g_sDirPath directly with a file name.
        g_sDirPath = serviceDir.path() + "/";
        cli = Login();
        ASSERT_TRUE(cli);
    }

    void TearDown() override
    {
        // The client is dropped before the server closes, and the server closes before the model
        // it reads is emptied.
        cli.reset();
        server.Close();
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        qDeleteAll(g_SrvList);
        g_SrvList.clear();
        qDeleteAll(g_ProgList);
        g_ProgList.clear();
    }

    // Sends a _PACKET and returns the reply; `data` null leaves _Data out.
    RecPtr Call(const std::string &name, const std::string *data = nullptr)
    {
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli.get(), "_PACKET", &rec, 0) != 0)
            return nullptr;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        if (data)
            RVRSetAsText(1, rec, uint32_t(data->size()), data->data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli.get(), rec, &reply, kReplyMs) != 0)
            return nullptr;
        return RecPtr(reply);
    }
    RecPtr Call(const std::string &name, const std::string &data) { return Call(name, &data); }

    static QStringList Sections(const RecPtr &reply)
    {
        // The reply's field 2 is one string whose sections are separated by "~|~".
        return QString::fromUtf8(FieldString(reply.get(), 2).c_str()).split("~|~");
    }

    SSrvDescr *AddServer(const char *guid, const QString &dir, const QString &computer = QString())
    {
        auto *s = new SSrvDescr;
        std::strncpy(s->GUID, guid, sizeof s->GUID - 1);
        CopyToField(s->Directory, dir.toLocal8Bit());
        // An empty `computer` defaults to g_sCompName, the host name MonitorTest::SetUp sets.
        CopyToField(s->computerName, (computer.isEmpty() ? g_sCompName : computer).toLocal8Bit());
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        g_SrvList.append(s);
        return s;
    }

    SProgDescr *AddProgram(const char *guid, const QString &computer)
    {
        auto *p = new SProgDescr;
        std::strncpy(p->GUID, guid, sizeof p->GUID - 1);
        CopyToField(p->computerName, computer.toLocal8Bit());
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        g_ProgList.append(p);
        return p;
    }

    static bool WriteFile(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        // True only if the file opened and every byte was written. Any existing file is truncated
        // first.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }

    QTemporaryDir serviceDir;
    CliPtr cli;
};

}  // namespace rvxtest

#endif
