#include "Client.h"

#include <netdb.h>

#include "CoreTypes.h"
#include "Limits.h"
#include "Log.h"
#include "RecordCodec.h"

#include <unistd.h>

#include <cstring>
#include <new>

using namespace trkrvx;

namespace trkrvx {
void TypeDeleter::operator()(RVRType *type) const {
    RVRTypFree(type);
    delete type;
}
}  // namespace trkrvx

namespace {

std::atomic<uint64_t> g_nextTag{1};

TypePtr makeType(int32_t number, const char *text) {
    TypePtr type(new RVRType);
    RVRTypInit(type.get());
    if (RVRTypSet(type.get(), number, text) != RVX_OK)
        return nullptr;
    return type;
}

Clock::time_point deadlineAfter(int timeoutMs) {
    return timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

RVXCli::RVXCli() : tag_(g_nextTag.fetch_add(1)) {
    for (int32_t n = 0; n < kCoreTypeCount; ++n)
        types_.emplace(n, makeType(n, kCoreTypeDefs[n]));
}

RVXCli::~RVXCli() {
    for (RVRRec *msg : messages_)
        RVRRecFree(msg);
}

RVXCli *RVXCli::create() {
    auto cli = std::make_shared<RVXCli>();
    for (auto &entry : cli->types_)
        if (!entry.second)
            return nullptr;   // the core definitions are fixed: cannot happen
    cli->self_ = cli;
    return cli.get();
}

void RVXCli::setSource(std::string address) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(address);
}

void RVXCli::setHandlers(RVXCliCloseProc onClose, RVXCliMessageProc onMessage) {
    std::lock_guard<std::mutex> lock(mutex_);
    onClose_ = onClose;
    onMessage_ = onMessage;
}

bool RVXCli::inOwnHandler() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlersRunning_ > 0 && handlerThread_ == std::this_thread::get_id();
}

// Handlers never run after RVXCliFree began, and RVXCliFree waits for one
// that is running (unless it is called from that very handler).
template <typename F> void RVXCli::callHandler(F &&f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (freed_)
            return;
        ++handlersRunning_;
        handlerThread_ = std::this_thread::get_id();
    }
    f();
    std::lock_guard<std::mutex> lock(mutex_);
    --handlersRunning_;
    handlerThread_ = std::thread::id();
    changed_.notify_all();
}

// ---- connection events (strand) ---------------------------------------------

void RVXCli::onRecord(Connection &c, RVSockEvData &event) {
    const RVRType *recType = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (&c != conn_.get() || freed_)
            return;   // a connection already given up
        auto it = types_.find(event.Hdr.Type);
        if (it != types_.end())
            recType = it->second.get();
    }
    if (!recType) {
        logLine(kLogError, "Сессия клиента (0x%x): запись неизвестного типа %d; соединение закрывается", c.handle(),
                int(event.Hdr.Type));
        c.abortFromSink();
        return;
    }
    RVRRec *rec = RVRRecNew(recType);
    if (!rec || RVRRecInit(rec, event.Data, event.DataLen) != RVX_OK) {
        logLine(kLogError, "Сессия клиента (0x%x): запись типа %d не соответствует типу; соединение закрывается",
                c.handle(), int(event.Hdr.Type));
        RVRRecFree(rec);
        c.abortFromSink();
        return;
    }
    rec->Hdr = event.Hdr;

    RVXCliMessageProc handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.Hdr.ReqId[1] != 0 && event.Hdr.ReqId[0] == tag_) {
            auto it = pending_.find(event.Hdr.ReqId[1]);
            if (it != pending_.end() && !it->second->done) {
                it->second->reply = rec;
                it->second->done = true;
                changed_.notify_all();
            } else {
                logLine(kLogDebug, "Сессия клиента (0x%x): запоздавший ответ отброшен", c.handle());
                RVRRecFree(rec);
            }
            return;
        }
        messages_.push_back(rec);
        changed_.notify_all();
        handler = onMessage_;
    }
    if (handler)
        callHandler([&] { handler(this); });
}

