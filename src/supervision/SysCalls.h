#ifndef SUPERVISION_SYSCALLS_H
#define SUPERVISION_SYSCALLS_H

// The one seam between supervision and the kernel: process creation and
// reaping, signals, /proc reads and the clock. Tests install their own
// implementation to inject EINTR, a vanished child or a prepared /proc file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

class SysCalls {
public:
    virtual ~SysCalls() = default;

    virtual pid_t fork();
    // posix_spawn: 0 and *pid set, or an error number.
    virtual int spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                      const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
    // Called only in a freshly forked child: must stay async-signal-safe.
    virtual int execvp(const char *file, char *const argv[]);
    virtual pid_t waitpid(pid_t pid, int *status, int options);
    virtual int waitid(idtype_t type, id_t id, siginfo_t *info, int options);
    virtual int kill(pid_t pid, int sig);
    // A descriptor (close-on-exec) that becomes readable once process `pid`
    // has ended, or -1 with errno (ESRCH: no such process; ENOSYS: the
    // kernel has none).
    virtual int pidfdOpen(pid_t pid);
    // Reads at most `limit` bytes of a (small, usually /proc) file. False when
    // it cannot be opened.
    virtual bool readFile(const std::string &path, std::string *out, size_t limit);
    // Milliseconds of a monotonic clock.
    virtual int64_t monotonicMs();
};

// The implementation in force (the real one unless a test replaced it).
SysCalls &Sys();
// Installs `calls` (kept by the caller; null restores the real one).
void SetSysCalls(SysCalls *calls);

#endif
