// trkctl monitor ping

#include <QStringList>
#include <chrono>
#include <memory>

#include "Command.h"
#include "HostCheck.h"
#include "MonitorClient.h"
#include "OperatorOutput.h"
#include "ToolSupport.h"
#include "TrkRvx.h"
#include "core/CoreRecordFields.h"

namespace trkctl {
namespace {

constexpr int kConnectSetTimeoutMs = 5000;

// The parts of the CONNECT_SET text.
enum { kPartComputer = 0, kPartService = 1, kPartTime = 4, kPartVersion = 5, kConnectSetParts = 6 };

struct RecDeleter {
    void operator()(RVRRec *r) const { RVXCliPrmFree(r); }
};

QString Why(int rc)
{
    switch (rc) {
    case RVX_ERR_LOGIN: return QStringLiteral("login refused by the server");
    case RVX_ERR_TIMEOUT: return QStringLiteral("no answer in time");
    case RVX_ERR_NOCONN: return QStringLiteral("no connection, or the server closed it (login refused)");
    case RVX_ERR_BADDATA: return QStringLiteral("the server sent data that does not parse");
    case RVX_ERR_PARAM: return QStringLiteral("bad host or port");
    default: return QStringLiteral("error %1").arg(rc);
    }
}

QString FieldText(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QString();
    return QString::fromUtf8(static_cast<const char *>(bytes), int(length));
}

int ping(const Args &args)
{
    const QString host = ArgText(args.positional[0]);
    int port = kMonitorPort;
    if (args.has("--port")) {
        bool ok = false;
        port = ArgText(args.value("--port")).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return Fail(host, QStringLiteral("--port must be a number from 1 to 65535"));
    }
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);
    QString unresolved;
    if (!HostResolves(host, &unresolved))
        return Fail(host, unresolved);

    MonitorLibrary layer;
    RVXCli *raw = nullptr;
    if (!layer.ok() || RVXCliCreate(&raw) != 0)
        return Fail(where, QStringLiteral("the messaging library cannot start"));
    std::unique_ptr<RVXCli, RvxCliDeleter> cli(raw);

    const QByteArray hostText = host.toLocal8Bit();
    const auto start = std::chrono::steady_clock::now();
    const int rc = RVXCliOpen(cli.get(), hostText.constData(), port, kMonitorLogin, "", 0, kMonitorLoginTimeoutMs);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc == RVX_ERR_NOCONN || rc == RVX_ERR_TIMEOUT || rc == RVX_ERR_PARAM)
        return Fail(where, TcpFailureAdvice(host, port, kMonitorLoginTimeoutMs));
    if (rc != 0)
        return Fail(where, Why(rc));

    RVRRec *msg = nullptr;
    if (RVXCliGetMessage(cli.get(), &msg, kConnectSetTimeoutMs) != 0)
        return Fail(where, QStringLiteral("logged in, but no CONNECT_SET arrived"));
    std::unique_ptr<RVRRec, RecDeleter> connectSet(msg);
    const QStringList parts = FieldText(msg, kResultData).split(QStringLiteral("~|~"));
    if (FieldText(msg, kResultText) != QLatin1String("CONNECT_SET") || parts.size() != kConnectSetParts)
        return Fail(where, QStringLiteral("logged in, but the CONNECT_SET record is malformed"));

    if (args.has("--json")) {
        PrintJson(QJsonObject{{"host", host},
                              {"port", port},
                              {"computer", parts[kPartComputer]},
                              {"service", parts[kPartService]},
                              {"version", parts[kPartVersion]},
                              {"time", parts[kPartTime]},
                              {"login_ms", took}});
    } else {
        Say(QStringLiteral("computer: %1").arg(parts[kPartComputer]));
        Say(QStringLiteral("service:  %1").arg(parts[kPartService]));
        Say(QStringLiteral("version:  %1").arg(parts[kPartVersion]));
        Say(QStringLiteral("time:     %1").arg(parts[kPartTime]));
        Say(QStringLiteral("login:    %1 ms").arg(took, 0, 'f', 1));
    }
    RVXCliClose(cli.get(), 0);
    return kExitOk;
}

}  // namespace

const CommandGroup &MonitorCommands()
{
    static const CommandGroup group{
        "monitor",
        "the Monitor server of a running service",
        {
            {"ping", "HOST [--port N] [--json]", "log in to the Monitor server and show what it says of itself",
             "Logs in as a Monitor client (login \"login\") and prints the computer name,\n"
             "the service identifier, the version and time the server reports, and how\n"
             "long the two-step login took. A refused login prints why and exits with 1.\n"
             "Options:\n"
             "  --port N  Monitor port (default 9991)\n"
             "  --json    a JSON document (see docs/trkctl-json.md)\n",
             {"--port"}, 1, 1, &ping, {"--json"}},
        },
    };
    return group;
}

}  // namespace trkctl
