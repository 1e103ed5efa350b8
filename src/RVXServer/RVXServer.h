#ifndef RVXSERVER_RVXSERVER_H
#define RVXSERVER_RVXSERVER_H

// The server of the framework: the listening socket, the record type table,
// the list of sessions, the outgoing queue and the subscription thread.
//
// Library events reach a server through a registry keyed by its listening
// socket; Close() takes the server out of it and waits (bounded) for the
// callbacks still running in it, so nothing calls into a server being closed.
// A derived server calls Close() in its own destructor, before its part of
// the object is gone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RVXServer/IRVXServer.h"
#include "RVXServer/RVXSession.h"
#include "RVXServer/RVXSrvDat.h"
#include "RVXServer/RVXTypeTable.h"
#include "core/Swmrg.h"

// The session lists of every server: writers are session creation, clearing
// the lists and DelSesClosed; readers walk the lists.
extern NonRecursiveRWLock g_CliSes;

// Timings of the subscription thread's passes, in milliseconds; the t* fields
// are the times of day (ms since midnight, local) when they were taken.
struct RVXSubscriptionStats {
    int64_t MaxThreadWorkSubscription = 0;
    int64_t tMaxThreadWorkSubscription = 0;
    int64_t MinThreadWorkSubscription = 100000;
    int64_t tMinThreadWorkSubscription = 0;
    int64_t CurrThreadWorkSubscription = 0;
    int64_t tCurrThreadWorkSubscription = 0;
};

class RVXServer : public IRVXServer {
public:
    RVXServer();

    // Prepares the types and listens on `port` (0: any free port) at
    // address `name` (null: every address). False, with log lines, on failure.
    virtual bool Open(int port, const char *name);
    // Closes the listening socket, stops the subscription thread and deletes
    // every session. May be called more than once.
    virtual void Close();
    virtual RVXSession *NewSession(uint32_t socket) = 0;
    // Registers the core types; a derived server adds its own after them.
    virtual void TypesPrepare();
    virtual void OnSockClose(bool abnormal);
    ~RVXServer() override;
    // Asks every session to close its connection.
    virtual void CloseSes();

    int PortNo() const;
    uint32_t SocketHandle() const { return m_hSocket.load(); }
    bool IsClosing() const { return m_bClosing.load(); }
    bool IsClosedMark() const { return m_bClosedMark.load(); }
    int SessionCount() const { return m_SesCount.load(); }
    uint32_t ClosedSessionCount() const { return m_ClosedSesCount.load(); }
    RVXSubscriptionStats SubscriptionStats() const;
    bool SubscriptionRunning() const;

    // Type table (throws RVXFault from TypesAdd; framework-internal).
    int TypesAdd(const char *definition);
    bool TypesDel(int number);
    int TypeCount() const { return m_types.Count(); }
    int TypeCapacity() const { return m_types.Capacity(); }
    bool TypeLookup(int number, RVXTypeTable::Entry *entry) const { return m_types.Lookup(number, entry); }
    bool BuildTypeList(std::vector<uint8_t> *block) const { return m_types.BuildTypeList(block); }

    // Outgoing records. MsgItemNew throws RVXFault when the type cannot be
    // sent or memory runs out.
    RVXSrvMsg *MsgItemNew(int type);
    bool MsgItemDel(RVXSrvMsg *msg);
    // Queues `msg` for the sessions whose subscription takes it. Takes it over.
    bool MsgItemPost(RVXSrvMsg *msg);

    // Replaces a session's subscription (any order; kept sorted).
    void SetEventSubscription(RVXSession *ses, std::vector<int32_t> codes);
    // The parameter subscription keeps each identifier once; false (the old
    // one kept) when the identifiers of all sessions would pass
    // rvx::kMaxParamSubscriptionTotal.
    bool SetParamSubscription(RVXSession *ses, std::vector<int32_t> ids);
    size_t ParamSubscriptionTotal() const;
    // The parameter subscription of the session on `socket` (empty when none).
    std::vector<int32_t> ParamSubscription(uint32_t socket) const;

    // Waits up to `timeoutMs` for the next session close event; true when one came.
    bool WaitSessionCloseEvent(int timeoutMs);

    // The library's event callback of every server.
    static void _SockSrvEvent(int event, uint32_t sock, RVSockEvData *data);
    // Send-done callback of every record sent by the framework.
    static void SendDone(uint32_t sock, RVRRec *rec, int result, void *user);

protected:
    // For DelSesClosed (the caller holds g_CliSes for writing): the first
    // session that is closed or has no socket, and how many there are.
    RVXSession *FindClosedSessionLocked(int *count) const;
    // Every session that is closed or has no socket, in list order (the caller
    // holds g_CliSes for writing).
    std::vector<RVXSession *> ClosedSessionsLocked() const;
    // Deletes `ses` after its close handling has returned; keeps the count of
    // closed sessions exact. The caller holds g_CliSes for writing.
    void DeleteSessionLocked(RVXSession *ses);
    // First session of the list (g_CliSes held by the caller).
    RVXSession *SessionHead() const { return m_pSesHead; }

    RVXTypeTable m_types;

private:
    friend class RVXSession;

    void OnNewConnection(uint32_t sock);
    void OnRecord(uint32_t sock, RVSockEvData *data);
    void OnSessionClosed(uint32_t sock, bool abnormal);
    void OnListenerClosed(bool abnormal);
    // Lifts the library's pre-login limits once the session has logged in.
    static void NoteAuthenticated(RVXSession *ses, uint32_t sock);
    void ClearList();
    void StopSubscription();
    void ThreadWorkSubscription();
    void Deliver(RVXSrvMsg *msg);
    void NoteSubscriptionPass(int64_t ms);
    void WaitSendsDrained();
    static void FreeMsg(RVXSrvMsg *msg);

    std::atomic<bool> m_bClosing{false};      // Close() closed the listening socket
    std::atomic<bool> m_bClosedMark{false};   // the listening socket's close event came
    std::atomic<uint32_t> m_hSocket{0};
    std::atomic<int> m_SesCount{0};
    std::atomic<uint32_t> m_ClosedSesCount{0};
    std::atomic<int> m_sendsInFlight{0};

    // Session list, under g_CliSes.
    RVXSession *m_pSesHead = nullptr;
    RVXSession *m_pSesTail = nullptr;

    // The server mutex guards the outgoing queue, the running flag, the
    // subscription statistics, every session's subscription arrays and
    // their total.
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<RVXSrvMsg *> m_outQueue;
    bool m_bRunning = true;
    RVXSubscriptionStats m_stats;
    size_t m_paramSubTotal = 0;   // identifiers in every session's m_paramSub
    std::thread m_thread;   // touched only by Open, Close and the destructor

    // Close events: the listening socket's and the sessions'.
    std::mutex m_Mutex_SrvClose;
    std::condition_variable m_condition_SrvClose;
    bool m_bSignEnd_SrvClose = true;        // cleared by the listening socket's close event
    bool m_bSignEnd_SesCloseEvent = true;   // cleared by each session close event
    uint64_t m_SesCloseEvents = 0;          // counts them, for waiters
};

#endif
