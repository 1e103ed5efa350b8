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
    // From the supervisor's status document, when the service gives one
    // (`supervised` false otherwise: the row knows only running or not).
    bool supervised = false;
    QString state;               // running, starting, stopping, backoff, exited, failed-to-start, stopped
    qint64 restarts = 0;         // after a crash, since the service started
    qint64 crashStreak = 0;      // crashes in a row
    bool ended = false;          // the last end of a child not asked to stop is known
    bool exited = false;         // ... and it exited (exitStatus), else a signal ended it
    int exitStatus = 0;
    QString endSignal;           // "SIGKILL"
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
    bool supervised = false;     // the rows carry the supervisor's document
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
