// TCP connect with a deadline, on the caller's thread.
#include "Client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace trkrvx {
namespace {

// Owns a getaddrinfo result list so that every return path frees it; the list stays null when the
// lookup fails.
struct AddrInfo {
    addrinfo *list = nullptr;
    ~AddrInfo() {
        if (list)
            freeaddrinfo(list);
    }
};

// One address; the descriptor, or -1 with `timedOut` set when time ran out.
int tryAddress(const addrinfo &ai, const std::string &source, Clock::time_point deadline, bool &timedOut) {
    // The socket is non-blocking so that connect returns EINPROGRESS at once and the wait below
    // can be bounded by the deadline.
    const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A failed source lookup or bind fails only this address, and the caller goes on to the next
    // one.
    if (!source.empty()) {
        addrinfo hints{};
        hints.ai_family = ai.ai_family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        AddrInfo local;
        if (::getaddrinfo(source.c_str(), nullptr, &hints, &local.list) != 0 || !local.list ||
            ::bind(fd, local.list->ai_addr, local.list->ai_addrlen) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            // Each retry after EINTR recomputes the time left, so interruptions do not stretch the
            // deadline; once it has passed, poll gets 0 and returns at once.
            ready = ::poll(&p, 1, remainingMs(deadline));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        // Only a poll that returned 0 counts as running out of time; a refused connection shows up
        // through SO_ERROR instead.
        if (ready == 0)
            timedOut = true;
        if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    // The socket layer decides about blocking mode itself.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int connectTcp(const char *host, int port, const std::string &source, Clock::time_point deadline, int *family) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfo found;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found.list) != 0 || !found.list)
        return RVX_ERR_NOCONN;
    bool timedOut = false;
    // The first timeout ends the search, since later addresses would get no time.
    for (const addrinfo *ai = found.list; ai && !timedOut; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        const int fd = tryAddress(*ai, source, deadline, timedOut);
        if (fd >= 0) {
            *family = ai->ai_family;
            return fd;
        }
    }
    // Example: first address refused and second timed out gives RVX_ERR_TIMEOUT; every address
    // refused gives RVX_ERR_NOCONN.
    return timedOut ? RVX_ERR_TIMEOUT : RVX_ERR_NOCONN;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Example: a deadline 1.5 s ahead gives 1500; one 10 ms past gives 0, not -10, which poll
    // would take as wait forever.
    return left < 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : int(left);
}

}  // namespace trkrvx
