#ifndef TESTS_SUPERVISION_PROGRAMFIXTURE_H
#define TESTS_SUPERVISION_PROGRAMFIXTURE_H

// Server programs of a temporary service directory, each a real
// trk-demo-server child started as a program: "<Id> <settings> <extra>",
// where the extra parameters usually name its stop event (EVENT_END=...).

#include <QString>

#include "ServerFixture.h"

struct SProgDescr;

class ProgramFixture : public ServerFixture {
protected:
    void TearDown() override;

    // A program listed in g_ProgList whose demo section has Id `id`.
    // `extra` follows "<Id> <settings>" in its Parameters.
    SProgDescr *addProgram(int id, const QString &extra, bool autostart = true, int startTimeout = 0,
                           const QString &computer = kComputer, const QMap<QString, QString> &demo = {});
    // A stop-event name unique to this test.
    QString eventName(const QString &tag);
    // Whether the message queue of `name` exists.
    static bool queueExists(const QString &name);

    QStringList m_events;   // event names handed out, checked at the end
};

#endif
