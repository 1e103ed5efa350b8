// The supervisor's status against the real service and demo servers: what
// TRKSVC_STATUS and "trkctl status" show after a kill -9, for a server that
// exits with status 7, for a crash loop held back; GET_STATUS keeps its eight
// sections meanwhile; a replacement that ends within its start probe is
// restarted after the back-off, one whose program file is gone is not.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "support/MonitorSession.h"
#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

namespace {

using trktest::kMonitorPort;
using trktest::kReplyMs;
using trktest::kWaitMs;

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

class SupervisorStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = DemoBinary();
        ASSERT_FALSE(set.demoBinary.isEmpty());
        const int base = 44000 + (getpid() % 2000) * 10;
        set.serverPorts = {base + 1, base + 2};
        set.serverNames = QStringList{"srv-1", "srv-7"};
        // The second server exits at once with status 7: it never starts.
        set.serverExtra[2] = "DemoExitNow=7";
        set.programs = 1;
        ASSERT_TRUE(set.writeRepository());
        log = dir.path() + "/TrkService.log";
        ASSERT_TRUE(svc.start({trktest::serviceBinary(), dir.path().toStdString()}));
        ASSERT_TRUE(trktest::waitForText(log, "Подключились к серверу, адрес (IP1): 127.0.0.1", kWaitMs)) << Log();
        ASSERT_TRUE(trktest::waitForText(log, "запущена от имени СЛУЖБЫ.", kWaitMs)) << Log();
        ASSERT_TRUE(monitor.open(kMonitorPort, kReplyMs));
    }
    void TearDown() override
    {
        int st = 0;
        if (svc.signal(SIGTERM))
            svc.waitExit(kWaitMs * 2, &st);
    }
    virtual QString DemoBinary() { return TRK_DEMO_SERVER_BIN; }

    std::string Log() const { return trktest::readFile(log).toStdString(); }

    // A text command's _Code and _Data.
    int Call(const char *name, QByteArray *data) { return monitor.call(name, std::string(), nullptr, data, false); }

    QJsonObject Supervisor()
    {
        QByteArray data;
        EXPECT_EQ(Call("TRKSVC_STATUS", &data), 0);
        return QJsonDocument::fromJson(data).object();
    }

    // The child with `guid` in the supervisor's status (empty when absent).
    QJsonObject Child(const QString &guid)
    {
        for (const QJsonValue &v : Supervisor().value("children").toArray())
            if (v.toObject().value("guid").toString() == guid)
                return v.toObject();
        return QJsonObject();
    }

    // Waits until the child's status satisfies `ok`; its last status.
    QJsonObject WaitChild(const QString &guid, const std::function<bool(const QJsonObject &)> &ok, bool *met)
    {
        QJsonObject last;
        *met = trktest::waitFor(
            [&]() {
                last = Child(guid);
                return ok(last);
            },
            kWaitMs);
        return last;
    }

    std::string Trkctl(std::vector<std::string> args, int *rc)
    {
        args.insert(args.begin(), TRKCTL_BIN);
        std::string out;
        *rc = trktest::runProgram(args, 60000, &out);
        return out;
    }

    // The output line of `trkctl status` that begins with `name`.
    static QString Row(const std::string &out, const QString &name)
    {
        for (const QString &line : QString::fromStdString(out).split('\n'))
            if (line.startsWith(name + " "))
                return line;
        return QString();
    }

    QTemporaryDir dir;
    trktest::SupervisedSet set;
    QString log;
    trktest::ChildProcess svc;
    trktest::MonitorSession monitor;
};

