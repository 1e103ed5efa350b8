// One TCP connection: frames in, frames out, events through a sink.
//
// Everything that changes the connection runs on its strand, so the events of
// one connection never overlap and come in order: open, records, closed.
#ifndef TRKRVX_CONNECTION_H
#define TRKRVX_CONNECTION_H

#include "Admission.h"
#include "Frame.h"
#include "SockLayer.h"
#include "WatchedSocket.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace trkrvx {

class Connection;

// Receiver of a connection's events; called on the connection's strand.
class ConnSink {
public:
    virtual ~ConnSink() = default;
    virtual void onOpen(Connection &) {}
    // `event.Data` may be taken over by setting it to null.
    virtual void onRecord(Connection &, RVSockEvData &event) = 0;
    virtual void onClosed(Connection &, bool abnormal) = 0;
};

enum class CloseCause { Local, PeerOrderly, PeerBroken, BadData, WriteFailed };

class Connection final : public SockObject {
public:
    using Done = std::function<void(int result)>;

    // `admission`: the accepting listener's, for a session that starts
    // untrusted; null for a client connection (trusted from the start).
    Connection(asio::io_context &io, asio::ip::tcp::socket socket, std::shared_ptr<ConnSink> sink,
               uint32_t server, std::shared_ptr<Admission> admission = nullptr);
    // A client connection over the connected `fd` (taken over): its socket is
    // kept out of asio's reactor where it can be, so a caller waiting for a
    // reply may read it itself and the reply wakes one thread instead of two.
    Connection(asio::io_context &io, int fd, int family, std::shared_ptr<ConnSink> sink);
    ~Connection() override;

    // Registers nothing: the caller adds it to the layer, then starts it
    // (event "open", then reading). Caller holds a SockLayer::Use.
    void start();

    // Queues a frame; `body` must stay valid until `done` runs (exactly once,
    // on a library thread) unless the call fails. 0 or a negative code.
    int send(const RVRHeader &hdr, const void *body, uint32_t length, Done done);
    // Queues a frame whose body the connection owns.
    int sendOwned(const RVRHeader &hdr, std::vector<uint8_t> body);

    void close() override;
    void detachRuntime() override;
    int port() const override { return peerPort_; }
    uint32_t server() const override { return server_; }

    // From a sink call (on the strand, or on a caller's thread inside
    // readReply): the peer sent something unusable.
    void abortFromSink();

    enum class DirectRead {
        Delivered,     // one frame was read and given to the sink on this thread
        Unavailable,   // the strand reads (busy, closing, not a reply, incomplete): wait for it
        Timeout,       // nothing came before the deadline
    };
    // Caller's thread: waits for the next frame and, when `accept` takes its
    // header and the whole frame is already in the socket, reads it and hands
    // it to the sink here. Anything else is left to the strand untouched.
    // `waiting` is asked once the read side is the caller's: what the strand
    // delivered before may already be the awaited reply (Delivered, no read).
    // `claimed`: the side was taken by claimReadSide() on this thread.
    DirectRead readReply(std::chrono::steady_clock::time_point deadline,
                         const std::function<bool(const RVRHeader &)> &accept,
                         const std::function<bool()> &waiting, bool claimed = false);
    // Caller's thread, before it sends a request: takes the read side at
    // once, so its reply cannot wake the library thread before the caller
    // waits for it. True if taken; the caller then passes `claimed` to
    // readReply or gives the side back with releaseReadSide().
    bool claimReadSide();
    void releaseReadSide();

    // Lifts the limits of an untrusted session (any thread).
    void setTrusted();
    bool trusted() const {
        const int trust = trust_.load();
        return trust == kTrusted || trust == kReleased;
    }

    const std::string &peerAddress() const { return peerAddress_; }
    bool peerClosed() const { return (flags_.load() & RVSOCK_STATE_PEERCLOSE) != 0; }

private:
    struct OutItem {
        uint8_t header[kFrameHeaderSize];
        const void *body = nullptr;
        uint32_t length = 0;
        std::vector<uint8_t> owned;
        Done done;
        uint32_t sent = 0;   // bytes of header + body already written directly
    };

    // Frames gathered into one write: small records queued together go out
    // in one system call.
    static constexpr size_t kMaxGather = 16;
    static constexpr size_t kGatherBytes = 64u * 1024u;

    int enqueue(std::unique_ptr<OutItem> item);
    // Writes a frame at once on the caller's thread when nothing else is
    // queued; false leaves the rest (item->sent tells how much) to the strand.
    bool tryWriteNow(std::unique_ptr<OutItem> &item);
    // Strand only: puts a partly written frame at the head of the queue.
    void adoptPartial();
    // Strand only: adopts it and starts writing unless a write runs.
    void writePartialRest();
    void leftQueue(size_t items);
    // Bytes leave the send queue (this connection's and the listener's count).
    void unqueue(size_t bytes);
    // A send was refused for the queue bounds: the peer does not read.
    void closeForQueue(const char *why);
    // Strand: completions of the frames a sink call wrote at once, run
    // after it returned.
    void reportSentInEvent();

    // kUncounted: untrusted and silent so far, not counted for its address.
    enum : int { kUntrusted = 0, kTrusted = 1, kReleased = 2, kUncounted = 3 };

    // Lines about an untrusted peer are rate-limited.
    bool mayLog() const;
    void releaseAdmission();
    std::shared_ptr<Connection> self();

    // The socket's operations, through asio or through the watched socket.
    template <typename Handler> void ioRead(asio::mutable_buffer buffer, Handler &&handler);
    template <typename Handler> void ioWrite(std::vector<asio::const_buffer> buffers, Handler &&handler);
    template <typename Handler> void ioWaitRead(Handler &&handler);
    void ioShutdown();
    void ioClose();
    void learnPeer();

