#include "supervision/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/JournalEvents.h"
#include "core/LogDebug.h"
#include "supervision/SysCalls.h"

extern char **environ;

namespace {

const char *const WHITESPACE = " \n\r\t\f\v";

// Pause and count of the search for the real program behind a su chain.
constexpr int kTailSearchIntervalMs = 500;
constexpr int kTailSearchRetries = 2;
// How long the destructor waits for a killed child to become reapable.
constexpr int kReapAfterKillMs = 2000;
// Poll period while waiting for a child that is not our own (su chain).
constexpr int kForeignPollMs = 100;
// Poll period while the rest of an ended child's process group goes: those
// processes are not our children, so no wait call sees their end.
constexpr int kGroupPollMs = 20;
// Grace of the rest of a process group left behind by the destructor.
constexpr int kGroupGraceOnDeleteMs = 2000;

const char *const kElfMagic = "\x7f" "ELF";

std::string toText(long v) { return std::to_string(v); }

// Single quotes make every byte literal for the shell su starts; a quote
// inside is closed, escaped and reopened.
std::string shellQuote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// The parent pid of `pid` from /proc, or -1.
int parentOf(int pid)
{
    std::string stat;
    if (!Sys().readFile("/proc/" + toText(pid) + "/stat", &stat, 1024))
        return -1;
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 >= stat.size())
        return -1;
    // ") S ppid ..."
    return atoi(stat.c_str() + rp + 4);
}

// The lowest pid whose parent is `pid` (what `pgrep -P` lists first), or 0.
int firstChildOf(int pid)
{
    int best = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (!end || *end || v <= 0)
            continue;
        if (parentOf(static_cast<int>(v)) == pid && (best == 0 || v < best))
            best = static_cast<int>(v);
    }
    closedir(d);
    return best;
}

bool userExists(const std::string &user)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    return getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string ltrim(const std::string &s)
{
    size_t start = s.find_first_not_of(WHITESPACE);
    return start == std::string::npos ? std::string() : s.substr(start);
}