TEST_F(SupervisorStatusTest, DocumentListsTheServiceEveryChildAndNothingInvented)
{
    const QJsonObject doc = Supervisor();
    EXPECT_EQ(doc.value("version").toInt(), 1);
    const QJsonObject service = doc.value("service").toObject();
    EXPECT_EQ(service.value("pid").toInt(), svc.pid());
    EXPECT_EQ(service.value("computer").toString(), set.computer);
    EXPECT_EQ(service.value("configurations").toArray(), QJsonArray{set.file});
    EXPECT_FALSE(service.value("stopping").toBool());
    EXPECT_TRUE(service.value("started").toString().endsWith("Z"));

    const QJsonArray children = doc.value("children").toArray();
    ASSERT_EQ(children.size(), 3);
    const QJsonObject running = children.at(0).toObject();
    EXPECT_EQ(running.value("kind").toString(), "server");
    EXPECT_EQ(running.value("name").toString(), "srv-1");
    EXPECT_EQ(running.value("guid").toString(), set.serverGuids.at(0));
    EXPECT_EQ(running.value("port").toInt(), set.serverPorts.at(0));
    EXPECT_EQ(running.value("state").toString(), "running");
    EXPECT_TRUE(alive(running.value("pid").toInt()));
    EXPECT_EQ(running.value("restarts").toInt(), 0);
    EXPECT_FALSE(running.contains("lastEnd")) << "it never ended";
    EXPECT_FALSE(running.contains("nextTryInSeconds"));

    // Status 7 at once: a failed start, not "stopped", and no pid. On a
    // loaded machine the process may outlive the start probe before it gets
    // to its exit: then it is a crash loop, and no start failure is invented.
    const QJsonObject seven = children.at(1).toObject();
    EXPECT_EQ(seven.value("lastEnd").toObject().value("exitStatus").toInt(-1), 7);
    if (seven.value("state").toString() == "failed-to-start") {
        EXPECT_FALSE(seven.contains("pid"));
        EXPECT_EQ(seven.value("lastStartFailure").toObject().value("reason").toString(),
                  "ended within the start probe (exit status 7)");
    } else {
        EXPECT_TRUE(seven.value("state").toString().contains(QRegularExpression("^(backoff|starting|running)$")))
            << QJsonDocument(seven).toJson().toStdString();
        // A replacement may in turn end within its probe: then the failure
        // is recorded as it happened, with the real status.
        if (seven.contains("lastStartFailure"))
            EXPECT_EQ(seven.value("lastStartFailure").toObject().value("reason").toString(),
                      "ended within the start probe (exit status 7)");
    }

    const QJsonObject program = children.at(2).toObject();
    EXPECT_EQ(program.value("kind").toString(), "program");
    EXPECT_EQ(program.value("guid").toString(), set.programGuids.at(0));
    EXPECT_EQ(program.value("state").toString(), "running");
    EXPECT_FALSE(program.contains("port"));
}

TEST_F(SupervisorStatusTest, KillNineShowsARestartAndANewPidInTheTable)
{
    const QString guid = set.serverGuids.at(0);
    const int first = Child(guid).value("pid").toInt();
    ASSERT_TRUE(alive(first));
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    bool met = false;
    const QJsonObject after = WaitChild(
        guid,
        [&](const QJsonObject &c) {
            return c.value("state").toString() == "running" && c.value("pid").toInt() != first &&
                   c.value("restarts").toInt() == 1;
        },
        &met);
    ASSERT_TRUE(met) << QJsonDocument(after).toJson().toStdString() << Log();
    const int second = after.value("pid").toInt();
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(after.value("lastEnd").toObject().value("signal").toString(), "SIGKILL");
    EXPECT_EQ(after.value("crashStreak").toInt(), 1);

    int rc = -1;
    const std::string out = Trkctl({"status", "127.0.0.1"}, &rc);
    ASSERT_EQ(rc, 0) << out;
    for (const QString &line : QString::fromStdString(out).split('\n'))
        EXPECT_LE(line.size(), 100) << line.toStdString();
    const QStringList one = Row(out, "srv-1").split(' ', Qt::SkipEmptyParts);
    ASSERT_GE(one.size(), 7) << out;
    EXPECT_EQ(one.at(1), "running");
    EXPECT_EQ(one.at(2), QString::number(second));
    EXPECT_EQ(one.at(4), "1") << "restarts";
    EXPECT_TRUE(Row(out, "srv-1").endsWith("killed (SIGKILL)")) << out;
    // srv-7 exits at once; on a loaded machine its process may take longer
    // than the start probe to get there, and then it is a crash loop rather
    // than a failed start. A failed start is final, so the document read
    // after the table says which of the two the table must show.
    const QString seven = Child(set.serverGuids.at(1)).value("state").toString();
    if (seven == "failed-to-start")
        EXPECT_TRUE(Row(out, "srv-7").contains("failed-to-start")) << out;
    else
        EXPECT_TRUE(Row(out, "srv-7").contains(QRegularExpression("backoff|starting|running"))) << seven.toStdString()
                                                                                                  << out;
    EXPECT_TRUE(Row(out, "srv-7").endsWith("exited (status 7)")) << out;

    // --json carries the service's own document.
    const std::string json = Trkctl({"status", "127.0.0.1", "--json"}, &rc);
    ASSERT_EQ(rc, 0) << json;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    EXPECT_EQ(doc.value("supervisor").toObject().value("children").toArray().size(), 3) << json;
    // --wide adds the GUID.
    const std::string wide = Trkctl({"status", "127.0.0.1", "--wide"}, &rc);
    EXPECT_TRUE(Row(wide, "srv-1").contains(guid)) << wide;
}

