#ifndef SUPERVISION_PROCESS_H
#define SUPERVISION_PROCESS_H

// One supervised child process: start (directly or under another account),
// wait for it, test it, kill it. No text ever passes through a shell: names
// are resolved along PATH here, executables are recognised by their ELF
// header, liveness and kills are system calls.
//
// Thread use: one thread starts the runner; afterwards one owner thread
// waits for (reaps) the child while other threads may read the state and
// send signals. Reaping and signalling are serialised, so a signal never
// reaches a pid that was already reaped and perhaps reused.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "supervision/Worker.h"

// Strips the characters of WHITESPACE from the left / right.
std::string ltrim(const std::string &s);
std::string rtrim(const std::string &s);
// The part after the last "/" or "\\"; the whole text if neither occurs.
std::string splitCommand(const std::string &path);

class Process {
public:
    enum AppType { APP_GUI = 0x01, APP_CONSOLE = 0x10 };

    enum State : int {
        StateUndefined = 0xFFFF,
        StateRunning = 1,
        StateNoUser = 2,
        StateNoCommand = 3,
        StateNotRunning = 4,
        StateNoExecutable = 5,
        StateBadFormat = 6,
        StateStopped = 7,
    };

    enum RunMode : int { RunModeNone = 0, RunModeDirect = 1, RunModeAsUser = 16 };

    // A null-terminated char* array for execvp, built from a list of strings.
    class C_StringArray {
    public:
        static constexpr uint32_t kMaxStrings = 128;
        explicit C_StringArray(const std::vector<std::string> &items);
        ~C_StringArray();
        C_StringArray(const C_StringArray &) = delete;
        C_StringArray &operator=(const C_StringArray &) = delete;
        // Null when building failed; error() then tells why.
        char *const *data() const { return m_ok ? m_array : nullptr; }
        uint32_t size() const { return m_count; }
        const char *error() const { return m_error; }

    private:
        char **m_array = nullptr;
        uint32_t m_count = 0;
        bool m_ok = false;
        const char *m_error = "";
    };

    Process(int type, bool resetTerminal);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts args[0] with args. Returns 0 (child running, or refused: see
    // GetState), the reaped pid (blocking start), or -1 (fork failed, or the
    // argument list was refused).
    int Run(const std::vector<std::string> &args, bool wait, const char *workDir);
    // Under a journal, the standard error of the children Run starts goes to
    // a journal stream of their own tagged `tag`; before the first Run.
    void SetJournalTag(const std::string &tag) { m_journalTag = tag; }
    // Starts args under `user` through su; the password reaches su on its
    // standard input only.
    int RunAsUser(const std::string &user, const std::string &password,
                  const std::vector<std::string> &args, bool wait, const char *extra);
    // Reaps the child if it ended: its pid; 0 while it runs or when there is
    // none; -1 on a wait failure. A stopped or continued child counts as running.
    int Wait(bool block);
    // SIGKILL to the child and its process group; forgets the child (state
    // 7, pid 0) without reaping it.
    void Kill();
    // SIGKILL to the child's whole process group (to the child alone when it
    // runs under another account).
    void KillGroup();
    // After the child ended: what is left of its process group (its own
    // children) gets SIGTERM, and SIGKILL after `graceMs`. Returns at once
    // when nothing is left.
    void EndGroup(int graceMs);
    // Sends `sig` to the child unless it was already reaped. Safe while
    // another thread is inside Wait.
    bool SendSignal(int sig);
    bool IsChildAlive();

    int GetState() const { return m_state.load(); }
    const char *GetStateAsString() const;
    static const char *StateText(int state);
    int GetStatus() const { return (m_waitStatus.load() >> 8) & 0xFF; }
    // The raw wait status of the ended child; -1 while none was reaped.
    int GetWaitStatus() const { return m_waitStatus.load(); }
    int GetPid() const { return m_pid.load(); }
    // The pid the child was started with, kept after it was reaped.
    int GetStartedPid() const { return m_startedPid.load(); }
    int GetRunMode() const { return m_runMode; }
    const std::string &GetExePath() const { return m_exePath; }
    const std::string &GetCommandLine() const { return m_commandLine; }

    // Resolution helpers, public for their own tests.
    static std::string getRunnerFullPath_(const std::string &name);
    static bool isFileExecutable_(const std::string &path);
    static std::vector<std::string> split_(const std::string &text, char delimiter);
    static std::string packArgs_(const std::vector<std::string> &args, size_t first);

private:
    void setPid_(int childPid);
    int findTailChildProcess();
    void stopTailChildWorker(int pid);
    static int tailSearchStep(void *self);
    void clearEnv_();
    void setEnv_(int slot, const std::string &text);
    // Sends SIGKILL as the account the child runs under (needs su when the
    // service cannot signal it itself).
    void killAsUser_(int pid);
    // Starts the direct child of Run: 0, or the error number.
    // `stderrFd` >= 0 becomes the child's standard error.
    static int spawnChild_(const char *file, char *const argv[], const char *workDir, int stderrFd, pid_t *child);
    // Forked child, already set up: never returns.
    [[noreturn]] static void execChild_(const char *file, char *const argv[], int stdinFd,
                                        bool stdoutToNull, const char *workDir, char *const envp[]);

    std::string m_journalTag;   // set before Run, by the thread that runs it
    std::atomic<int> m_pid{0};
    std::atomic<int> m_tailRootPid{0};
    // The process group the direct child leads (its pid); 0 = none or ended.
    // It outlives the child's reaping: its own children stay in it.
    std::atomic<int> m_group{0};
    std::atomic<int> m_startedPid{0};
    // A direct child Kill() forgot without reaping: the destructor reaps it.
    std::atomic<int> m_killedPid{0};
    std::atomic<int> m_state{StateUndefined};
    std::atomic<int> m_waitStatus{-1};
    std::atomic<int> m_runMode{RunModeNone};   // read by signalling threads
    int m_appType = 0;
    char *m_env[4] = {nullptr, nullptr, nullptr, nullptr};
    std::string m_user;
    std::string m_password;
    Worker m_tailFinder;
    std::string m_currentUser;
    std::string m_exePath;
    std::string m_commandLine;
    bool m_resetTerminal = false;

    // Serialises reaping (pid -> 0) with signalling, so no signal is sent to
    // a reaped, possibly reused pid.
    std::mutex m_reapMutex;
    // Retries of the tail search (the search runs on m_tailFinder).
    std::atomic<int> m_tailRetries{0};
};

#endif
