#include "core/ControlOutcomes.h"

#include <QDateTime>
#include <deque>
#include <mutex>

namespace {

struct Ring {
    std::mutex mutex;                  // guards the fields below
    std::deque<ControlEntry> entries;  // oldest first, at most kControlOutcomes
    uint64_t lastId = 0;
};

Ring &ring()
{
    // Never destroyed: a command thread may settle its entry while the process exits.
    static Ring *r = new Ring;
    return *r;
}

}  // namespace

const char *ControlVerdictName(ControlVerdict verdict)
{
    switch (verdict) {
    case ControlVerdict::Accepted: return "accepted";
    case ControlVerdict::Done: return "done";
    case ControlVerdict::Failed: return "failed";
    case ControlVerdict::WrongPassword: return "wrong-password";
    case ControlVerdict::UnknownTarget: return "unknown-target";
    case ControlVerdict::RefusedStopping: return "refused-stopping";
    case ControlVerdict::Busy: return "busy";
    case ControlVerdict::BadRequest: return "bad-request";
    case ControlVerdict::Throttled: return "throttled";
    }
    return "failed";
}

namespace control_outcomes {

uint64_t Record(const std::string &peer, const std::string &command, const std::string &target,
                ControlVerdict verdict)
{
    ControlEntry e;
    e.atMs = QDateTime::currentMSecsSinceEpoch();
    e.peer = peer.substr(0, kControlPeerChars);
    e.command = command.substr(0, kControlTargetChars);
    e.target = target.substr(0, kControlTargetChars);
    e.verdict = verdict;
    Ring &r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    e.id = ++r.lastId;
    r.entries.push_back(std::move(e));
    while (r.entries.size() > size_t(kControlOutcomes))
        r.entries.pop_front();
    return r.lastId;
}

void Settle(uint64_t id, ControlVerdict verdict)
{
    if (id == 0)
        return;
    Ring &r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (ControlEntry &e : r.entries)
        if (e.id == id) {
            e.verdict = verdict;
            return;
        }
}

std::vector<ControlEntry> Snapshot()
{
    Ring &r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    return std::vector<ControlEntry>(r.entries.begin(), r.entries.end());
}

void Clear()
{
    Ring &r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.clear();
}

}  // namespace control_outcomes
