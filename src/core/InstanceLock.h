#ifndef CORE_INSTANCELOCK_H
#define CORE_INSTANCELOCK_H

// One service per computer. The stop events of the servers are named after
// the computer alone, so a second service on the same computer would stop
// the first one's servers; it must refuse to start instead.
//
// The lock is an abstract UNIX socket named after the computer: the kernel
// releases it when the process ends, however it ends, and it leaves no file
// behind to go stale.

#include <string>

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock for `computer`. False with `error` set when another
    // service holds it or the socket cannot be made.
    bool acquire(const std::string &computer, std::string *error);
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

#endif
