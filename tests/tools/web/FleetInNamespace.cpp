/*
 * Starts the demo fleet, then moves the calling thread into the network namespace of the fleet's
 * bridge. It then starts the dashboard there on a port the system picks and reads back the address
 * the dashboard reports. Each step waits for a line in that child's output file. On failure, the
 * file's contents come back in `why`. The dashboard must be started only after setns succeeds, so
 * that the process it starts is created inside the fleet's network.
 */
#include "FleetInNamespace.h"

#include <QRegularExpression>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace webtest {
namespace {

constexpr int kDashboardMs = 60000;

// The PID of the first child of `pid`, or 0.
pid_t firstChild(pid_t pid)
{
    // The kernel lists the thread's children space-separated in this file, and the first number is
    // taken; for example "4312 4313" gives 4312. An empty or unreadable file gives 0.
    const QByteArray children = trktest::readFile(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).trimmed();
    return children.isEmpty() ? 0 : pid_t(children.split(' ').first().toInt());
}

}  // namespace

bool StartFleetWithDashboard(const QString &dir, const std::vector<std::string> &env, int fleetMs,
                             const std::vector<std::string> &webArgs, FleetWithDashboard *f, std::string *why)
{
    const QString out = dir + "/fleet.out";
    if (!f->fleet.start({TRK_SOURCE_DIR "/scripts/demo-fleet", TRK_BUILD_DIR}, env, out.toStdString()) ||
        !trktest::waitForText(out, "Fleet up", fleetMs)) {
        *why = "the fleet did not come up: " + trktest::readFile(out).toStdString();
        return false;
    }
    // demo-fleet replaced itself by unshare, whose child is the bridge.
    const pid_t bridge = firstChild(f->fleet.pid());
    // Without a bridge child there is no namespace to open, so `ns` stays -1 and the join below
    // fails.
    const int ns = bridge > 0 ? open(QStringLiteral("/proc/%1/ns/net").arg(bridge).toLocal8Bit().constData(),
                                     O_RDONLY | O_CLOEXEC)
                              : -1;
    // Only this thread moves; what it starts from now on lives there too.
    const bool joined = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    // The descriptor is closed whether or not the join worked; a namespace once joined stays in
    // effect.
    if (ns >= 0)
        close(ns);
    if (!joined) {
        *why = "cannot join the fleet's network";
        return false;
    }
    const QString webOut = dir + "/web.out";
    // Port 0 lets the system choose a port, so runs don't collide; the chosen port is read back
    // from the "serving" line below.
    std::vector<std::string> argv = {TRKCTL_BIN, "web", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), webArgs.begin(), webArgs.end());
    if (!f->web.start(argv, {}, webOut.toStdString()) || !trktest::waitForText(webOut, "serving http://", kDashboardMs)) {
        *why = "the dashboard did not start: " + trktest::readFile(webOut).toStdString();
        return false;
    }
    const QRegularExpressionMatch m =
        QRegularExpression("serving (http://127\\.0\\.0\\.1:(\\d+)/)").match(trktest::readFile(webOut));
    if (!m.hasMatch()) {
        *why = "the dashboard did not say where it serves";
        return false;
    }
    f->url = m.captured(1).toStdString();
    f->port = m.captured(2).toInt();
    return true;
}

}  // namespace webtest
