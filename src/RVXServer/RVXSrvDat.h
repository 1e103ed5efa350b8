#ifndef RVXSERVER_RVXSRVDAT_H
#define RVXSERVER_RVXSRVDAT_H

// The two record holders of the framework: a record received on a session
// (RVXSrvDat) and a record the server sends (RVXSrvMsg).

#include <atomic>
#include <cstdint>

#include "TrkRvx.h"

class RVXServer;
class RVXSession;

// One received record, owned by its session's incoming queue.
struct RVXSrvDat {
    RVRHeader hdr{};                 // as received: type number and request identification
    const RVRType *type = nullptr;   // the server's type object (lives as long as the server)
    RVRRec *rec = nullptr;           // the unpacked fields
    RVXSession *session = nullptr;
    uint32_t size = 0;               // body bytes on the wire

    RVXSrvDat() = default;
    ~RVXSrvDat()
    {
        if (rec)
            RVRRecFree(rec);
    }
    RVXSrvDat(const RVXSrvDat &) = delete;
    RVXSrvDat &operator=(const RVXSrvDat &) = delete;

    // A reply is expected unless the second request word is zero.
    bool ExpectsReply() const { return hdr.ReqId[1] != 0; }
};

// What an outgoing record is for the subscription filter.
enum class RVXMsgKind : uint8_t { None = 0, Event = 1, Param = 2 };

// One outgoing record. While it is being sent, every send holds one
// reference; the send-done callback drops it and frees the record at zero.
struct RVXSrvMsg {
    RVRRec *rec = nullptr;
    const RVRType *type = nullptr;
    RVXServer *server = nullptr;   // counts the sends in flight, so its types outlive them
    std::atomic<uint32_t> refs{0};
    RVXMsgKind kind = RVXMsgKind::None;
    uint32_t key = 0;              // event code or parameter identifier
};

#endif
