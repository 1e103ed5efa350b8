#ifndef TRKCTL_SUPERVISORDOCUMENT_H
#define TRKCTL_SUPERVISORDOCUMENT_H

// The supervisor's status document (TRKSVC_STATUS, docs/monitor-extensions.md)
// read into values: what the protocol's own GET_STATUS does not tell of a
// server or program (its state, restarts, crashes in a row, last end).

#include <QByteArray>
#include <QString>
#include <vector>


namespace trkctl {

struct SupervisedChild {
    QString kind;            // "server" or "program"
    QString name;
    QString guid;
    QString group;
    int port = 0;            // 0: none
    QString state;           // running, starting, stopping, backoff, exited, failed-to-start, stopped
    qint64 pid = 0;          // 0: none
    qint64 restarts = 0;
    qint64 crashStreak = 0;
    bool ended = false;      // lastEnd present
    bool exited = false;     // lastEnd has exitStatus (else it has signal)
    int exitStatus = 0;
    QString signal;          // "SIGKILL"
    int nextTryInSeconds = -1;   // -1: none
};

struct SupervisorDocument {
    int version = 0;
    qint64 pid = 0;
    QString computer;
    QString run;
    bool stopping = false;
    std::vector<SupervisedChild> children;
};

// False with `error` when the text is not such a document (its fields are
// read where they are of the documented kinds; unknown ones are ignored).
bool ParseSupervisorDocument(const QByteArray &json, SupervisorDocument *doc, QString *error);

// The command that asks for it, and the code of a service that does not know
// it (a client then falls back to GET_STATUS alone).
constexpr char kSupervisorStatusCommand[] = "TRKSVC_STATUS";
constexpr int kUnknownCommandCode = -1;

}  // namespace trkctl

#endif
