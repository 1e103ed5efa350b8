#include "supervision/SysCalls.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

pid_t SysCalls::fork() { return ::fork(); }

int SysCalls::spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                    const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return ::posix_spawn(pid, path, actions, attr, argv, envp);
}

int SysCalls::execvp(const char *file, char *const argv[]) { return ::execvp(file, argv); }

pid_t SysCalls::waitpid(pid_t pid, int *status, int options) { return ::waitpid(pid, status, options); }

int SysCalls::waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    return ::waitid(type, id, info, options);
}

int SysCalls::kill(pid_t pid, int sig) { return ::kill(pid, sig); }

int SysCalls::pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool SysCalls::readFile(const std::string &path, std::string *out, size_t limit)
{
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    while (out->size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    if (out->size() > limit)
        out->resize(limit);
    ::close(fd);
    return true;
}

int64_t SysCalls::monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
SysCalls g_realSysCalls;
std::atomic<SysCalls *> g_pSysCalls{&g_realSysCalls};
}  // namespace

SysCalls &Sys() { return *g_pSysCalls.load(std::memory_order_acquire); }

void SetSysCalls(SysCalls *calls)
{
    g_pSysCalls.store(calls ? calls : &g_realSysCalls, std::memory_order_release);
}
