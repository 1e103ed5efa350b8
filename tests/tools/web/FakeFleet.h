/*
 * Stands in for the fleet with tables the tests fill in. Discovery returns `services`, and status
 * looks the host up in `statuses`. Log calls answer from `logPairs` and `logText`. Every control
 * request is recorded in `calls` and reported as accepted. One mutex guards all of these tables,
 * because the watcher and the web server call in from their own threads while the test reads
 * controlCalls(). The tests fill the tables before starting those threads.
 */
#ifndef TESTS_TOOLS_WEB_FAKEFLEET_H
#define TESTS_TOOLS_WEB_FAKEFLEET_H

// A fleet answered from a table, for the tests of the API and the page's
// drawing: what the page shows can then be compared with what was served.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web/FleetSource.h"

namespace webtest {

// The GUIDs of the servers the dashboard's tests put on their computers.
constexpr char kServerGuid[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000011";
constexpr char kSecondServerGuid[] = "6f1f3c1e-5a0b-4f7e-9d3c-000000000012";

// One control request as the fake received it, including the password, so a test can check exactly
// what the server forwarded.
struct ControlCall {
    QString host;
    trkweb::ControlTarget target;
    trkweb::ControlAction action;
    QString guid;
    QString password;
};

class FakeFleet : public trkweb::FleetSource {
public:
    bool discover(std::vector<trkweb::FoundService> *found, QString *) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        *found = services;
        return true;
    }
    bool status(const QString &host, trkweb::ComputerStatus *s, QString *error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A host missing from the table fails with an error text, as a computer that does not
        // answer would.
        auto it = statuses.find(host);
        if (it == statuses.end()) {
            *error = QStringLiteral("no answer in time");
            return false;
        }
        *s = it->second;
        return true;
    }
    bool logList(const QString &, QStringList *logs, QString *) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        *logs = logPairs;
        return true;
    }
    bool readLog(const QString &, const QString &, qint64 from, trkweb::LogChunk *chunk, QString *) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A negative `from` asks for the log from its start, and the whole text comes back with
        // reset set. Any other offset gets no new text. The position is 100 whatever the text's
        // length.
        chunk->reset = from < 0;
        chunk->text = from < 0 ? logText : QString();
        chunk->position = 100;
        return true;
    }
    bool control(const QString &host, trkweb::ControlTarget target, trkweb::ControlAction action,
                 const QString &guid, const QString &password, bool *passwordTaken, QString *) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({host, target, action, guid, password});
        *passwordTaken = true;
        return true;
    }
    bool canControl() const override { return true; }

    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // appending.
    std::vector<ControlCall> controlCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::mutex mutex;   // guards everything below
    std::vector<trkweb::FoundService> services;
    std::map<QString, trkweb::ComputerStatus> statuses;
    QStringList logPairs;
    QString logText;
    std::vector<ControlCall> calls;
};

}  // namespace webtest

#endif