// Each control command is listed with the verdict it came to, in order.
TEST_F(SupervisorStatusTest, ControlOutcomesListEveryCommandWithItsVerdict)
{
    struct Case {
        const char *name;
        const char *command;
        QString data;
        QString target;
        int code;
        const char *verdict;
    };
    const QString server = set.serverGuids.at(0);
    const QString program = set.programGuids.at(0);
    const QString nobody = "00000000-0000-0000-0000-000000000000";
    const std::vector<Case> cases = {
        {"WrongCount", "STOP_SERVER", "x|" + server, QString(), -2, "bad-request"},
        {"UnknownServer", "START_SERVER", "x|y|" + nobody, nobody, 0, "unknown-target"},
        {"WrongPassword", "STOP_SERVER", "x|y|" + server, server, 0, "wrong-password"},
        {"UnknownProgram", "STOP_SRVPROG", "x|y|" + nobody, nobody, 0, "unknown-target"},
        {"ProgramWrongPassword", "RESTART_SRVPROG", "x|y|" + program, program, 0, "wrong-password"},
        {"DisconnectRefused", "DISCONNECT_USER", "x|y|5|" + server, server, -1, "failed"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(monitor.call(c.command, c.data.toStdString()), c.code) << c.name;
    // The threaded commands settle a moment after their answer.
    QJsonArray control;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            control = Supervisor().value("control").toArray();
            for (const QJsonValue &v : control)
                if (v.toObject().value("verdict").toString() == "accepted")
                    return false;
            return control.size() == int(cases.size());
        },
        kWaitMs))
        << QJsonDocument(control).toJson().toStdString();
    double lastId = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const QJsonObject e = control.at(int(i)).toObject();
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(e.value("command").toString(), cases[i].command);
        EXPECT_EQ(e.value("target").toString(), cases[i].target);
        EXPECT_EQ(e.value("verdict").toString(), cases[i].verdict);
        EXPECT_EQ(e.value("peer").toString(), "127.0.0.1");
        EXPECT_GT(e.value("id").toDouble(), lastId);
        lastId = e.value("id").toDouble();
    }
}

