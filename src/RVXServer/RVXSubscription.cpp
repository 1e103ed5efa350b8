// The subscription thread: delivers the outgoing queue to the sessions whose
// subscription takes each record.
#include <chrono>
#include <ctime>

#include "RVXServer/RVXServer.h"
#include "RVXServer/SubscriptionFilter.h"
#include "core/LogDebug.h"

namespace {

// Milliseconds since local midnight.
int64_t TimeOfDayMs()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm local;
    localtime_r(&t, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return (int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + ms;
}

}  // namespace

void RVXServer::ThreadWorkSubscription()
{
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        try {
            for (;;) {
                RVXSrvMsg *msg;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_outQueue.empty() || !m_bRunning)
                        break;
                    msg = m_outQueue.front();
                    m_outQueue.pop_front();
                }
                try {
                    Deliver(msg);
                } catch (...) {
                    CLogDebug() << "Неожиданное исключение: RVXServer::_ThreadWorkSubscription() 2.";
                    throw;
                }
            }
            NoteSubscriptionPass(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());

            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return !m_outQueue.empty() || !m_bRunning; });
            if (!m_bRunning)
                break;
        } catch (...) {
            CLogDebug() << "Неожиданное исключение: RVXServer::_ThreadWorkSubscription().";
            std::deque<RVXSrvMsg *> dropped;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                dropped.swap(m_outQueue);
            }
            for (RVXSrvMsg *msg : dropped)
                MsgItemDel(msg);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bRunning)
                break;
        }
    }
    CLogDebug() << "Закрыт поток передачи событий по подписке";
}

void RVXServer::Deliver(RVXSrvMsg *msg)
{
    msg->refs.store(1);   // the walk's own reference
    try {
        ReadLocker lock(g_CliSes);
        if (!m_bClosing.load()) {
            for (RVXSession *ses = m_pSesHead; ses; ses = ses->m_pNext) {
                if (ses->m_hSocket == 0 || ses->m_bClosed.load())
                    continue;
                bool match;
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    match = SubscriptionMatches(*msg, ses->m_eventSub, ses->m_paramSub);
                }
                if (!match)
                    continue;
                msg->refs.fetch_add(1);
                m_sendsInFlight.fetch_add(1);
                if (RVSockSendEx(ses->m_hSocket, msg->rec, &RVXServer::SendDone, msg) != 0) {
                    msg->refs.fetch_sub(1);
                    m_sendsInFlight.fetch_sub(1);
                }
            }
        }
    } catch (...) {
        if (msg->refs.fetch_sub(1) == 1)
            FreeMsg(msg);
        throw;
    }
    if (msg->refs.fetch_sub(1) == 1)
        FreeMsg(msg);   // nobody took it, or every send is done already
}

void RVXServer::NoteSubscriptionPass(int64_t ms)
{
    const int64_t now = TimeOfDayMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ms > m_stats.MaxThreadWorkSubscription) {
        m_stats.MaxThreadWorkSubscription = ms;
        m_stats.tMaxThreadWorkSubscription = now;
    }
    if (ms != 0 && ms < m_stats.MinThreadWorkSubscription) {
        m_stats.MinThreadWorkSubscription = ms;
        m_stats.tMinThreadWorkSubscription = now;
    }
    m_stats.CurrThreadWorkSubscription = ms;
    m_stats.tCurrThreadWorkSubscription = now;
}