std::string rtrim(const std::string &s)
{
    size_t end = s.find_last_not_of(WHITESPACE);
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string splitCommand(const std::string &path)
{
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// ---- C_StringArray ----------------------------------------------------------

Process::C_StringArray::C_StringArray(const std::vector<std::string> &items)
{
    if (items.size() > kMaxStrings) {
        m_error = "Ошибка размера элемента массива";
        return;
    }
    m_array = static_cast<char **>(calloc(items.size() + 1, sizeof(char *)));
    if (!m_array) {
        m_error = "Ошибка выделения памяти под элемента массива";
        return;
    }
    for (const std::string &s : items) {
        char *copy = strdup(s.c_str());
        if (!copy) {
            m_error = "Ошибка выделения памяти под элемента массива";
            return;
        }
        m_array[m_count++] = copy;
    }
    m_ok = true;
}

Process::C_StringArray::~C_StringArray()
{
    if (!m_array)
        return;
    for (uint32_t i = 0; i < m_count; ++i)
        free(m_array[i]);
    free(m_array);
}

// ---- helpers ----------------------------------------------------------------

std::vector<std::string> Process::split_(const std::string &text, char delimiter)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos)
            pos = text.size();
        if (pos > start)
            out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::string Process::packArgs_(const std::vector<std::string> &args, size_t first)
{
    std::string out;
    for (size_t i = first; i < args.size(); ++i) {
        out += args[i];
        out += ' ';
    }
    return out;
}

// A bare name is looked up along PATH, as `which` does: the first regular,
// executable file wins. A name with a slash is taken as it is.
std::string Process::getRunnerFullPath_(const std::string &name)
{
    if (name.find_first_of("/\\") != std::string::npos)
        return name;
    if (name.empty())
        return std::string();
    const char *env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string &dir : split_(path, ':')) {
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// An executable image starts with the ELF magic; scripts and data do not.
bool Process::isFileExecutable_(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[4] = {0, 0, 0, 0};
    ssize_t n;
    do {
        n = read(fd, head, sizeof(head));
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == 4 && memcmp(head, kElfMagic, 4) == 0;
}

// ---- life -------------------------------------------------------------------

Process::Process(int type, bool resetTerminal) : m_appType(type), m_resetTerminal(resetTerminal)
{
    const char *user = getenv("USER");
    m_currentUser = user ? user : "";
    setEnv_(0, "HOME=/home/" + m_currentUser);
    if ((type & APP_GUI) && (type & APP_CONSOLE)) {
        setEnv_(1, "DISPLAY=:0");
        setEnv_(2, "TERM=xterm");
    } else if (type & APP_GUI) {
        setEnv_(1, "DISPLAY=:0");
    } else if (type & APP_CONSOLE) {
        setEnv_(1, "TERM=xterm");
    }
}

Process::~Process()
{
    const int direct = m_runMode == RunModeAsUser ? m_tailRootPid.load()
                                                  : (m_pid.load() > 0 ? m_pid.load() : m_killedPid.load());
    Kill();
    // Nobody else will reap the killed child: do it here, bounded, so no
    // zombie is left behind.
    if (direct > 0) {
        const int64_t until = Sys().monotonicMs() + kReapAfterKillMs;
        for (;;) {
            int st = 0;
            pid_t r = Sys().waitpid(direct, &st, WNOHANG);
            if (r == direct || (r < 0 && errno != EINTR) || Sys().monotonicMs() >= until)
                break;
            // A zombie still answers kill(pid, 0); nothing at all means
            // nothing left to reap.
            if (r == 0 && Sys().kill(direct, 0) != 0 && errno == ESRCH)
                break;
            if (r == 0)
                sleepMs(5);
        }
    }
    m_tailFinder.wait();
    EndGroup(kGroupGraceOnDeleteMs);
    clearEnv_();
}

void Process::setEnv_(int slot, const std::string &text)
{
    free(m_env[slot]);
    m_env[slot] = strdup(text.c_str());
}

void Process::clearEnv_()
{
    for (char *&e : m_env) {
        free(e);
        e = nullptr;
    }
}

const char *Process::StateText(int state)
{
    switch (state) {
    case StateRunning: return "Процесс выполняется";
    case StateNoUser: return "Пользователь не найден, процесс от его имени запустить не удалось";
    case StateNoCommand: return "Команда запуска процесса не найдена";
    case StateNotRunning: return "Процесс не запущен или уже остановлен";
    case StateNoExecutable: return "Исполняемый файл не найден";
    case StateBadFormat: return "Формат исполняемого файла неверен";
    case StateStopped: return "Процесс остановлен";
    default: return "Состояние не определено.";
    }
}

const char *Process::GetStateAsString() const { return StateText(m_state.load()); }

// Runs in the forked child of a multi-threaded parent: only async-signal-safe
// calls until exec, and a failed exec ends the child at once.
void Process::execChild_(const char *file, char *const argv[], int stdinFd, bool stdoutToNull,
                         const char *workDir, char *const envp[])
{
    // A process group of its own: a Ctrl-C or a signal sent to the service's
    // group must not end the servers behind their supervisor's back.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (stdinFd >= 0) {
        dup2(stdinFd, 0);
        if (stdinFd != 0)
            close(stdinFd);
    }
    if (stdoutToNull) {
        int fd = open("/dev/null", O_WRONLY | O_CREAT, 0666);
        if (fd >= 0 && fd != 1) {
            dup2(fd, 1);
            close(fd);
        }
    }
    if (workDir && workDir[0] && chdir(workDir) != 0) {
        // the program starts in the inherited directory, as before
    }
    // Nothing of the service's own (sockets, queues, files) reaches the
    // child, also what another thread opened without close-on-exec.
    closefrom(3);
    if (envp)
        execve(file, argv, envp);
    else
        Sys().execvp(file, argv);
    _exit(127);
}

// The child of Run, the way the crash-to-replacement path needs it fast:
// posix_spawn (a vfork-style clone in glibc, no copy of the service's memory)
// with what execChild_ does for su: its own process group, an empty signal
// mask, SIGPIPE at its default, standard output to /dev/null, the working
// folder, no descriptor of the service's beyond the standard three. A
// folder it cannot enter is left out, as execChild_ ignores a
// failed chdir: the program starts in the inherited one. 0 or an error
// number.
int Process::spawnChild_(const char *file, char *const argv[], const char *workDir, int stderrFd, pid_t *child)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0)
        return ENOMEM;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return ENOMEM;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    bool ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF) == 0 &&
              posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY | O_CREAT, 0666) == 0 &&
              (stderrFd < 0 || posix_spawn_file_actions_adddup2(&actions, stderrFd, 2) == 0) &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    if (ok && workDir && workDir[0]) {
        struct stat st;
        if (stat(workDir, &st) == 0 && S_ISDIR(st.st_mode) && access(workDir, X_OK) == 0)
            ok = posix_spawn_file_actions_addchdir_np(&actions, workDir) == 0;
    }
    const int rc = ok ? Sys().spawn(child, file, &actions, &attr, argv, environ) : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

