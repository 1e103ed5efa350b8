/*
 * Opens loopback TCP connections against a server under test. churnConnections connects and resets
 * many in turn. holdIncompleteFrames leaves connections stopped mid-frame, and countClosedByServer
 * then watches which of them the server drops. loopbackSource picks each connection's source
 * address, and residentKiB reads a process's memory use from /proc.
 */
#include "support/ConnectionLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace trktest {

namespace {

// The connect blocks, and the local port stays zero so the kernel picks an ephemeral one; only the
// source address is fixed.
int connectFrom(uint32_t source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The library's frame header: "RVX1", type, flags, length, two request words.
std::string frameHeader(uint32_t length)
{
    // Bytes that are not set stay zero; type and length go in little-endian, e.g. length 0x1234
    // gives h[12]=0x34 and h[13]=0x12.
    unsigned char h[32] = {'R', 'V', 'X', '1'};
    const uint32_t type = 2;   // _LOGIN
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<unsigned char>(type >> (8 * i));
        h[12 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    h[24] = 1;   // a reply is expected
    return std::string(reinterpret_cast<char *>(h), sizeof h);
}

}  // namespace

uint32_t loopbackSource(size_t i, size_t spread)
{
    // With spread 0 every connection uses one source; e.g. i=5, spread=3 gives n=2, address
    // 127.0.1.3.
    const size_t n = spread ? i % spread : 0;
    return (127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + n);   // 127.0.1.(1+n)
}

size_t churnConnections(int port, size_t cycles, int maxSeconds, size_t spread)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    size_t done = 0;
    // The deadline is checked before each cycle; a failed connect still uses up a cycle but is not
    // counted.
    for (size_t i = 0; i < cycles && std::chrono::steady_clock::now() < until; ++i) {
        const int fd = connectFrom(loopbackSource(i, spread), port);
        if (fd < 0)
            continue;
        // A reset instead of an orderly close: no TIME_WAIT left on our side.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        ++done;
    }
    return done;
}

std::vector<int> holdIncompleteFrames(int port, size_t count, size_t spread, uint32_t announced, size_t sent)
{
    std::vector<int> fds;
    const std::string header = frameHeader(announced);
    const std::string body(sent, 'x');
    for (size_t i = 0; i < count; ++i) {
        const int fd = connectFrom(loopbackSource(i, spread), port);
        if (fd < 0)
            continue;
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        if (!body.empty())
            ::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    return fds;
}

size_t countClosedByServer(const std::vector<int> &fds, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<bool> closed(fds.size(), false);
    size_t n = 0;
    while (n < fds.size()) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i])
                continue;
            pollfd p{fds[i], POLLIN, 0};
            // Each descriptor gets a zero-timeout poll. If it is readable and recv gives 0 (end of
            // stream) or an error, it counts as closed; data that arrives is thrown away and the
            // descriptor stays watched.
            if (::poll(&p, 1, 0) == 1) {
                char buf[4096];
                const ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) {
                    closed[i] = true;
                    ++n;
                }
            }
        }
        // This is checked after a full sweep, so even timeoutMs 0 looks at every descriptor once.
        if (n == fds.size() || std::chrono::steady_clock::now() >= until)
            break;
        ::usleep(20000);
    }
    return n;
}

void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

long residentKiB(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Reads the first word of each line and drops the rest of the line for other keys; -1 comes
    // back when the file cannot be opened or has no VmRSS line.
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

}  // namespace trktest