void RVXCli::onClosed(Connection &c, bool abnormal) {
    RVXCliCloseProc handler = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (&c != conn_.get())
            return;   // closed by RVXCliClose or replaced: no handler
        const bool wasOpen = open_;
        closedByPeer_ = c.peerClosed();
        dropConnection(lock, RVX_ERR_NOCONN);
        if (wasOpen)
            handler = onClose_;
    }
    if (handler)
        callHandler([&] { handler(this, c.handle(), abnormal ? 1 : 0); });
}

// Marks the connection gone and wakes every waiter. Lock held.
void RVXCli::dropConnection(std::unique_lock<std::mutex> &, int pendingResult) {
    connected_ = false;
    open_ = false;
    for (auto &entry : pending_)
        if (!entry.second->done) {
            entry.second->done = true;
            entry.second->result = pendingResult;
        }
    changed_.notify_all();
}

// ---- operations (caller's thread) ---------------------------------------------

int RVXCli::open(const char *host, int port, const char *loginText, const char *password, int flags,
                 int timeoutMs) {
    if (!host || !*host || port <= 0 || port > 65535 || !loginText || !password || timeoutMs < 0)
        return RVX_ERR_PARAM;
    if (inOwnHandler())
        return RVX_ERR_PARAM;   // the reply would have to pass through this very handler
    // Texts that cannot fit their login fields are refused before connecting.
    if (std::strlen(loginText) >= kLoginFieldSize ||
        kLoginKeyTextSize + 1 + std::strlen(password) + 1 + 2 > kPasswordBlockSize)
        return RVX_ERR_PARAM;
    const int active = SockLayer::instance().isActive();
    if (active < 0)
        return active;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_ || freed_)
            return RVX_ERR_PARAM;
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs ? timeoutMs : kDefaultOpenTimeoutMs);

    std::string source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = source_;
    }
    int family = AF_INET;
    const int fd = connectTcp(host, port, source, deadline, &family);
    if (fd < 0)
        return fd;

    std::shared_ptr<Connection> conn;
    try {
        SockLayer::Use use;
        if (!use) {
            ::close(fd);
            return use.code();
        }
        conn = std::make_shared<Connection>(use.io(), fd, family, shared_from_this());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn_ = conn;
            connected_ = true;
            open_ = false;
            closedByPeer_ = false;
        }
        SockLayer::instance().add(conn);
        conn->start();
    } catch (...) {
        return RVX_ERR_NOMEM;
    }

    int result = login(loginText, password, (flags & RVXCLI_ADDTYPE) != 0, deadline);
    std::unique_lock<std::mutex> lock(mutex_);
    if (result == RVX_OK && conn_ == conn && connected_) {
        open_ = true;
        return RVX_OK;
    }
    if (result == RVX_OK)
        result = RVX_ERR_NOCONN;
    if (conn_ == conn) {
        conn_.reset();   // its close event finds no session: no handler
        dropConnection(lock, RVX_ERR_NOCONN);
    }
    lock.unlock();
    conn->close();
    return result;
}

int RVXCli::closeSession() {
    std::shared_ptr<Connection> conn;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        conn = std::move(conn_);
        conn_.reset();
        closedByPeer_ = false;
        dropConnection(lock, RVX_ERR_NOCONN);
    }
    if (conn)
        conn->close();
    return RVX_OK;
}

bool RVXCli::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool RVXCli::closedByPeer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedByPeer_;
}

void RVXCli::release() {
    std::shared_ptr<RVXCli> keep;   // `this` lives until the end of this call
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (freed_)
            return;
        freed_ = true;
        keep = std::move(self_);
    }
    closeSession();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool own = handlersRunning_ > 0 && handlerThread_ == std::this_thread::get_id();
    if (!own && !changed_.wait_for(lock, std::chrono::milliseconds(kHandlerDrainMs),
                                   [this] { return handlersRunning_ == 0; }))
        logLine(kLogWarning, "RVXCliFree: обработчик сессии не завершился за отведённое время");
    for (RVRRec *msg : messages_)
        RVRRecFree(msg);
    messages_.clear();
}

