#include "Admission.h"

#include "Limits.h"
#include "Log.h"

#include <chrono>

namespace trkrvx {

Admission::Admission()
    : frameTimeoutMs_(kUntrustedFrameTimeoutMs), maxSessions_(kDefaultMaxSessions),
      maxUntrustedPerPeer_(kDefaultMaxUntrustedPerPeer) {}

void Admission::setLimits(int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs) {
    frameTimeoutMs_.store(frameTimeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    maxSessions_ = maxSessions;
    maxUntrustedPerPeer_ = maxUntrustedPerPeer;
}

bool Admission::admit(const std::string &peer, const char **why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_ >= maxSessions_) {
        *why = "предел числа сессий";
        return false;
    }
    int &count = untrusted_[peer];
    if (count >= maxUntrustedPerPeer_) {
        if (count == 0)
            untrusted_.erase(peer);
        *why = "предел числа сессий без входа с одного адреса";
        return false;
    }
    ++count;
    ++sessions_;
    return true;
}

void Admission::trusted(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = untrusted_.find(peer);
    if (it != untrusted_.end() && --it->second <= 0)
        untrusted_.erase(it);
}

void Admission::closed(const std::string &peer, bool wasTrusted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_ > 0)
        --sessions_;
    if (wasTrusted)
        return;
    auto it = untrusted_.find(peer);
    if (it != untrusted_.end() && --it->second <= 0)
        untrusted_.erase(it);
}

namespace {

std::mutex g_logGateMutex;   // guards the three below
std::chrono::steady_clock::time_point g_logWindow;
int g_logInWindow = 0;
long g_logLeftOut = 0;

std::atomic<size_t> g_incomplete{0};

}  // namespace

bool untrustedLogAdmit() {
    long leftOut = 0;
    bool admit = false;
    {
        std::lock_guard<std::mutex> lock(g_logGateMutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - g_logWindow >= std::chrono::seconds(1)) {
            g_logWindow = now;
            g_logInWindow = 0;
            leftOut = g_logLeftOut;
            g_logLeftOut = 0;
        }
        if (g_logInWindow < kUntrustedLogLinesPerSecond) {
            ++g_logInWindow;
            admit = true;
        } else {
            ++g_logLeftOut;
        }
    }
    if (leftOut > 0)
        logLine(kLogWarning, "Строк о соединениях без входа пропущено: %ld", leftOut);
    return admit;
}

bool incompleteReserve(size_t bytes) {
    size_t now = g_incomplete.load();
    do {
        if (now + bytes > kMaxIncompleteBytesTotal)
            return false;
    } while (!g_incomplete.compare_exchange_weak(now, now + bytes));
    return true;
}

void incompleteRelease(size_t bytes) { g_incomplete.fetch_sub(bytes); }

size_t incompleteBytes() { return g_incomplete.load(); }

}  // namespace trkrvx
