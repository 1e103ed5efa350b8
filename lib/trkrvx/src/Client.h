// A client session: one connection to a server, the two-step login, requests
// matched to replies by their request identification, and a queue of the
// messages the server sends on its own.
//
// The object is shared: the user's handle keeps it alive until RVXCliFree,
// and its current connection keeps it alive until the close event, so a late
// event never meets freed memory.
#ifndef TRKRVX_CLIENT_H
#define TRKRVX_CLIENT_H

#include "Connection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trkrvx {

using Clock = std::chrono::steady_clock;

struct TypeDeleter {
    void operator()(RVRType *type) const;
};
using TypePtr = std::unique_ptr<RVRType, TypeDeleter>;

// Connects to host:port before the deadline; a connected socket descriptor,
// or a negative code (RVX_ERR_NOCONN, RVX_ERR_TIMEOUT).
// `source`, when not empty, is the numeric local address to connect from.
int connectTcp(const char *host, int port, const std::string &source, Clock::time_point deadline, int *family);

// Milliseconds left before the deadline, as poll() and the reply waits take
// them: 0 once it has passed, capped at INT_MAX.
int remainingMs(Clock::time_point deadline);

}  // namespace trkrvx

struct RVXCli final : public trkrvx::ConnSink, public std::enable_shared_from_this<RVXCli> {
    using Connection = trkrvx::Connection;

    RVXCli();
    ~RVXCli() override;

    static RVXCli *create();
    void release();   // RVXCliFree

    int open(const char *host, int port, const char *login, const char *password, int flags, int timeoutMs);
    int closeSession();
    int setLoginKey(const char *pem);
    bool isOpen();
    bool closedByPeer();

    int newRecord(const char *typeName, RVRRec **rec);
    const RVRType *type(int32_t number);
    // Registers (or replaces) a type learned from the server.
    bool learnType(int32_t number, const char *text, bool isRequest);

    int post(RVRRec *rec);
    // Sends `rec` (freed) and waits for the reply with its identification.
    // `loginStep`: allowed before the session is logged in.
    int call(RVRRec *rec, RVRRec **reply, int timeoutMs, bool loginStep);
    int getMessage(RVRRec **msg, int timeoutMs);

    void setHandlers(RVXCliCloseProc onClose, RVXCliMessageProc onMessage);
    void setSource(std::string address);
    std::atomic<void *> userData{nullptr};

    // ConnSink, on the connection's strand:
    void onRecord(Connection &c, RVSockEvData &event) override;
    void onClosed(Connection &c, bool abnormal) override;

private:
    struct Pending {
        RVRRec *reply = nullptr;
        bool done = false;
        int result = RVX_OK;
    };

    bool inOwnHandler();
    template <typename F> void callHandler(F &&f);
    int sendPacked(RVRRec *rec, uint64_t word0, uint64_t word1);
    void dropConnection(std::unique_lock<std::mutex> &lock, int pendingResult);
    int login(const char *login, const char *password, bool addType, trkrvx::Clock::time_point deadline);
    bool learnTypeList(const void *block, uint32_t length);

    std::shared_ptr<RVXCli> self_;   // the user's reference, dropped by release()
    const uint64_t tag_;             // request identification word 0 of this client

    std::mutex mutex_;               // guards every field below
    std::condition_variable changed_;
    std::shared_ptr<Connection> conn_;
    bool connected_ = false;         // conn_ is up (login may still run)
    bool open_ = false;              // logged in
    bool closedByPeer_ = false;
    bool freed_ = false;
    std::map<int32_t, trkrvx::TypePtr> types_;
    std::vector<trkrvx::TypePtr> retired_;   // replaced types: records may still use them
    std::deque<RVRRec *> messages_;
    std::unordered_map<uint64_t, Pending *> pending_;
    uint64_t nextSeq_ = 0;
    RVXCliCloseProc onClose_ = nullptr;
    RVXCliMessageProc onMessage_ = nullptr;
    int handlersRunning_ = 0;
    std::thread::id handlerThread_;
    std::string source_;             // local address of the next connection; empty: any
    std::string loginKey_;           // PEM of RVXCliSetLoginKey; empty: a fresh key per login
};

#endif
