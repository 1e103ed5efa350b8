#ifndef TRKCTL_MONITORREPLIES_H
#define TRKCTL_MONITORREPLIES_H

// Parsing of what a service's Monitor server answers: the GET_STATUS text,
// the FILE_REQUEST block, the log data texts, and the names of servers,
// programs and groups read from the configurations of a FILE_REQUEST.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

namespace trkctl {

struct VolumeInfo {
    QString root, name, fsType;
    double totalGiB = 0, freeGiB = 0;
};

struct StatusReport {
    QString service;
    struct Server {
        QString guid;
        bool running = false;
        int status = 0;
    };
    std::vector<Server> servers;
    qint64 cpu = 0, memPercent = 0, memTotalKiB = 0, memFreeKiB = 0;
    std::vector<VolumeInfo> volumes;
    QString time, directory;
    int sessions = 0;
    struct Program {
        QString guid;
        bool running = false;
    };
    std::vector<Program> programs;
    // The servers' own status texts by GUID (the eight fields, GUID first).
    QMap<QString, QStringList> statusTexts;
};

// False (with `error`) when `text` is not a status text.
bool ParseStatusReport(const QString &text, StatusReport *out, QString *error);

struct FileBlock {
    QString service, requestId;
    struct Log {
        QString guid, name;
    };
    std::vector<Log> logs;
    QMap<QString, QStringList> versions;   // GUID -> four version texts
    struct Config {
        qint64 size = -1;   // -1: the service could not read it
        QString name;       // for unreadable ones
        QByteArray bytes;
    };
    std::vector<Config> configs;
};

// Parses by byte counts, so configuration bytes may hold anything.
bool ParseFileBlock(const QByteArray &block, FileBlock *out, QString *error);

struct LogData {
    QString pair;
    int kind = 0;   // 0 tail, 2 new data, 3 nothing new
    qint64 size = 0, v5 = 0, v6 = 0;
    QString text;
};

bool ParseLogData(const QString &text, LogData *out, QString *error);

// What the configurations say of servers and programs, by GUID.
struct Names {
    struct Item {
        QString guid, name, group, kind;   // kind "server" or "program"
        int port = 0;
    };
    QMap<QString, Item> byGuid;   // GUID in lower case
    // What a GUID or a name (letter case ignored) names, of `kind` only when
    // given; a GUID's own item comes before any item of that name.
    QList<Item> matches(const QString &nameOrGuid, const QString &kind = QString()) const;
    // The GUID for a GUID or a name (letter case ignored), of `kind` only
    // when given; false with `error` when it names nothing or more than one.
    bool resolve(const QString &nameOrGuid, QString *guid, QString *error, const QString &kind = QString()) const;
};

// The name a configuration gives itself ([Common] File), or empty.
QString ConfigFileName(const FileBlock::Config &config);

// Reads the packed ("#LZ2") or plain settings files of a FILE_REQUEST.
Names NamesFromConfigs(const FileBlock &files);

}  // namespace trkctl

#endif
