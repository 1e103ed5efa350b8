#include "supervision/ChildRecord.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/LogDebug.h"
#include "supervision/ChildLifecycle.h"
#include "supervision/StopEvents.h"
#include "supervision/SysCalls.h"

namespace childrecord {

namespace {

constexpr size_t kStatLimit = 4096;
constexpr size_t kRecordLimit = 1 << 20;
constexpr int kPollMs = 100;
// After SIGKILL, the time a leftover gets to vanish before it is reported.
constexpr int kKillSettleMs = 5000;

std::mutex g_mutex;                  // guards g_path, g_entries and the file
std::string g_path;                  // guarded by g_mutex
std::vector<Entry> g_entries;        // guarded by g_mutex

// Writes `text` to `path` through a temporary file and a rename, never
// through a link planted in its place.
bool writeWhole(const std::string &path, const std::string &text)
{
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

// Caller holds g_mutex.
void saveLocked()
{
    if (g_path.empty())
        return;
    if (!writeWhole(g_path, Format(g_entries)))
        CLogDebug() << "ERROR: не удалось записать список запущенных процессов:" << g_path.c_str();
}

bool parseNumber(const std::string &text, uint64_t *value)
{
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

int64_t nowMs() { return Sys().monotonicMs(); }

// The same process as recorded, still alive.
bool sameAlive(const Entry &e)
{
    uint64_t ticks = 0;
    int group = 0;
    return ReadProcess(e.pid, &ticks, &group) && ticks == e.startTicks;
}

// SIGKILL to the leftover and its group when it leads one.
void killLeftover(const Entry &e)
{
    uint64_t ticks = 0;
    int group = 0;
    if (!ReadProcess(e.pid, &ticks, &group) || ticks != e.startTicks)
        return;
    Sys().kill(group == e.pid ? -e.pid : e.pid, SIGKILL);
}

// Whether any live (not zombie) process is in group `group`.
bool groupHasLiving(int group)
{
    if (Sys().kill(-group, 0) != 0)
        return false;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return true;
    bool found = false;
    while (struct dirent *d = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        uint64_t ticks = 0;
        int g = 0;
        if (ReadProcess(int(pid), &ticks, &g) && g == group) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// What the groups of leftover leaders left behind gets SIGTERM, and SIGKILL
// after the group grace. Once no process holds a leader's pid, members still
// in its group can only be its own (the kernel gives no process a pid that
// is a live group's id); a pid taken by another process is left alone.
void endGroupRemnants(const std::vector<Entry> &entries)
{
    std::vector<int> groups;
    for (const Entry &e : entries) {
        uint64_t ticks = 0;
        int group = 0;
        if (!ReadProcess(e.pid, &ticks, &group) && groupHasLiving(e.pid)) {
            Sys().kill(-e.pid, SIGTERM);
            groups.push_back(e.pid);
        }
    }
    const int64_t until = nowMs() + lifecycle::kGroupGraceMs;
    while (!groups.empty()) {
        groups.erase(std::remove_if(groups.begin(), groups.end(), [](int g) { return !groupHasLiving(g); }),
                     groups.end());
        if (groups.empty() || nowMs() >= until)
            break;
        lifecycle::sleepMs(kPollMs);
    }
    for (int g : groups)
        Sys().kill(-g, SIGKILL);
}

}  // namespace

std::string Format(const std::vector<Entry> &entries)
{
    std::string text;
    for (const Entry &e : entries)
        text += std::to_string(e.pid) + "\t" + std::to_string(e.startTicks) + "\t" + std::to_string(e.graceMs) +
                "\t" + e.event + "\n";
    return text;
}

std::vector<Entry> Parse(const std::string &text)
{
    std::vector<Entry> entries;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        std::vector<std::string> fields;
        size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t tab = line.find('\t', from);
            if (tab == std::string::npos)
                break;
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        if (fields.size() != 3)
            continue;
        uint64_t pid = 0, ticks = 0, grace = 0;
        if (!parseNumber(fields[0], &pid) || !parseNumber(fields[1], &ticks) || !parseNumber(fields[2], &grace) ||
            pid < 2 || pid > 0x3fffffff || ticks == 0 || grace > 3600 * 1000)
            continue;
        Entry e;
        e.pid = int(pid);
        e.startTicks = ticks;
        e.graceMs = int(grace);
        e.event = line.substr(from);
        // An event name is one word of the queue's name space.
        if (e.event.size() >= kStopEventMsgSize - 1 || e.event.find('/') != std::string::npos ||
            e.event.find('\0') != std::string::npos)
            continue;
        entries.push_back(e);
    }
    return entries;
}

bool ReadProcess(int pid, uint64_t *startTicks, int *group)
{
    if (pid <= 0)
        return false;
    std::string stat;
    if (!Sys().readFile("/proc/" + std::to_string(pid) + "/stat", &stat, kStatLimit))
        return false;
    // "pid (name) state ppid pgrp ... starttime(22) ...": the name may hold
    // blanks and parentheses, so fields are counted after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::vector<std::string> fields;
    size_t at = close + 1;
    while (fields.size() < 20 && at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        const size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end;
    }
    // fields[0] state (3), fields[2] pgrp (5), fields[19] starttime (22).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return false;
    uint64_t ticks = 0, pgrp = 0;
    if (!parseNumber(fields[19], &ticks) || !parseNumber(fields[2], &pgrp))
        return false;
    *startTicks = ticks;
    *group = int(pgrp);
    return true;
}

void SetFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = path;
    g_entries.clear();
}

void Started(int pid, int graceMs, const std::string &event)
{
    uint64_t ticks = 0;
    int group = 0;
    if (!ReadProcess(pid, &ticks, &group))
        return;   // already gone: nothing to leave behind
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_path.empty())
        return;
    g_entries.erase(std::remove_if(g_entries.begin(), g_entries.end(), [pid](const Entry &e) { return e.pid == pid; }),
                    g_entries.end());
    Entry e;
    e.pid = pid;
    e.startTicks = ticks;
    e.graceMs = graceMs;
    e.event = event;
    g_entries.push_back(e);
    saveLocked();
}

void Ended(int pid)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto end = std::remove_if(g_entries.begin(), g_entries.end(), [pid](const Entry &e) { return e.pid == pid; });
    if (end == g_entries.end())
        return;
    g_entries.erase(end, g_entries.end());
    saveLocked();
}

std::vector<Entry> Current()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entries;
}

}  // namespace childrecord