    DirectRead readOwn(int fd, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool(const RVRHeader &)> &accept);
    bool takeReadSide(int *fd);
    bool callerReading();

    // Strand only:
    void awaitFrame();
    void onReadable(const std::error_code &ec);
    void resumeReading();
    void armReadWait();
    bool socketReadable() const;   // readMutex_ held
    void readHeader();
    void onHeader(const std::error_code &ec, size_t n);
    void readBody();
    void onBody(const std::error_code &ec, size_t n);
    void deliver();
    void readFailed(const std::error_code &ec, bool midFrame);
    void push(std::unique_ptr<OutItem> item);
    void writeNext();
    void onWritten(const std::error_code &ec);
    void beginClose(CloseCause cause);
    void closeSocket();
    void maybeFinish();
    void finish();
    void failQueued();
    // What a session's timer waits for.
    enum class Wait { FirstByte, Frame, Drain };
    void armTimer(int ms, Wait what);
    void disarmTimer();
    void onFrameTimer(const std::error_code &ec, uint64_t generation, Wait what, bool forTrusted);
    // An accepted session that has sent nothing: waits (bounded) for its
    // first bytes, then counts it for its address.
    void awaitFirstByte();
    void onFirstByte(const std::error_code &ec);
    // A wait for readability ended: false when the connection closes (the
    // close or the failure is handled), true to go on reading.
    bool readWaitEnded(const std::error_code &ec);
    bool countAtAddress();
    // After a frame: the next one, unless the send queue is too full.
    void continueReading();
    enum class Grant { Granted, Refused, Wait };
    Grant reserveGrowth(uint32_t bytes);
    void growBody();
    void releaseBody();

    // The connection's "strand": the executor of its io_context, which one
    // library thread runs, so its handlers never overlap and keep their
    // order without a strand's own queue (a strand cost every completion one
    // more trip through the io_context and a look at its reactor).
    std::optional<asio::io_context::executor_type> strand_;
    std::optional<asio::ip::tcp::socket> socket_;   // or, for a client connection:
    std::shared_ptr<WatchedSocket> watched_;
    std::optional<asio::steady_timer> flushTimer_;
    std::shared_ptr<ConnSink> sink_;
    const uint32_t server_;
    std::string peerAddress_;
    int peerPort_ = 0;
    std::atomic<size_t> queuedBytes_{0};
    const std::shared_ptr<Admission> admission_;
    std::atomic<int> trust_;

    // A caller writes its frame directly only while no frame is queued or
    // being written by the strand, so frames keep their order.
    std::mutex directMutex_;   // guards fd_, inFlight_; held across a direct write
    int fd_ = -1;              // the socket's descriptor, -1 once it is closed
    size_t inFlight_ = 0;      // frames handed to the strand and not yet finished
    // A frame a caller began to write itself and the socket did not take
    // whole: the strand writes its rest before anything else.
    std::unique_ptr<OutItem> partial_;   // guarded by directMutex_

    // Who reads the socket of a client connection between frames. The strand
    // reads a frame once it has begun (Strand); between frames it waits for
    // the socket to become readable (StrandIdle), and a waiting caller may
    // then take the read side (Caller) and read whole frames itself. A
    // readiness event that meets a caller parks the strand's wait; the caller
    // hands the side back through the strand when it leaves.
    enum class ReadSide { Strand, StrandIdle, Caller };
    bool callerReads_ = false;   // set by the constructor, then only read
    std::mutex readMutex_;       // guards readSide_, readFd_, parked_
    std::condition_variable readFreed_;
    ReadSide readSide_ = ReadSide::Strand;
    int readFd_ = -1;            // -1 once the socket is closing: no caller takes it
    bool parked_ = false;        // the strand's wait fired while a caller read
    bool callerAbort_ = false;   // the caller's frame was unusable: the strand closes
    CloseCause callerCause_ = CloseCause::BadData;

    // Strand only:
    uint8_t headerIn_[kFrameHeaderSize];
    RVRHeader hdrIn_{};
    uint32_t bodyLength_ = 0;
    uint8_t *body_ = nullptr;       // malloc block, handed to the receiver
    uint32_t bodyCapacity_ = 0;
    uint32_t bodyReceived_ = 0;
    size_t bodyCounted_ = 0;        // of body_, in the process-wide count of incomplete frames
    size_t bodyPeerCounted_ = 0;    // of body_, in the address's share (accepted sessions)
    std::optional<asio::steady_timer> frameTimer_;   // a frame (or the first byte) must come in time
    uint64_t frameGeneration_ = 0;
    int frameWaits_ = 0;
    std::optional<asio::steady_timer> budgetTimer_;  // a frame waits for others to free the budget
    bool waitingBudget_ = false;
    bool frameTimed_ = false;       // a trusted session's frame has its timer armed
    bool readPaused_ = false;       // the send queue is too full to read more requests
    std::deque<std::unique_ptr<OutItem>> out_;
    bool reading_ = false;
    bool writing_ = false;
    size_t writingCount_ = 0;   // frames at the front of out_ in the current write
    bool timing_ = false;
    bool delivering_ = false;   // inside a sink call: the close event waits for it
    std::vector<Done> sentInEvent_;   // frames written at once inside a sink call

    bool closing_ = false;
    bool socketClosed_ = false;
    bool finished_ = false;
    CloseCause cause_ = CloseCause::Local;
};

}  // namespace trkrvx

#endif
