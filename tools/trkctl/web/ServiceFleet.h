#ifndef TRKCTL_WEB_SERVICEFLEET_H
#define TRKCTL_WEB_SERVICEFLEET_H

// The fleet as the services tell it: UDP discovery, and one Monitor session
// per computer for its status, its logs and control commands.

#include <QDateTime>
#include <QHash>
#include <map>
#include <memory>
#include <mutex>

#include "MonitorReplies.h"
#include "OperatorKey.h"
#include "web/FleetSource.h"
#include "web/MonitorLink.h"

namespace trkweb {

struct FleetSettings {
    QStringList broadcasts;       // broadcast addresses asked by discovery
    QStringList hosts;            // computers asked directly
    int monitorPort = trkctl::kMonitorPort;
    int discoveryWindowMs = 1500;
    int replyTimeoutMs = 10000;
    QString keyFile;              // private key for control passwords; empty: no control
    // Sessions kept open between rounds (the descriptor limit's share);
    // computers beyond it are asked with a session of their own each time.
    int keptSessions = 1 << 20;
};

class ServiceFleet : public FleetSource {
public:
    explicit ServiceFleet(const FleetSettings &settings);
    // False with `error` when the key file cannot be used.
    bool init(QString *error);

    bool discover(std::vector<FoundService> *found, QString *error) override;
    bool discoverKnown(const QStringList &known, std::vector<FoundService> *found, QString *error) override;
    bool status(const QString &host, ComputerStatus *status, QString *error) override;
    bool logList(const QString &host, QStringList *logs, QString *error) override;
    bool readLog(const QString &host, const QString &pair, qint64 from, LogChunk *chunk, QString *error) override;
    bool control(const QString &host, ControlTarget target, ControlAction action, const QString &guid,
                 const QString &password, bool *passwordTaken, QString *error) override;
    bool canControl() const override { return !m_key.pem.isEmpty(); }
    void forget(const QString &host) override;

private:
    // Names of the servers and programs of a computer, from its configurations.
    struct KnownNames {
        QString service;     // the service identifier they were read under
        QDateTime read;
        trkctl::Names names;
    };

    // The computer's session: one for all of a status round's requests.
    std::shared_ptr<MonitorLink> link(const QString &host);
    // The supervisor's status document over `status`; false when the service
    // does not answer it (then remembered for this run of the service).
    bool supervisorStatus(MonitorLink &session, const QString &host, ComputerStatus *status);
    // The status document alone (the service identifier from GET_STATUS).
    bool statusFor(const QString &host, ComputerStatus *status);
    // The verdict read from the service's log, for a service without outcomes.
    bool controlByLog(const QString &host, const char *command, const QByteArray &request, const QString &guid,
                      bool *passwordTaken, QString *error);
    bool fileRequest(MonitorLink &session, trkctl::FileBlock *files, QString *error);
    bool namesFor(MonitorLink &session, const QString &host, const QString &service, trkctl::Names *names,
                  QString *error);

    const FleetSettings m_settings;
    trkctl::OperatorKey m_key;   // set by init(), read-only afterwards
    std::mutex m_mutex;          // guards m_links, m_names and m_withoutDocument
    std::map<QString, std::shared_ptr<MonitorLink>> m_links;
    std::map<QString, KnownNames> m_names;
    // Host -> service identifier of a run that does not know the status document.
    std::map<QString, QString> m_withoutDocument;   // guarded by m_mutex
};

}  // namespace trkweb

#endif
