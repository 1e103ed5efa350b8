#ifndef TRKCTL_WEB_FLEETTYPES_H
#define TRKCTL_WEB_FLEETTYPES_H

// What the dashboard knows of the computers of the complex: plain values
// filled from the services' UDP answers and Monitor replies.

#include <QString>
#include <QStringList>
#include <vector>

namespace trkweb {

// A service that answered CONFIG_CONNECT_GET.
struct FoundService {
    QString address;    // where the answer came from (the Monitor session goes there)
    QString computer;   // the computer name the service reports
    QString run;        // its run identity
    QString version;
};

struct Volume {
    QString root;
    QString name;
    QString type;
    double totalGiB = 0;
    double freeGiB = 0;
};

// A server or program of the computer as the status report and the
// configurations describe it.
struct SupervisedRow {
    QString guid;
    QString name;        // as the configuration names it
    QString group;       // group name from the configuration
    int port = 0;        // servers only
    bool running = false;
    int statusByte = 0;  // the server's runtime status byte, reported once
    QStringList statusFields;   // the server's own status text, split at "|"

    // What the supervisor's status document adds; a field it does not carry
    // stays at its "absent" value (empty text, -1).
    QString state;              // "running", "backoff", "exited", ...; empty: GET_STATUS only
    qint64 pid = -1;
    QString started;            // ISO 8601 UTC of the child that runs
    int restarts = -1;
    int crashStreak = -1;
    QString lastEnd;            // "status 7", "SIGKILL"
    QString lastEndAt;
    int lastExitStatus = -1;    // of that end, when the child exited
    QString lastEndSignal;      // of that end, when a signal ended it ("SIGKILL")
    int nextTryInSeconds = -1;
    QString lastStartFailure;
};

// One control command the service reports with its verdict.
struct ControlOutcome {
    qint64 id = -1;
    QString at, peer, command, target;
    QString verdict;   // "accepted", "done", "wrong-password", ...
};

// The service itself, as its status document describes it.
struct ServiceInfo {
    qint64 pid = -1;
    QString version, started, computer;
    QStringList configurations;
    bool stopping = false;
};

// One GET_STATUS reply.
struct ComputerStatus {
    QString service;     // service identifier
    int cpu = 0;         // percent
    int memUsedPercent = 0;
    qint64 memTotalKiB = 0;
    qint64 memFreeKiB = 0;
    std::vector<Volume> volumes;
    QString time;
    QString directory;
    int sessions = 0;
    std::vector<SupervisedRow> servers;
    std::vector<SupervisedRow> programs;
    // Set when the rows came from the supervisor's status document.
    bool rich = false;
    ServiceInfo serviceInfo;
    std::vector<ControlOutcome> control;
};

// A piece of a log file and where the next read starts.
struct LogChunk {
    bool reset = false;     // the text replaces what was shown (first read, or the file was cut)
    QString text;           // new text, possibly empty
    qint64 position = 0;    // the file size the service saw: the next read starts here
};

enum class ControlAction { Start, Stop, Restart };
enum class ControlTarget { Server, Program };

}  // namespace trkweb

#endif
