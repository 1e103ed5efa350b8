#include "supervision/LinkScheduler.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/LinkPass.h"
#include "supervision/ServerLink.h"
#include "supervision/ThreadRegistry.h"

using srvlink::LinkEnd;

namespace {
// Passes due within one tick share a wake.
constexpr std::chrono::milliseconds kTick(100);
// A given-up connect is closed again this often until it returns.
constexpr std::chrono::milliseconds kReclose(100);
// Bound for the end of a scheduler thread that has no link left.
constexpr std::chrono::milliseconds kEndWait(1000);
}  // namespace

// A link taken into a pass: what the pass needs, copied under the lock, and
// what it found, written back under the lock.
struct LinkScheduler::Work {
    std::list<Link>::iterator link;
    SSrvDescr *server;
    double mark;
    bool due;          // its 2-second pass is due, not only a look at its end
    bool forgotten;
    LinkEnd end = LinkEnd::None;
    bool idle = false;      // no address: nothing to do until a wake
    bool connect = false;   // no session: a connect thread takes over
};

class LinkScheduler::Watch final : public srvlink::ConnectWatch {
public:
    Watch(LinkScheduler &scheduler, Link &link) : m_scheduler(scheduler), m_link(link) {}
    bool attach(RVXCli *session) override
    {
        std::lock_guard<std::mutex> lock(m_scheduler.m_mutex);
        if (m_link.giveUp)
            return false;
        m_link.session = session;
        return true;
    }
    void detach() override
    {
        std::lock_guard<std::mutex> lock(m_scheduler.m_mutex);
        m_link.session = nullptr;
    }
    bool givenUp() override
    {
        std::lock_guard<std::mutex> lock(m_scheduler.m_mutex);
        return m_link.giveUp;
    }

private:
    LinkScheduler &m_scheduler;
    Link &m_link;
};

LinkScheduler &LinkScheduler::instance()
{
    // Never destroyed: a connect thread still running at exit must not meet
    // a destroyed scheduler.
    static LinkScheduler *scheduler = new LinkScheduler;
    return *scheduler;
}

LinkScheduler::Clock::time_point LinkScheduler::nextDue(Clock::time_point from)
{
    Clock::time_point due = from + std::chrono::milliseconds(srvlink::kCycleMs);
    const Clock::duration past = due.time_since_epoch() % kTick;
    if (past != Clock::duration::zero())
        due += kTick - past;
    return due;
}

bool LinkScheduler::add(SSrvDescr *s)
{
    const double mark = s->startTime.load();
    LinkEnd end;
    std::list<Link>::iterator link;
    {
        // Listed and entered in one hold of the list lock: whoever takes the
        // server out of the list afterwards finds its link here.
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        end = srvlink::LinkEndOf(s, mark);
        if (end == LinkEnd::None) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Link entry;
            entry.server = s;
            entry.mark = mark;
            entry.due = nextDue(Clock::now());
            link = m_links.insert(m_links.end(), entry);
        }
    }
    if (end != LinkEnd::None) {
        srvlink::LogLinkOpened(s);
        srvlink::LogLinkClosed(s, mark, end);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            if (!ThreadRegistry::instance().start(this, []() { ServiceThreadSrvClient(); })) {
                m_links.erase(link);
                m_settled.notify_all();
                return false;
            }
            m_running = true;
        }
    }
    srvlink::LogLinkOpened(s);
    std::lock_guard<std::mutex> lock(m_mutex);
    link->ready = true;
    m_wake.notify_all();
    m_settled.notify_all();
    return true;
}

void LinkScheduler::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
    }
    m_wake.notify_all();
}

bool LinkScheduler::settledLocked(const SSrvDescr *s) const
{
    for (const Link &l : m_links)
        if (l.server == s && (!l.ready || l.busy || l.connecting))
            return false;
    return true;
}

// Closing the session being opened ends its login at once. A close that
// comes while the TCP connect is still finishing finds nothing to close yet,
// so a given-up connect is closed again every kRecloseMs until it returns; a
// TCP connect that has not answered still runs to its own time limit.
void LinkScheduler::giveUpLocked(Link &link)
{
    if (!link.connecting || link.giveUp)
        return;
    link.giveUp = true;
    if (link.session)
        RVXCliClose(link.session, 0);
}

bool LinkScheduler::recloseGivenUpLocked(const SSrvDescr *s)
{
    bool any = false;
    for (Link &l : m_links) {
        if ((s && l.server != s) || !l.connecting || !l.giveUp)
            continue;
        any = true;
        if (l.session)
            RVXCliClose(l.session, 0);
    }
    return any;
}

