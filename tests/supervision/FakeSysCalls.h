#ifndef TESTS_SUPERVISION_FAKESYSCALLS_H
#define TESTS_SUPERVISION_FAKESYSCALLS_H

// A SysCalls that passes through to the real one but can inject EINTR,
// ECHILD, a made-up pid, a missing pidfd or a prepared /proc file. Installed
// for the life of the object.

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "supervision/SysCalls.h"

class FakeSysCalls : public SysCalls {
public:
    FakeSysCalls() { SetSysCalls(this); }
    ~FakeSysCalls() override { SetSysCalls(nullptr); }

    std::atomic<int> eintrWaitpid{0};   // that many waitpid calls fail with EINTR
    std::atomic<int> eintrWaitid{0};
    std::atomic<bool> echild{false};    // waitpid/waitid fail with ECHILD
    std::atomic<int> fakeForkPid{0};    // fork and spawn give this without a child (-1: they fail)
    std::atomic<int> pidfdErrno{0};     // pidfdOpen fails with this error when set
    std::atomic<int> pidfdFailures{0};  // pidfdOpen calls that failed so far
    std::function<int(pid_t, int)> killHook;   // replaces kill when set
    std::map<std::string, std::string> files;   // readFile answers by path

    pid_t fork() override
    {
        if (fakeForkPid != 0)
            return fakeForkPid;
        return SysCalls::fork();
    }
    int spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
              const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) override
    {
        if (fakeForkPid < 0)
            return EAGAIN;
        if (fakeForkPid != 0) {
            *pid = fakeForkPid;
            return 0;
        }
        return SysCalls::spawn(pid, path, actions, attr, argv, envp);
    }
    pid_t waitpid(pid_t pid, int *status, int options) override
    {
        if (echild) {
            errno = ECHILD;
            return -1;
        }
        if (fakeForkPid != 0 && pid == fakeForkPid)
            return 0;
        if (eintrWaitpid > 0) {
            --eintrWaitpid;
            errno = EINTR;
            return -1;
        }
        return SysCalls::waitpid(pid, status, options);
    }
    int waitid(idtype_t type, id_t id, siginfo_t *info, int options) override
    {
        if (echild) {
            errno = ECHILD;
            return -1;
        }
        if (eintrWaitid > 0) {
            --eintrWaitid;
            errno = EINTR;
            return -1;
        }
        return SysCalls::waitid(type, id, info, options);
    }
    int pidfdOpen(pid_t pid) override
    {
        if (const int err = pidfdErrno.load()) {
            ++pidfdFailures;
            errno = err;
            return -1;
        }
        return SysCalls::pidfdOpen(pid);
    }
    int kill(pid_t pid, int sig) override
    {
        if (killHook)
            return killHook(pid, sig);
        return SysCalls::kill(pid, sig);
    }
    bool readFile(const std::string &path, std::string *out, size_t limit) override
    {
        {
            std::lock_guard<std::mutex> lock(m_filesMutex);
            auto it = files.find(path);
            if (it != files.end()) {
                *out = it->second.substr(0, limit);
                return true;
            }
        }
        return SysCalls::readFile(path, out, limit);
    }
    void setFile(const std::string &path, const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_filesMutex);
        files[path] = text;
    }

private:
    std::mutex m_filesMutex;
};

#endif
