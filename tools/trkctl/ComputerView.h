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

// Logs in to HOST:port, asks FILE_REQUEST and GET_STATUS. False with `error`.
bool FetchComputer(const QString &host, int port, int timeoutMs, ComputerView *view, QString *error);
// Asks FILE_REQUEST over an open session; also sets the log data limit.
bool FetchFiles(MonitorClient &client, int timeoutMs, const QByteArray &limitKiB, FileBlock *files, QString *error);

QJsonObject ComputerJson(const ComputerView &view);

}  // namespace trkctl

#endif
