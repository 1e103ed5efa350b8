/*
 * Copies the supervisor's per-child state into the dashboard rows whose kind and GUID the document
 * lists, through an index keyed by kind/lower-cased GUID built once from the document; rows it
 * does not list are left as they are.
 */
#include "web/Supervision.h"

#include <QHash>

namespace trkweb {

void JoinSupervision(const trkctl::SupervisorDocument &doc, ComputerStatus *status)
{
    QHash<QString, const trkctl::SupervisedChild *> byGuid;
    for (const trkctl::SupervisedChild &c : doc.children)
        byGuid.insert(c.kind + QLatin1Char('/') + c.guid.toLower(), &c);
    auto join = [&byGuid](const char *kind, std::vector<SupervisedRow> &rows) {
        for (SupervisedRow &row : rows) {
            const trkctl::SupervisedChild *c = byGuid.value(QLatin1String(kind) + QLatin1Char('/') + row.guid.toLower());
            if (!c)
                continue;
            row.supervised = true;
            row.state = c->state;
            row.restarts = c->restarts;
            row.crashStreak = c->crashStreak;
            row.ended = c->ended;
            row.exited = c->exited;
            row.exitStatus = c->exitStatus;
            row.endSignal = c->signal;
            // Name and group from the document only fill gaps, so names read from the
            // configurations win.
            if (row.name.isEmpty())
                row.name = c->name;
            if (row.group.isEmpty())
                row.group = c->group;
        }
    };
    join("server", status->servers);
    join("program", status->programs);
    status->supervised = true;
}

}  // namespace trkweb