int Process::Run(const std::vector<std::string> &args, bool wait, const char *workDir)
{
    m_runMode = RunModeDirect;
    if (args.empty()) {
        CLogDebug() << "Process::Run(): пустой список аргументов.";
        return -1;
    }
    m_exePath = getRunnerFullPath_(args[0]);
    m_commandLine = packArgs_(args, 0);
    if (m_exePath.empty() || access(m_exePath.c_str(), X_OK) != 0) {
        m_state = StateNoExecutable;
        return 0;
    }
    if (!isFileExecutable_(m_exePath)) {
        m_state = StateBadFormat;
        return 0;
    }
    // Everything the child needs is built before fork: it may not allocate.
    C_StringArray argv(args);
    if (!argv.data()) {
        CLogDebug() << argv.error();
        return -1;
    }
    pid_t child = -1;
    // The child's own journal stream, when the service runs under a journal;
    // the child keeps its copy, ours goes at once.
    const int stream = m_journalTag.empty() ? -1 : OpenJournalStream(m_journalTag);
    const int rc = spawnChild_(m_exePath.c_str(), argv.data(), workDir, stream, &child);
    if (stream >= 0)
        close(stream);
    if (rc == EAGAIN || rc == ENOMEM)
        return -1;   // as a failed fork
    if (rc != 0) {
        // The exec failed: a child that ended at once, as a forked child's
        // exit 127 was.
        CLogDebug() << "Process::Run(): posix_spawn: " << strerror(rc);
        m_waitStatus = 127 << 8;
        m_state = StateNotRunning;
        return 0;
    }
    m_group = child;   // set up by the spawn before the exec

    m_waitStatus = -1;
    setPid_(child);
    int r = Wait(wait);
    if (r < 0)
        m_state = StateNotRunning;
    return r;
}

