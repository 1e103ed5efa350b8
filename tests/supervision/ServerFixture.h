#ifndef TESTS_SUPERVISION_SERVERFIXTURE_H
#define TESTS_SUPERVISION_SERVERFIXTURE_H

// Servers of a temporary service directory, each a real trk-demo-server
// child. The settings file gives every demo server its GUID, its computer
// name, its own step log and its behaviour (Demo* keys).

#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <vector>

struct SSrvDescr;

class ServerFixture : public ::testing::Test {
protected:
    static constexpr const char *kComputer = "trktesthost";

    void SetUp() override;
    void TearDown() override;

    // A server with Id `id`, listed in g_SrvList. `demo` holds Demo* keys of
    // its settings section; `guid` empty = a fresh one.
    SSrvDescr *addServer(int id, const QMap<QString, QString> &demo = {}, bool autostart = false,
                         int startTimeout = 0, const QString &guid = QString());
    void writeSettings();

    QString logPath() const { return m_dir.path() + "/TrkService.log"; }
    QString demoLogPath(int id) const { return m_dir.path() + QString("/demo_%1.log").arg(id); }
    // Pids of the demo server `id` in start order.
    std::vector<int> demoPids(int id) const;
    // Lines of the demo log of `id` that contain `text`.
    int demoCount(int id, const QString &text) const;
    bool waitDemoCount(int id, const QString &text, int count, int timeoutMs) const;
    bool waitLog(const QString &text, int timeoutMs) const;
    int logCount(const QString &text) const;
    // The stop-event queues of our servers still present in /dev/mqueue.
    QStringList leftQueues() const;

    QTemporaryDir m_dir;
    QString m_settings;
    struct Entry {
        int id;
        QString guid;
        QMap<QString, QString> demo;
    };
    std::vector<Entry> m_entries;
};

bool ProcessExists(int pid);

#endif
