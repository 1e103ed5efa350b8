#include "core/InstanceLock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InstanceLock::acquire(const std::string &computer, std::string *error)
{
    if (m_fd >= 0)
        return true;
    const std::string name = "TrkService/" + computer;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract name: a leading NUL byte, no terminator.
    if (name.size() + 1 > sizeof(addr.sun_path)) {
        *error = "computer name too long for the instance lock";
        return false;
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // CLOEXEC: a child left running must not keep the lock for a dead service.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make the instance lock: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd);
        *error = err == EADDRINUSE ? "another TrkService already runs on this computer (" + computer + ")"
                                   : std::string("cannot take the instance lock: ") + std::strerror(err);
        return false;
    }
    m_fd = fd;
    return true;
}
