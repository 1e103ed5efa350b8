#include "Admission.h"

#include "Limits.h"
#include "Log.h"

#include <chrono>

namespace trkrvx {

Admission::Admission()
    : frameTimeoutMs_(kUntrustedFrameTimeoutMs), idleTimeoutMs_(kDefaultIdleTimeoutMs),
      trustedFrameTimeoutMs_(kDefaultTrustedFrameTimeoutMs), maxSessions_(kDefaultMaxSessions),
      maxUntrustedPerPeer_(kDefaultMaxUntrustedPerPeer), maxQueuedTotal_(kDefaultMaxQueuedTotal),
      maxQueuedPerPeer_(kDefaultMaxQueuedPerPeer) {}

void Admission::setLimits(int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs) {
    frameTimeoutMs_.store(frameTimeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    maxSessions_ = maxSessions;
    maxUntrustedPerPeer_ = maxUntrustedPerPeer;
}

void Admission::setBounds(int idleTimeoutMs, int trustedFrameTimeoutMs, size_t maxQueuedTotal,
                          size_t maxQueuedPerPeer) {
    if (idleTimeoutMs > 0)
        idleTimeoutMs_.store(idleTimeoutMs);
    if (trustedFrameTimeoutMs > 0)
        trustedFrameTimeoutMs_.store(trustedFrameTimeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (maxQueuedTotal > 0)
        maxQueuedTotal_ = maxQueuedTotal;
    if (maxQueuedPerPeer > 0)
        maxQueuedPerPeer_ = maxQueuedPerPeer;
}

void Admission::forgetIfUnused(std::unordered_map<std::string, PeerUse>::iterator it) {
    if (it->second.untrusted <= 0 && it->second.incomplete == 0 && it->second.queued == 0)
        peers_.erase(it);
}

bool Admission::admit(const char **why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_ >= maxSessions_) {
        *why = "предел числа сессий";
        return false;
    }
    ++sessions_;
    return true;
}

bool Admission::admitPeer(const std::string &peer, const char **why) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.untrusted >= maxUntrustedPerPeer_) {
        *why = "предел числа сессий без входа с одного адреса";
        return false;
    }
    ++peers_[peer].untrusted;
    return true;
}

void Admission::trusted(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    --it->second.untrusted;
    forgetIfUnused(it);
}

void Admission::closed(const std::string &peer, bool counted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_ > 0)
        --sessions_;
    if (!counted)
        return;
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    --it->second.untrusted;
    forgetIfUnused(it);
}

bool Admission::reserveIncomplete(const std::string &peer, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    PeerUse &use = peers_[peer];
    if (use.incomplete + bytes > kMaxIncompletePerPeer) {
        forgetIfUnused(peers_.find(peer));
        return false;
    }
    use.incomplete += bytes;
    return true;
}

void Admission::releaseIncomplete(const std::string &peer, size_t bytes) {
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    it->second.incomplete -= bytes < it->second.incomplete ? bytes : it->second.incomplete;
    forgetIfUnused(it);
}

bool Admission::reserveQueued(const std::string &peer, size_t bytes, bool always, const char **why) {
    std::lock_guard<std::mutex> lock(mutex_);
    PeerUse &use = peers_[peer];
    if (!always) {
        if (use.queued + bytes > maxQueuedPerPeer_)
            *why = "предел адреса";
        else if (queuedTotal_ + bytes > maxQueuedTotal_)
            *why = "общий предел";
        else
            why = nullptr;
        if (why) {
            forgetIfUnused(peers_.find(peer));
            return false;
        }
    }
    use.queued += bytes;
    queuedTotal_ += bytes;
    return true;
}

void Admission::releaseQueued(const std::string &peer, size_t bytes) {
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    queuedTotal_ -= bytes < queuedTotal_ ? bytes : queuedTotal_;
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    it->second.queued -= bytes < it->second.queued ? bytes : it->second.queued;
    forgetIfUnused(it);
}

size_t Admission::queuedTotal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedTotal_;
}

namespace {

// A few lines a second, then one line with the count of those left out.
class LogGate {
public:
    explicit LogGate(const char *summary) : summary_(summary) {}
    bool admit() {
        long leftOut = 0;
        bool admit = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (now - window_ >= std::chrono::seconds(1)) {
                window_ = now;
                inWindow_ = 0;
                leftOut = leftOut_;
                leftOut_ = 0;
            }
            if (inWindow_ < kUntrustedLogLinesPerSecond) {
                ++inWindow_;
                admit = true;
            } else {
                ++leftOut_;
            }
        }
        if (leftOut > 0)
            logLine(kLogWarning, "%s%ld", summary_, leftOut);
        return admit;
    }

private:
    const char *const summary_;
    std::mutex mutex_;   // guards the three below
    std::chrono::steady_clock::time_point window_;
    int inWindow_ = 0;
    long leftOut_ = 0;
};

LogGate g_untrustedGate("Строк о соединениях без входа пропущено: ");
LogGate g_queueGate("Строк о переполненных очередях передачи пропущено: ");

std::atomic<size_t> g_incomplete{0};

}  // namespace

bool untrustedLogAdmit() { return g_untrustedGate.admit(); }

bool queueLogAdmit() { return g_queueGate.admit(); }

bool incompleteReserve(size_t bytes) {
    size_t now = g_incomplete.load();
    do {
        if (now + bytes > kMaxIncompleteBytesTotal)
            return false;
    } while (!g_incomplete.compare_exchange_weak(now, now + bytes));
    return true;
}

void incompleteAdd(size_t bytes) { g_incomplete.fetch_add(bytes); }

void incompleteRelease(size_t bytes) { g_incomplete.fetch_sub(bytes); }

size_t incompleteBytes() { return g_incomplete.load(); }

}  // namespace trkrvx
