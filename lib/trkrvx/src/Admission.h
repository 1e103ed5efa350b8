// Admission of a listening socket's sessions: a cap on open sessions and on
// untrusted sessions per peer address, the shares of the budget for frames
// still arriving and of the bytes queued for sending, per address and in
// total, and the rate limits of log lines about misbehaving peers.
#ifndef TRKRVX_ADMISSION_H
#define TRKRVX_ADMISSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trkrvx {

class Admission {
public:
    Admission();

    void setLimits(int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs);
    // 0 keeps a value.
    void setBounds(int idleTimeoutMs, int trustedFrameTimeoutMs, size_t maxQueuedTotal, size_t maxQueuedPerPeer);
    int frameTimeoutMs() const { return frameTimeoutMs_.load(); }
    int idleTimeoutMs() const { return idleTimeoutMs_.load(); }
    int trustedFrameTimeoutMs() const { return trustedFrameTimeoutMs_.load(); }

    // Counts a new session at accept; false (nothing counted) at the cap on
    // sessions, with `why` naming it.
    bool admit(const char **why);
    // The session sent its first bytes: it counts for its address from now
    // on, until trusted. False (nothing counted) at the address's cap.
    bool admitPeer(const std::string &peer, const char **why);
    // A counted session became trusted: it no longer counts for its address.
    void trusted(const std::string &peer);
    // The session ended; `counted`: it still counted for its address.
    void closed(const std::string &peer, bool counted);

    // Growth of a frame still arriving, within the address's share.
    bool reserveIncomplete(const std::string &peer, size_t bytes);
    void releaseIncomplete(const std::string &peer, size_t bytes);

    // Bytes queued for sending. `always`: counted even past the bounds.
    // False (nothing counted) past a bound, with `why` naming it.
    bool reserveQueued(const std::string &peer, size_t bytes, bool always, const char **why);
    void releaseQueued(const std::string &peer, size_t bytes);
    size_t queuedTotal();

private:
    struct PeerUse {
        int untrusted = 0;
        size_t incomplete = 0;
        size_t queued = 0;
    };
    void forgetIfUnused(std::unordered_map<std::string, PeerUse>::iterator it);

    std::atomic<int> frameTimeoutMs_;
    std::atomic<int> idleTimeoutMs_;
    std::atomic<int> trustedFrameTimeoutMs_;
    std::mutex mutex_;   // guards everything below
    int maxSessions_;
    int maxUntrustedPerPeer_;
    size_t maxQueuedTotal_;
    size_t maxQueuedPerPeer_;
    int sessions_ = 0;
    size_t queuedTotal_ = 0;
    std::unordered_map<std::string, PeerUse> peers_;
};

// Lines about peers that have not logged in: a few per second, then a
// summary with the count of lines left out. Process-wide.
bool untrustedLogAdmit();
// The same for sessions closed because their send queue is full.
bool queueLogAdmit();

// Bytes buffered for frames still arriving, across every connection.
// reserve() is false (nothing counted) past the bound; add() always counts.
bool incompleteReserve(size_t bytes);
void incompleteAdd(size_t bytes);
void incompleteRelease(size_t bytes);
size_t incompleteBytes();

}  // namespace trkrvx

#endif