int StopLeftoverChildren(const std::string &path)
{
    using childrecord::Entry;
    std::string text;
    if (!Sys().readFile(path, &text, childrecord::kRecordLimit))
        return 0;
    const std::vector<Entry> entries = childrecord::Parse(text);

    struct Leftover {
        Entry entry;
        int64_t deadline;
        bool done;
    };
    std::vector<Leftover> alive;
    for (const Entry &e : entries) {
        if (!childrecord::sameAlive(e))
            continue;
        CLogDebug() << "Найден процесс, оставленный прежним запуском службы: pid" << e.pid
                    << "событие останова:" << (e.event.empty() ? "нет" : e.event.c_str());
        int64_t grace = 0;
        if (!e.event.empty()) {
            if (const int queue = CreateLinuxEvent(e.event.c_str(), true)) {
                if (SetLinuxEvent(queue, e.event.c_str()))
                    grace = e.graceMs;
                CloseLinuxEvent(queue);
            }
        }
        alive.push_back(Leftover{e, childrecord::nowMs() + grace, false});
    }

    // All were asked at once and share one wait: it ends with the longest
    // grace period, however many ignore their event.
    for (;;) {
        bool waiting = false;
        for (Leftover &l : alive) {
            if (l.done)
                continue;
            if (!childrecord::sameAlive(l.entry)) {
                l.done = true;
                CLogDebug() << "Процесс прежнего запуска службы (pid" << l.entry.pid << ") завершился по событию останова.";
                continue;
            }
            if (childrecord::nowMs() >= l.deadline) {
                childrecord::killLeftover(l.entry);
                const int64_t until = childrecord::nowMs() + childrecord::kKillSettleMs;
                while (childrecord::sameAlive(l.entry) && childrecord::nowMs() < until)
                    lifecycle::sleepMs(childrecord::kPollMs);
                l.done = true;
                CLogDebug() << "Процесс прежнего запуска службы (pid" << l.entry.pid << ") остановлен принудительно.";
                continue;
            }
            waiting = true;
        }
        if (!waiting)
            break;
        lifecycle::sleepMs(childrecord::kPollMs);
    }

    childrecord::endGroupRemnants(entries);
    // A message the leftover never read would stop the next child of the name.
    for (const Entry &e : entries)
        if (!e.event.empty())
            DeleteLinuxEvent(e.event.c_str());
    if (!childrecord::writeWhole(path, std::string()))
        CLogDebug() << "ERROR: не удалось записать список запущенных процессов:" << path.c_str();
    if (!alive.empty())
        CLogDebug() << "Процессы прежнего запуска службы остановлены:" << int(alive.size());
    return int(alive.size());
}