int Process::RunAsUser(const std::string &user, const std::string &password,
                       const std::vector<std::string> &args, bool wait, const char *extra)
{
    m_runMode = RunModeAsUser;
    m_user = user;
    m_password = password;
    if (user == m_currentUser) {
        m_runMode = RunModeDirect;
        return Run(args, extra != nullptr, nullptr);
    }
    // A name su could take for an option, or an unknown account, is refused
    // before anything is started.
    if (user.empty() || user[0] == '-' || !userExists(user)) {
        m_state = StateNoUser;
        return 0;
    }
    if ((m_appType & APP_GUI) && !user.empty()) {
        Process xhost(APP_CONSOLE, false);
        xhost.Run({"xhost", "+si:localuser:" + user}, true, nullptr);
    }
    const std::string su = getRunnerFullPath_("su");
    if (su.empty() || !isFileExecutable_(su)) {
        m_state = StateNoCommand;
        return 0;
    }
    setEnv_(0, "HOME=/home/" + user);
    m_exePath = su;

    // The one place a shell runs: su takes the program only as a command
    // text for a shell. Every argument is single-quoted, and the shell is
    // pinned to /bin/sh (su -m would otherwise take $SHELL, whose quoting
    // may differ), so each argument reaches the program as literal text. An
    // argument with a zero byte cannot be passed whole and is refused.
    std::string command;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            m_state = StateNoCommand;
            return 0;
        }
        if (i)
            command += ' ';
        command += shellQuote(args[i]);
    }
    std::vector<std::string> suArgs = {"su", "-m", "-P", "-s", "/bin/sh", "-c", command, user};
    if (extra && extra[0])
        suArgs.push_back(extra);
    C_StringArray argv(suArgs);
    if (!argv.data()) {
        CLogDebug() << argv.error();
        return -1;
    }
    // The password goes into the pipe before fork; a pipe buffer holds it,
    // so the parent never blocks and it never appears on a command line.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const std::string secret = password + "\n";
    bool written = secret.size() < PIPE_BUF &&
                   write(fds[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        return -1;
    }
    pid_t child = Sys().fork();
    if (child < 0) {
        close(fds[0]);
        return -1;
    }
    if (child == 0)
        execChild_(su.c_str(), argv.data(), fds[0], false, nullptr, m_env);
    close(fds[0]);

    setPid_(child);
    // su ends when the program ends, so waiting on our own child serves both.
    int status = 0;
    pid_t r;
    do {
        r = Sys().waitpid(child, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        status = 0;
    else
        m_tailRootPid = 0;   // reaped: the destructor must not wait for it
    if (status == 256)
        m_state = StateNoUser;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        m_state = StateNoCommand;
    else if (status == 0)
        m_state = IsChildAlive() ? StateRunning : StateNoCommand;
    m_waitStatus = status;
    return r;
}

// ---- the su chain -----------------------------------------------------------

void Process::setPid_(int childPid)
{
    m_startedPid = childPid;
    if (m_runMode != RunModeAsUser) {
        m_pid = childPid;
        return;
    }
    m_tailRootPid = childPid;
    m_tailRetries = 0;
    m_tailFinder.start(&Process::tailSearchStep, this, kTailSearchIntervalMs);
    m_tailFinder.wait();
}

// su, then the account's shell, then the program: the grandchild.
int Process::findTailChildProcess()
{
    int v = m_tailRootPid;
    int c = firstChildOf(v);
    if (c > 0)
        v = c;
    c = firstChildOf(v);
    if (c > 0) {
        v = c;
    } else {
        m_state = StateNotRunning;
        v = 0;
    }
    return v;
}

void Process::stopTailChildWorker(int pid)
{
    m_pid = pid;
    m_tailFinder.stop();
    m_tailRetries = 0;
}

int Process::tailSearchStep(void *self)
{
    Process *p = static_cast<Process *>(self);
    int v = p->findTailChildProcess();
    if (v == 0 && p->m_tailRetries <= kTailSearchRetries) {
        ++p->m_tailRetries;
        return 1;
    }
    p->stopTailChildWorker(v);
    return 0;
}

// ---- watching ---------------------------------------------------------------

int Process::Wait(bool block)
{
    for (;;) {
        const int p = m_pid;
        if (p <= 0)
            return 0;
        if (m_runMode == RunModeAsUser) {
            // The program is a grandchild: it cannot be waited for, only watched.
            if (IsChildAlive()) {
                m_state = StateRunning;
                if (!block)
                    return 0;
                sleepMs(kForeignPollMs);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_reapMutex);
            if (m_pid != p)
                return 0;
            m_state = StateStopped;
            m_pid = 0;
            return p;
        }
        if (block) {
            // Wait for the end without reaping: the pid stays ours until the
            // reap below, which is serialised with SendSignal.
            siginfo_t info;
            memset(&info, 0, sizeof(info));
            if (Sys().waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) != 0) {
                if (errno == EINTR)
                    continue;
                if (errno != ECHILD)
                    return -1;
            }
        }
        std::lock_guard<std::mutex> lock(m_reapMutex);
        if (m_pid != p)
            return 0;   // forgotten by Kill meanwhile
        int status = 0;
        pid_t r = Sys().waitpid(p, &status, WNOHANG | WUNTRACED | WCONTINUED);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == p) {
            if (WIFSTOPPED(status) || WIFCONTINUED(status)) {
                m_state = StateRunning;
                if (block)
                    continue;
                return 0;
            }
            m_waitStatus = status;
            m_state = StateStopped;
            m_pid = 0;
            return p;
        }
        if (r == 0) {
            m_state = StateRunning;
            if (block)
                continue;
            return 0;
        }
        if (errno == ECHILD) {
            // Not our child any more: nothing left to wait for.
            m_state = StateStopped;
            m_pid = 0;
        }
        return -1;
    }
}

