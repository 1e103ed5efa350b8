#ifndef TRKCTL_WEB_FLEETSOURCE_H
#define TRKCTL_WEB_FLEETSOURCE_H

// Everything the dashboard asks of the services, behind one interface: the
// real one talks UDP and Monitor sessions; a page test may answer from a table.

#include <QString>
#include <QStringList>
#include <vector>

#include "web/FleetTypes.h"

namespace trkweb {

class FleetSource {
public:
    virtual ~FleetSource() = default;

    // The services that answer now.
    virtual bool discover(std::vector<FoundService> *found, QString *error) = 0;
    // The same, with the addresses already known asked directly as well (a
    // broadcast answer lost on the way then costs no card).
    virtual bool discoverKnown(const QStringList &known, std::vector<FoundService> *found, QString *error)
    {
        (void)known;
        return discover(found, error);
    }
    // The computer's state, with names, groups and ports of its servers and programs.
    virtual bool status(const QString &host, ComputerStatus *status, QString *error) = 0;
    // Its log files, as "server GUID#file name".
    virtual bool logList(const QString &host, QStringList *logs, QString *error) = 0;
    // The tail of a log file (`from` < 0), or what was appended since `from`.
    virtual bool readLog(const QString &host, const QString &pair, qint64 from, LogChunk *chunk, QString *error) = 0;
    // Asks the service to start, stop or restart a server or program. True
    // when the service took the command; `passwordTaken` tells whether its
    // log already showed the password accepted. What it did shows in its
    // status and its log.
    virtual bool control(const QString &host, ControlTarget target, ControlAction action, const QString &guid,
                         const QString &password, bool *passwordTaken, QString *error) = 0;
    // The computer was dropped from the view: what is kept for it may go.
    virtual void forget(const QString &host) { (void)host; }
    // Whether control() can work at all (a key to encipher passwords with).
    virtual bool canControl() const = 0;
};

}  // namespace trkweb

#endif