int RVXCli::newRecord(const char *typeName, RVRRec **rec) {
    if (!typeName || !rec)
        return RVX_ERR_PARAM;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : types_)
        if (std::strcmp(RVRTypName(entry.second.get()), typeName) == 0) {
            *rec = RVRRecNew(entry.second.get());
            return *rec ? RVX_OK : RVX_ERR_NOMEM;
        }
    return RVX_ERR_PARAM;
}

const RVRType *RVXCli::type(int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = types_.find(number);
    return it == types_.end() ? nullptr : it->second.get();
}

bool RVXCli::learnType(int32_t number, const char *text, bool isRequest) {
    if (number < kCoreTypeCount)
        return false;   // core types are fixed
    TypePtr type = makeType(number, text);
    if (!type)
        return false;
    type->IsRequest = isRequest ? 1 : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = types_.find(number);
    if (it != types_.end())
        retired_.push_back(std::move(it->second));
    types_[number] = std::move(type);
    return true;
}

// Packs `rec`, frees it and queues the frame.
int RVXCli::sendPacked(RVRRec *rec, uint64_t word0, uint64_t word1) {
    rec->Hdr.ReqId[0] = word0;
    rec->Hdr.ReqId[1] = word1;
    int result = RVRRecPack(rec, 1, 1);
    if (result != RVX_OK) {
        RVRRecFree(rec);
        return result;
    }
    const RVRHeader hdr = rec->Hdr;
    std::vector<uint8_t> body = std::move(recordImpl(rec)->packed);
    RVRRecFree(rec);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_)
            conn = conn_;
    }
    return conn ? conn->sendOwned(hdr, std::move(body)) : RVX_ERR_NOCONN;
}

int RVXCli::post(RVRRec *rec) {
    if (!rec)
        return RVX_ERR_PARAM;
    if (!isOpen()) {
        RVRRecFree(rec);
        return RVX_ERR_NOCONN;
    }
    return sendPacked(rec, 0, 0);
}

int RVXCli::call(RVRRec *rec, RVRRec **reply, int timeoutMs, bool loginStep) {
    if (!rec || !reply) {
        RVRRecFree(rec);
        return RVX_ERR_PARAM;
    }
    *reply = nullptr;
    if (inOwnHandler()) {
        RVRRecFree(rec);
        return RVX_ERR_PARAM;   // the reply would have to pass through this very handler
    }
    Pending slot;
    uint64_t seq;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_ || (!loginStep && !open_)) {
            RVRRecFree(rec);
            return RVX_ERR_NOCONN;
        }
        seq = ++nextSeq_;
        pending_.emplace(seq, &slot);
        conn = conn_;
    }
    // Taken before the request leaves, so its reply finds the caller
    // already at the socket.
    bool claimed = conn && conn->claimReadSide();
    const int sent = sendPacked(rec, tag_, seq);
    std::unique_lock<std::mutex> lock(mutex_);
    if (sent != RVX_OK) {
        pending_.erase(seq);
        lock.unlock();
        if (claimed)
            conn->releaseReadSide();
        return sent;
    }
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    // The caller reads replies from the socket itself while it may (one
    // wake instead of two); a message, another caller at the socket or a
    // frame still arriving leaves it to the library thread, as below.
    const uint64_t tag = tag_;
    const auto isReply = [tag](const RVRHeader &hdr) { return hdr.ReqId[1] != 0 && hdr.ReqId[0] == tag; };
    const auto waiting = [this, &slot] {
        std::lock_guard<std::mutex> guard(mutex_);
        return !slot.done;
    };
    bool direct = conn != nullptr;
    while (!slot.done) {
        if (direct) {
            lock.unlock();
            const Connection::DirectRead read = conn->readReply(deadline, isReply, waiting, claimed);
            claimed = false;   // readReply gave it back
            lock.lock();
            if (read == Connection::DirectRead::Timeout)
                break;
            if (read == Connection::DirectRead::Unavailable)
                direct = false;
            continue;
        }
        if (deadline == Clock::time_point::max())
            changed_.wait(lock);
        else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !slot.done)
            break;
    }
    if (claimed) {
        // Ended (a close) before the caller read anything.
        lock.unlock();
        conn->releaseReadSide();
        lock.lock();
    }
    pending_.erase(seq);
    if (!slot.done)
        return RVX_ERR_TIMEOUT;
    if (slot.result != RVX_OK)
        return slot.result;
    *reply = slot.reply;
    return RVX_OK;
}

