#ifndef TRKCTL_WEB_MONITORREPLIES_H
#define TRKCTL_WEB_MONITORREPLIES_H

// The texts a service's Monitor session answers with, read into typed values.
// Each parser checks the whole text and refuses what does not fit.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

#include "web/FleetTypes.h"

namespace trkweb {

// GET_STATUS: sections separated by "~|~" (service, servers, machine, time,
// directory, sessions, programs, "no-ne", and the servers' status texts).
bool ParseStatusText(const QString &text, ComputerStatus *status, QString *error);

// FILE_REQUEST: the log file list and the raw contents of every readable
// configuration file. A file's content is counted in bytes, so it may hold
// the separator itself.
struct FileRequestBlock {
    QStringList logs;                  // "server GUID#file name"
    std::vector<QByteArray> configs;   // as stored: packed or plain settings
};
bool ParseFileRequest(const QByteArray &block, FileRequestBlock *out, QString *error);

// GET_LOGS: "service~|~GUID#file,GUID#file,".
QStringList ParseLogList(const QString &data);

// GET_LOG_DATA and LOG_REQUEST_UPDATE: eight sections, the eighth the text
// (which may hold the separator). A "no new data" answer gives an empty text.
bool ParseLogReply(const QString &text, LogChunk *chunk, QString *error);

}  // namespace trkweb

#endif
