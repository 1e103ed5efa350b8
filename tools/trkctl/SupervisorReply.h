#ifndef TRKCTL_SUPERVISORREPLY_H
#define TRKCTL_SUPERVISORREPLY_H

// The supervisor's status of a service (the Monitor command TRKSVC_STATUS,
// docs/monitor-extensions.md): parsed into values for the status table and
// the control commands' verdicts. Fields the service left out stay at their
// "unknown" values.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace trkctl {

constexpr char kSupervisorStatusCommand[] = "TRKSVC_STATUS";

struct SupervisorStatus {
    int version = 0;
    QJsonObject document;   // as received
    struct Service {
        int pid = 0;
        QString version, started, computer, run, directory;
        QStringList configurations;
        bool stopping = false;
    } service;
    struct Child {
        QString kind, name, guid, group, state, statusText;
        int port = 0;               // 0: none
        int pid = 0;                // 0: no process
        QString started;            // ISO 8601; empty: unknown
        int restarts = 0, crashStreak = 0;
        QString lastEndAt;          // empty: never ended unasked
        int exitStatus = -1;        // -1: not an exit
        QString signal;             // "SIGKILL"; empty: not a signal
        int nextTryInSeconds = -1;  // -1: no restart held back
        QString lastFailureAt, lastFailureReason;
    };
    std::vector<Child> children;
    struct Control {
        qint64 id = 0;
        QString at, peer, command, target, verdict;
    };
    std::vector<Control> control;

    // The child with this GUID (letter case ignored), or null.
    const Child *child(const QString &guid) const;
    // The highest control id listed; 0 when none.
    qint64 lastControlId() const;
    // The first entry after `afterId` for `command` on `target` (GUID, letter
    // case ignored), or null.
    const Control *controlAfter(qint64 afterId, const QString &command, const QString &target) const;
};

// False (with `error`) when `json` is not a supervisor's status document.
bool ParseSupervisorStatus(const QByteArray &json, SupervisorStatus *out, QString *error);

}  // namespace trkctl

#endif