// Every try after the kill aborts within its probe; the streak grows, the
// tries are held back, GET_STATUS stays eight sections, and once the cause
// is gone the next try runs and stays.
TEST_F(SupervisorStatusTest, ReplacementsEndingInTheirProbeAreRetriedAfterTheBackoff)
{
    const QString guid = set.serverGuids.at(0);
    const int first = Child(guid).value("pid").toInt();
    set.serverExtra[1] = "DemoCrashAfterMs=0";
    ASSERT_TRUE(set.rewritePacked());
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    // Crashes 1 (the kill) and 2 restart at once, 3 waits 1 s, 4 waits 2 s,
    // 5 waits 4 s: a window long enough to look at.
    bool met = false;
    const QJsonObject held = WaitChild(
        guid,
        [](const QJsonObject &c) { return c.value("state").toString() == "backoff" && c.value("crashStreak").toInt() >= 5; },
        &met);
    ASSERT_TRUE(met) << QJsonDocument(held).toJson().toStdString() << Log();
    EXPECT_GE(held.value("nextTryInSeconds").toInt(), 1);
    EXPECT_FALSE(held.contains("pid"));
    EXPECT_EQ(held.value("lastStartFailure").toObject().value("reason").toString(),
              "ended within the start probe (signal SIGABRT)");
    EXPECT_EQ(held.value("lastEnd").toObject().value("signal").toString(), "SIGABRT");

    // GET_STATUS taken while the restart is held back (before and after it).
    QByteArray status;
    ASSERT_TRUE(trktest::waitFor(
        [&]() {
            auto heldNow = [&]() { return Child(guid).value("state").toString() == "backoff"; };
            return heldNow() && Call("GET_STATUS", &status) == 0 && heldNow();
        },
        kWaitMs));
    // The protocol's eight sections, and a ninth only with servers' own
    // status texts (a text the server sent before it crashed may still be
    // held until its link notices): nothing of the back-off.
    const QStringList sections = QString::fromUtf8(status).split("~|~");
    ASSERT_GE(sections.size(), 8) << status.toStdString();
    EXPECT_LE(sections.size(), 9) << status.toStdString();
    EXPECT_EQ(sections.at(7), "no-ne");
    EXPECT_FALSE(status.contains("BACKOFF")) << status.toStdString();
    EXPECT_TRUE(sections.at(1).contains(guid + "=0:")) << "no process while held back";
    int rc = -1;
    const std::string out = Trkctl({"status", "127.0.0.1"}, &rc);
    EXPECT_TRUE(Row(out, "srv-1").contains("backoff (next try in ")) << out;
    EXPECT_GE(trktest::countText(log, "Ошибка перезапуска сервера: "), 2) << Log();
    EXPECT_GE(trktest::countText(log, ", сигнал 6)"), 2) << Log();

    // The cause goes away: the try after the delay runs and stays.
    set.serverExtra.remove(1);
    ASSERT_TRUE(set.rewritePacked());
    const QJsonObject back = WaitChild(
        guid, [](const QJsonObject &c) { return c.value("state").toString() == "running"; }, &met);
    ASSERT_TRUE(met) << QJsonDocument(back).toJson().toStdString() << Log();
    EXPECT_TRUE(alive(back.value("pid").toInt()));
    EXPECT_GE(back.value("restarts").toInt(), 5);
}

// The server's program file is copied so that it can be taken away.
class MissingProgramTest : public SupervisorStatusTest {
protected:
    QString DemoBinary() override
    {
        const QString copy = bin.path() + "/demo-copy";
        if (!QFile::copy(TRK_DEMO_SERVER_BIN, copy) ||
            !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QString();
        return copy;
    }
    QTemporaryDir bin;
};

TEST_F(MissingProgramTest, ARestartWhoseProgramCannotRunLeavesTheServerStopped)
{
    const QString guid = set.serverGuids.at(0);
    const int first = Child(guid).value("pid").toInt();
    ASSERT_TRUE(QFile::remove(set.demoBinary));
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    bool met = false;
    const QJsonObject after = WaitChild(
        guid, [](const QJsonObject &c) { return c.value("state").toString() == "failed-to-start"; }, &met);
    ASSERT_TRUE(met) << QJsonDocument(after).toJson().toStdString() << Log();
    EXPECT_TRUE(after.value("lastStartFailure").toObject().value("reason").toString().startsWith(
        "the program cannot be run: no executable file"))
        << QJsonDocument(after).toJson().toStdString();
    // One failed restart with its line, one crash line (the kill), no further
    // try. Only this server's lines count: under load srv-7, which exits at
    // once, can outlive its start probe and crash-loop beside it.
    const QString command = set.demoBinary + " 1 ";
    EXPECT_EQ(trktest::countText(log, "Ошибка перезапуска сервера: " + command), 1) << Log();
    EXPECT_EQ(trktest::countText(log, "Аварийное завершение работы сервера: " + command), 1) << Log();
    EXPECT_EQ(trktest::countText(log, QStringLiteral(":%1: аварийных завершений подряд").arg(set.serverPorts.at(0))), 0)
        << Log();
    EXPECT_FALSE(after.contains("pid"));
    EXPECT_FALSE(after.contains("nextTryInSeconds"));
    EXPECT_EQ(after.value("lastEnd").toObject().value("signal").toString(), "SIGKILL");
}

}  // namespace
