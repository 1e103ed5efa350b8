#ifndef TRKCTL_COMPUTERVIEW_H
#define TRKCTL_COMPUTERVIEW_H

// What an operator sees of one computer: its status report joined with the
// names and groups of the configurations it delivers, as a value and as the
// JSON document of "trkctl status --json" (docs/trkctl-json.md).

#include <QJsonObject>
#include <QString>

#include "MonitorClient.h"
#include "MonitorReplies.h"

namespace trkctl {

struct ComputerView {
    QString host;       // as asked
    QString computer;   // from CONNECT_SET
    QString version;
    StatusReport status;
    Names names;
    FileBlock files;
};

// Logs in to HOST:port, asks FILE_REQUEST and GET_STATUS. False with `error`;
// then `reached` (when given) tells whether the login succeeded: a failure
// after it is the session's (dropped, or the service disconnecting its
// sessions while it restarts its configurations), not the host's.
bool FetchComputer(const QString &host, int port, int timeoutMs, ComputerView *view, QString *error,
                   bool *reached = nullptr);
// Asks FILE_REQUEST over an open session; also sets the log data limit.
bool FetchFiles(MonitorClient &client, int timeoutMs, const QByteArray &limitKiB, FileBlock *files, QString *error);

QJsonObject ComputerJson(const ComputerView &view);

}  // namespace trkctl

#endif
