#ifndef RVXSERVER_RVXSESSION_H
#define RVXSERVER_RVXSESSION_H

// One client connection of an RVXServer. The server's event callback queues
// the records that arrive and calls DataHandling under the session mutex, one
// record batch at a time, in arrival order. The session offers the reply
// operations. A session is deleted only by its server (DelSesClosed or the
// clearing of the lists), never from inside its own handlers.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "RVXServer/CommandThreadLimit.h"
#include "RVXServer/RVXSrvDat.h"

class RVXServer;

class RVXSession {
public:
    explicit RVXSession(uint32_t socket);
    // Detaches from the socket (closing it when still open), frees every
    // queued record and unlinks from the server's list. The caller holds the
    // session list for writing (g_CliSes).
    virtual ~RVXSession();
    RVXSession(const RVXSession &) = delete;
    RVXSession &operator=(const RVXSession &) = delete;

    // Default answer to a record nobody handles: code -1 naming its first field.
    virtual void DoPacket(RVXSrvDat *dat);
    // Handles every queued record. Called with the session mutex held.
    virtual void DataHandling() = 0;
    // The connection closed (abnormal: it broke). Called with the session mutex held.
    virtual void OnSockClose(bool abnormal) = 0;
    // Whether the peer has logged in. Until then a batch may hold only a
    // little (rvx::kMaxBlock*Anonymous). Called with the session mutex held.
    virtual bool Authenticated() const { return true; }

    // Asks the library to close the connection unless it is closed already.
    void Close();

    // Sends `msg` as the reply to `dat` (null: unsolicited). Takes `msg` over
    // in every case. Throws RVXFault(RVX_FAULT_NOMEM) when it cannot be sent.
    void SendResult(RVXSrvDat *dat, RVXSrvMsg *msg);
    // _RESULT with `code` and, when given, `text`; nothing when `dat` expects no reply.
    void SendError(RVXSrvDat *dat, int32_t code, const char *text);
    void SendErrorF(RVXSrvDat *dat, int32_t code, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    // _TYPE reply: the type list in _Changes when the add-type flag is set,
    // `length` bytes of `data` in _Data.
    void SendAddType(RVXSrvDat *dat, uint32_t length, const void *data);
    // Queues an outgoing record for the server's queue at the end of this
    // handling pass. Takes `msg` over. Handling thread only.
    void AddPending(RVXSrvMsg *msg);

    uint32_t Socket() const { return m_hSocket; }
    // The peer logged in at some time (the library was told to trust it).
    bool WasAuthenticated() const { return m_bTrusted.load(); }
    bool IsClosed() const { return m_bClosed.load(); }
    RVXServer *Server() const { return m_pServer; }
    RVXSession *Next() const { return m_pNext; }
    const std::shared_ptr<CommandThreadLimit> &CommandThreads() const { return m_pCommandThreads; }

protected:
    // Incoming queue, for DataHandling (session mutex held).
    std::unique_ptr<RVXSrvDat> TakeIncoming();
    size_t IncomingCount() const { return m_incoming.size(); }
    void DiscardIncoming();
    // Pending outgoing records: posted after a good pass, dropped after a failed one.
    void PostPending();
    void DeletePending();
    // Closes the connection from a handler: no more records are taken.
    void CloseFromHandler();

    bool m_bAbort = false;     // set by a handler: the pass ends in RVX_FAULT_ABORTED
    bool m_bAddType = false;   // the client asked for the type list at login

private:
    friend class RVXServer;

    const uint32_t m_hSocket;
    std::atomic<bool> m_bClosed{false};   // the close event was handled
    std::atomic<bool> m_bTrusted{false};  // Authenticated() was seen true
    RVXServer *m_pServer = nullptr;
    RVXSession *m_pNext = nullptr;        // session list links, under g_CliSes
    RVXSession *m_pPrev = nullptr;

    // The session mutex: serialises record handling and close handling.
    std::mutex m_mutex;
    // Under m_mutex:
    std::deque<std::unique_ptr<RVXSrvDat>> m_incoming;
    size_t m_incomingBytes = 0;
    std::deque<RVXSrvMsg *> m_pending;
    bool m_bBlock = false;          // inside _BLOCK_BEG ... _BLOCK_END
    bool m_bSockClosing = false;    // we asked the library to close it

    // Subscription filters, sorted ascending; under the server mutex.
    std::vector<int32_t> m_eventSub;
    std::vector<int32_t> m_paramSub;

    std::shared_ptr<CommandThreadLimit> m_pCommandThreads;
};

#endif