int RVXCli::getMessage(RVRRec **msg, int timeoutMs) {
    if (!msg)
        return RVX_ERR_PARAM;
    *msg = nullptr;
    // Inside this session's own handler nothing new can arrive: no wait.
    const bool own = inOwnHandler();
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point deadline = own ? Clock::now() : deadlineAfter(timeoutMs);
    auto ready = [this] { return !messages_.empty() || !connected_; };
    if (deadline == Clock::time_point::max())
        changed_.wait(lock, ready);
    else
        changed_.wait_until(lock, deadline, ready);
    if (!messages_.empty()) {
        *msg = messages_.front();
        messages_.pop_front();
        return RVX_OK;
    }
    return connected_ ? RVX_ERR_TIMEOUT : RVX_ERR_NOCONN;
}

// ---- C API --------------------------------------------------------------------

extern "C" {

int RVXCliCreate(RVXCli **cli) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        *cli = RVXCli::create();
        return *cli ? RVX_OK : RVX_ERR_NOMEM;
    } catch (...) {
        *cli = nullptr;
        return RVX_ERR_NOMEM;
    }
}

void RVXCliSetHandlers(RVXCli *cli, RVXCliCloseProc onClose, RVXCliMessageProc onMessage) {
    try {
        if (cli)
            cli->setHandlers(onClose, onMessage);
    } catch (...) {
        // A lock that cannot be taken leaves the handlers as they were.
    }
}

void RVXCliSetDat(RVXCli *cli, void *data) {
    if (cli)
        cli->userData.store(data);
}

void *RVXCliGetDat(RVXCli *cli) { return cli ? cli->userData.load() : nullptr; }

int RVXCliSetSource(RVXCli *cli, const char *address) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        std::string text = address ? address : "";
        if (!text.empty()) {
            addrinfo hints{};
            hints.ai_flags = AI_NUMERICHOST;
            addrinfo *found = nullptr;
            if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found)
                return RVX_ERR_PARAM;
            ::freeaddrinfo(found);
        }
        cli->setSource(std::move(text));
        return RVX_OK;
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliOpen(RVXCli *cli, const char *host, int port, const char *login, const char *password, int flags,
               int timeoutMs) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        return cli->open(host, port, login, password, flags, timeoutMs);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliSetLoginKey(RVXCli *cli, const char *pem) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        return cli->setLoginKey(pem);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliIsOpen(RVXCli *cli) {
    try {
        return cli && cli->isOpen() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int RVXCliClosedByPeer(RVXCli *cli) {
    try {
        return cli && cli->closedByPeer() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int RVXCliRequest(RVXCli *cli, const char *typeName, RVRRec **rec, int) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        return cli->newRecord(typeName, rec);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliPost(RVXCli *cli, RVRRec *rec) {
    if (!cli) {
        RVRRecFree(rec);
        return RVX_ERR_PARAM;
    }
    try {
        return cli->post(rec);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliCall(RVXCli *cli, RVRRec *rec, RVRRec **reply, int timeoutMs) {
    if (!cli) {
        RVRRecFree(rec);
        return RVX_ERR_PARAM;
    }
    try {
        return cli->call(rec, reply, timeoutMs, false);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXCliGetMessage(RVXCli *cli, RVRRec **msg, int timeoutMs) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        return cli->getMessage(msg, timeoutMs);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

void RVXCliPrmFree(RVRRec *msg) { RVRRecFree(msg); }

const RVRType *RVXCliGetType(RVXCli *cli, int32_t number) {
    try {
        return cli ? cli->type(number) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

int RVXCliClose(RVXCli *cli, int) {
    if (!cli)
        return RVX_ERR_PARAM;
    try {
        return cli->closeSession();
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

void RVXCliFree(RVXCli *cli) {
    if (!cli)
        return;
    try {
        cli->release();
    } catch (...) {
        // Nothing sane is left to do with a session that cannot be released.
    }
}

}  // extern "C"