bool Process::IsChildAlive()
{
    const int p = m_pid;
    if (p <= 0)
        return false;
    if (Sys().kill(p, 0) != 0 && errno != EPERM)
        return false;
    // An ended child that nobody reaped yet still answers kill(pid, 0).
    std::string stat;
    if (Sys().readFile("/proc/" + toText(p) + "/stat", &stat, 1024)) {
        size_t rp = stat.rfind(')');
        if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z')
            return false;
    }
    return true;
}

bool Process::SendSignal(int sig)
{
    std::lock_guard<std::mutex> lock(m_reapMutex);
    const int p = m_pid;
    if (p <= 0)
        return false;
    if (m_runMode == RunModeAsUser && sig == SIGKILL) {
        killAsUser_(p);
        return true;
    }
    return Sys().kill(p, sig) == 0;
}

void Process::killAsUser_(int pid)
{
    if (Sys().kill(pid, SIGKILL) == 0 || errno != EPERM)
        return;
    Process killer(m_appType, false);
    killer.RunAsUser(m_user, m_password, {"kill", "-9", toText(pid)}, true, nullptr);
}

void Process::Kill()
{
    std::lock_guard<std::mutex> lock(m_reapMutex);
    const int p = m_pid;
    if (p <= 0)
        return;
    if (m_runMode == RunModeAsUser) {
        killAsUser_(p);
    } else {
        Sys().kill(p, SIGKILL);
        m_killedPid = p;
        if (m_group.load() > 0)
            Sys().kill(-m_group.load(), SIGKILL);
        if (m_resetTerminal) {
            Process reset(APP_CONSOLE, false);
            reset.Run({"reset", "-Q"}, true, nullptr);
        }
    }
    m_state = StateStopped;
    m_pid = 0;
}

void Process::KillGroup()
{
    {
        std::lock_guard<std::mutex> lock(m_reapMutex);
        const int g = m_group.load();
        if (g > 0 && m_runMode == RunModeDirect) {
            Sys().kill(-g, SIGKILL);
            return;
        }
    }
    SendSignal(SIGKILL);
}

void Process::EndGroup(int graceMs)
{
    const int g = m_group.load();
    if (g <= 0)
        return;
    // While the leader is not reaped the group id cannot be taken by another
    // process; once it is, the members left keep it taken. An empty group
    // (ESRCH) ends the work.
    if (Sys().kill(-g, SIGTERM) != 0) {
        m_group = 0;
        return;
    }
    const int64_t until = Sys().monotonicMs() + graceMs;
    while (Sys().monotonicMs() < until) {
        if (Sys().kill(-g, 0) != 0 && errno == ESRCH) {
            m_group = 0;
            return;
        }
        sleepMs(kGroupPollMs);
    }
    Sys().kill(-g, SIGKILL);
    m_group = 0;
}