bool LinkScheduler::forget(const SSrvDescr *s, int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<double> marks;
    bool settled;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool any = false;
        for (Link &l : m_links) {
            if (l.server != s)
                continue;
            any = true;
            l.forgotten = true;
            giveUpLocked(l);
        }
        if (!any) {
            lock.unlock();
            joinEnded();
            return true;
        }
        for (;;) {
            const auto now = Clock::now();
            const auto step = std::min(until, now + kReclose);
            settled = m_settled.wait_until(lock, step, [&]() { return settledLocked(s); });
            if (settled || step >= until)
                break;
            recloseGivenUpLocked(s);
        }
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (it->server == s && it->ready && !it->busy && !it->connecting) {
                marks.push_back(it->mark);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The scheduler thread ends once no link is left.
    m_wake.notify_all();
    for (double mark : marks) {
        LinkEnd why = srvlink::LinkEndOf(s, mark);
        if (why == LinkEnd::None)
            why = LinkEnd::Removed;
        srvlink::LogLinkClosed(s, mark, why);
    }
    joinEnded();
    return settled;
}

// The scheduler thread ends by itself when its last link goes; whoever takes
// the last link out joins it, so no finished thread waits for the service's
// final join. A thread that a new link started meanwhile keeps running.
void LinkScheduler::joinEnded()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_links.empty())
            return;
        if (!m_settled.wait_for(lock, kEndWait, [&]() { return !m_running || !m_links.empty(); }) || m_running)
            return;
    }
    ThreadRegistry::instance().join(this, static_cast<int>(kEndWait.count()));
}

int LinkScheduler::count(const SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Link &l : m_links)
        if (!s || l.server == s)
            ++n;
    return n;
}

void LinkScheduler::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_links.empty()) {
            m_running = false;
            m_settled.notify_all();
            return;
        }
        const bool stopping = g_aIsStoping.load();
        if (m_seen != m_generation) {
            m_seen = m_generation;
            for (Link &l : m_links)
                l.check = true;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<Work> batch;
        for (auto it = m_links.begin(); it != m_links.end(); ++it) {
            Link &l = *it;
            if (stopping)
                giveUpLocked(l);
            if (!l.ready || l.busy || l.connecting)
                continue;
            const bool due = l.due <= now;
            if (stopping || l.check || l.forgotten || due) {
                l.busy = true;
                l.check = false;
                batch.push_back(Work{it, l.server, l.mark, due, l.forgotten});
            } else if (l.due < next) {
                next = l.due;
            }
        }
        if (batch.empty()) {
            if (stopping && recloseGivenUpLocked(nullptr))
                next = std::min(next, now + kReclose);
            if (next == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
            continue;
        }

        lock.unlock();
        try {
            runPass(batch);
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: ServiceThreadSrvClient().";
        }
        lock.lock();

        std::vector<Link *> connects;
        for (Work &w : batch) {
            Link &l = *w.link;
            l.busy = false;
            if (w.end != LinkEnd::None) {
                m_links.erase(w.link);
                continue;
            }
            if (w.idle)
                l.due = Clock::time_point::max();
            else if (w.due)
                l.due = nextDue(now);
            if (w.connect && !l.forgotten) {
                l.connecting = true;
                l.giveUp = false;
                connects.push_back(&l);
            }
        }
        m_settled.notify_all();
        if (connects.empty())
            continue;
        lock.unlock();
        for (Link *l : connects) {
            if (!ThreadRegistry::instance().start(l->server, [this, l]() { runConnect(l); })) {
                // Tried again at the next pass.
                std::lock_guard<std::mutex> relock(m_mutex);
                l->connecting = false;
                l->due = nextDue(Clock::now());
                m_settled.notify_all();
            }
        }
        lock.lock();
    }
}

// Everything here runs without the scheduler's lock; the links in the batch
// are marked busy, so nobody else changes or removes them meanwhile.
void LinkScheduler::runPass(std::vector<Work> &batch)
{
    std::vector<srvlink::LinkCheck> checks;
    checks.reserve(batch.size());
    for (const Work &w : batch)
        checks.push_back(srvlink::LinkCheck{w.server, w.mark});
    srvlink::CheckLinkEnds(checks);
    const QByteArray guid = srvlink::ServiceInfoData();
    for (size_t i = 0; i < batch.size(); ++i) {
        Work &w = batch[i];
        w.end = checks[i].end;
        if (w.end == LinkEnd::None && w.forgotten)
            w.end = LinkEnd::Removed;
        if (w.end != LinkEnd::None) {
            srvlink::LogLinkClosed(w.server, w.mark, w.end);
            continue;
        }
        if (!srvlink::HasAddress(w.server)) {
            w.idle = true;
            continue;
        }
        if (!w.due)
            continue;
        srvlink::DropClosedLink(w.server);
        if (srvlink::HasLink(w.server))
            srvlink::PostServiceInfo(w.server, guid);
        else
            w.connect = true;
    }
}

// A connect thread: the link goes back to the scheduler when it is done, and
// is looked at once more at once, as after every pass.
void LinkScheduler::runConnect(Link *link)
{
    try {
        Watch watch(*this, *link);
        srvlink::ConnectLink(link->server, link->mark, watch);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: ServiceThreadSrvClient().";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    link->connecting = false;
    link->session = nullptr;
    link->check = true;
    link->due = nextDue(Clock::now());
    m_wake.notify_all();
    m_settled.notify_all();
}
