// Helpers of the library's tests: log capture, raw TCP peers, polling waits.
#ifndef TEST_SOCK_SUPPORT_H
#define TEST_SOCK_SUPPORT_H

#include "Frame.h"
#include "TrkRvx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Collects the library's log lines.
class LogCapture {
public:
    LogCapture() { LogMessageSet(&LogCapture::proc, nullptr); }
    ~LogCapture() { LogMessageSet(nullptr, nullptr); }
    static bool contains(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &line : lines())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static void proc(int, const char *, const char *text) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text);
    }
    static std::mutex &mutex() { static std::mutex m; return m; }
    static std::vector<std::string> &lines() { static std::vector<std::string> l; return l; }
};

// Polls `done` every few milliseconds for at most `ms`.
template <typename F> bool waitFor(F done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string frame(int32_t type, uint64_t id0, uint64_t id1, const std::string &body) {
    RVRHeader hdr{type, 0, {id0, id1}};
    uint8_t head[trkrvx::kFrameHeaderSize];
    trkrvx::encodeFrameHeader(hdr, uint32_t(body.size()), head);
    return std::string(reinterpret_cast<char *>(head), sizeof head) + body;
}

// A plain TCP peer on loopback.
class RawPeer {
public:
    explicit RawPeer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Exactly n bytes, or fewer when the peer closed or time ran out.
    std::string receive(size_t n, int ms = 5000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char buf[65536];
            const ssize_t got = ::recv(fd_, buf, n - out.size() < sizeof buf ? n - out.size() : sizeof buf, 0);
            if (got <= 0)
                break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    // True when the server closed the connection within `ms`.
    bool closedByServer(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
};

}  // namespace testsupport

#endif
