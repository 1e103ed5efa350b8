// Admission of a listening socket's sessions: a cap on open sessions and on
// untrusted sessions per peer address, and the rate limit of log lines about
// untrusted peers.
#ifndef TRKRVX_ADMISSION_H
#define TRKRVX_ADMISSION_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trkrvx {

class Admission {
public:
    Admission();

    void setLimits(int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs);
    int frameTimeoutMs() const { return frameTimeoutMs_.load(); }
    // Counts a new untrusted session from `peer`; false (nothing counted) when
    // a cap is reached, with `why` naming which.
    bool admit(const std::string &peer, const char **why);
    // The session became trusted: it no longer counts for its address.
    void trusted(const std::string &peer);
    // The session ended.
    void closed(const std::string &peer, bool wasTrusted);

private:
    std::atomic<int> frameTimeoutMs_;
    std::mutex mutex_;   // guards everything below
    int maxSessions_;
    int maxUntrustedPerPeer_;
    int sessions_ = 0;
    std::unordered_map<std::string, int> untrusted_;
};

// Lines about peers that have not logged in: a few per second, then a
// summary with the count of lines left out. Process-wide.
bool untrustedLogAdmit();

// Bytes buffered for frames still arriving, across every connection.
// reserve() is false (nothing counted) past the bound.
bool incompleteReserve(size_t bytes);
void incompleteRelease(size_t bytes);
size_t incompleteBytes();

}  // namespace trkrvx

#endif
