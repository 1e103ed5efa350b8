// The service under a journal: its notable events reach the journal with
// their fields, and each server's standard error is a journal stream of its
// own, tagged with its name. No journald runs here: in a mount namespace of
// the test's own, a small listener takes the journal's two sockets, and the
// service is started as the manager starts it (standard error connected to
// the stream socket, $JOURNAL_STREAM naming it).
#include <gtest/gtest.h>

#include <QDir>
#include <QHostInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/SupervisedConfig.h"
#include "support/TestSupport.h"

// Read by spawnService, which copies the test's own environment to the service before adding the
// extra variables.
extern char **environ;

namespace {

// The bound on each wait for a journal entry or stream line; a stop, a crash or a restart on a
// loaded machine can take a while to show.
constexpr int kJournalWaitMs = 60000;
// Inside the test's mount namespace /run is a fresh tmpfs, so these paths are free for the
// listener to bind; binding a Unix socket fails where the path already exists.
const char kJournalDir[] = "/run/systemd/journal";
const char kNativeSocket[] = "/run/systemd/journal/socket";
const char kStreamSocket[] = "/run/systemd/journal/stdout";

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: FIELD=value lines, or
// FIELD\n, a 64-bit little-endian length and the value for binary values.
Entry parseNative(const std::string &d)
{
    // Fields go into a map, so a name sent twice keeps its last value.
    Entry e;
    size_t at = 0;
    while (at < d.size()) {
        const size_t nl = d.find('\n', at);
        const std::string line = d.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        const size_t eq = line.find('=');
        // A text field "NAME=value" ends at the next newline, or at the end of the datagram when
        // there is none.
        if (eq != std::string::npos) {
            e[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl == std::string::npos ? d.size() : nl + 1;
            continue;
        }
        // A line without '=' is a binary field's name and must be followed by 8 length bytes;
        // fewer than that ends the parse, keeping the fields read so far.
        if (nl == std::string::npos || nl + 9 > d.size())
            break;
        uint64_t n = 0;
        std::memcpy(&n, d.data() + nl + 1, 8);
        // A value reaching past the datagram also ends the parse.
        if (nl + 9 + n > d.size())
            break;
        e[line] = d.substr(nl + 9, n);
        // Skips the value and the newline after it: for "DATA\n", 8 length bytes holding 3, then
        // "abc\n", the name's newline is at 4, the value starts at 13, and the next field at 4 + 9
        // + 3 + 1 = 17.
        at = nl + 9 + n + 1;
    }
    return e;
}

// The journal's sockets, served by two threads until the listener goes.
class JournalListener {
public:
    // Both threads poll with a 100 ms time-out, so each sees m_stop within about that long; they
    // are joined before the sockets are closed so neither reads a closed descriptor.
    ~JournalListener()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            if (t.joinable())
                t.join();
        for (int fd : {m_native, m_stream})
            if (fd >= 0)
                close(fd);
    }

    // The threads start only when both sockets are bound and the stream socket listens; on failure
    // the destructor still closes whatever was opened.
    bool start()
    {
        m_native = bound(SOCK_DGRAM, kNativeSocket);
        m_stream = bound(SOCK_STREAM, kStreamSocket);
        if (m_native < 0 || m_stream < 0 || listen(m_stream, 64) != 0)
            return false;
        m_threads.emplace_back([this] { readNative(); });
        m_threads.emplace_back([this] { acceptStreams(); });
        return true;
    }

    // Returns a copy taken under the lock, so the test can look while the reading thread keeps
    // appending.
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Lines by the stream's identifier.
    std::vector<std::pair<std::string, std::string>> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    // The zeroed address plus strncpy of at most sizeof - 1 bytes keeps sun_path terminated.
    static int bound(int type, const char *path)
    {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return -1;
        return fd;
    }

    // The short time-out keeps readNative looping back to check m_stop instead of blocking in
    // recv.
    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }

    // Each recv takes one whole datagram of up to 256 KiB and turns it into one entry; a failed or
    // empty receive adds nothing.
    void readNative()
    {
        std::vector<char> buf(256 * 1024);
        while (!m_stop) {
            if (!readable(m_native))
                continue;
            const ssize_t n = recv(m_native, buf.data(), buf.size(), 0);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_entries.push_back(parseNative(std::string(buf.data(), size_t(n))));
            }
        }
    }

    // One thread serves the listening socket and every accepted connection: each pass rebuilds the
    // poll set from `open`, accepts any new connection, then reads what each readable connection
    // holds.
    void acceptStreams()
    {
        std::vector<int> open;
        std::map<int, std::string> pending;
        std::map<int, std::string> ident;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_stream, POLLIN, 0}};
            for (int fd : open)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(m_stream, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    open.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const int fd = fds[i].fd;
                char buf[4096];
                const ssize_t n = read(fd, buf, sizeof buf);
                // End of stream or a read error closes that connection and drops it from the poll
                // set.
                if (n <= 0) {
                    close(fd);
                    open.erase(std::find(open.begin(), open.end(), fd));
                    continue;
                }
                // Bytes wait in their connection's pending buffer until a newline completes a
                // line.
                std::string &p = pending[fd];
                p.append(buf, size_t(n));
                size_t nl;
                // The stream's header: identifier, unit, priority and four flags.
                while ((nl = p.find('\n')) != std::string::npos) {
                    const std::string line = p.substr(0, nl);
                    p.erase(0, nl + 1);
                    std::string &id = ident[fd];
                    // The first seven lines of a connection are its header; ident counts them with
                    // one 'h' each, and the first one, the identifier, names every later line.
                    if (id.size() < 7) {
                        if (id.empty())
                            m_identifiers[fd] = line;
                        id += 'h';
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // m_identifiers is read here outside the lock because only this thread touches
                    // it; the lock covers only m_lines.
                    m_lines.emplace_back(m_identifiers[fd], line);
                }
            }
        }
        // Connections still open when the listener stops are closed here.
        for (int fd : open)
            close(fd);
    }

    // -1 until start binds them; the destructor closes only those that are not -1.
    int m_native = -1, m_stream = -1;
    // Atomic because the destructor's thread sets it while both worker threads read it.
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::map<int, std::string> m_identifiers;   // the accepting thread's own
    std::mutex m_mutex;                          // guards the two below
    std::vector<Entry> m_entries;
    std::vector<std::pair<std::string, std::string>> m_lines;
};

// A process started with its standard error on `stderrFd` and standard output
// into `outFile`.
pid_t spawnService(const std::vector<std::string> &argv, int stderrFd, const std::string &outFile,
                   const std::vector<std::string> &extraEnv)
{
    // An inherited JOURNAL_STREAM is dropped, so only extraEnv decides whether the service thinks
    // it is under a journal.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp, args;
    // envp and args point into the strings of env and a, which stay alive until posix_spawn
    // returns.
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (std::string &s : a)
        args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens outFile itself as its standard output, appending.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // dup2 onto descriptor 2 clears close-on-exec, so the stream socket made with SOCK_CLOEXEC
    // still reaches the service; with no stream, standard error goes to the same file as standard
    // output.
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
    else
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the binary; a failed spawn
    // gives -1.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The pid of the demo server started with Id `id` by `parent`, 0 when none.
pid_t demoServerOf(pid_t parent, int id)
{
    // Scans every numeric entry of /proc for a process whose first argument ends in
    // trk-demo-server, whose second is the Id and whose parent is `parent`; a process whose files
    // read empty matches nothing.
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        const QList<QByteArray> args = trktest::readFile("/proc/" + entry + "/cmdline").split('\0');
        const QByteArray stat = trktest::readFile("/proc/" + entry + "/stat");
        // The command name in stat may hold spaces or parentheses, so fields are taken after the
        // last ')': fields[0] is the state and fields[1] the parent pid.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (args.size() >= 2 && args[0].endsWith("trk-demo-server") && args[1] == QByteArray::number(id) &&
            fields.size() > 1 && fields[1].toInt() == parent)
            return pid;
    }
    return 0;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A mount namespace of this test's own, with an empty /run: the
        // journal's sockets are then ours, whatever runs on the machine.
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace of its own (needs root): " << std::strerror(errno);
        // Making every mount private first keeps the tmpfs over /run from spreading back into the
        // machine's own namespace.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ASSERT_TRUE(QDir().mkpath(kJournalDir));
        // The listener must be bound before the service starts so its first events are caught.
        ASSERT_TRUE(listener.start());

        ASSERT_TRUE(dir.isValid());
        set.dir = dir.path();
        set.computer = QHostInfo::localHostName();
        set.demoBinary = TRK_DEMO_SERVER_BIN;
        // Spreads concurrent test processes over ports: pid 12345 gives base 42000 + 345 * 10 =
        // 45450, so the servers use 45453 and 45454.
        const int base = 42000 + (getpid() % 2000) * 10;
        set.serverPorts = {base + 3, base + 4};
        set.serverNames = QStringList{"demo-1", "demo-2"};
        ASSERT_TRUE(set.writeRepository());
        log = dir.path() + "/TrkService.log";
        out = dir.path() + "/service.out";
    }

    // The service is stopped and reaped here, before the members are destroyed; the listener,
    // declared first, is destroyed last.
    void TearDown() override
    {
        if (service > 0) {
            kill(service, SIGTERM);
            trktest::waitFor([this] { return waitpid(service, nullptr, WNOHANG) == service; }, 60000);
        }
        if (stream >= 0)
            close(stream);
    }

    // Connects a stream as the manager does for a unit's standard error.
    bool startUnderJournal()
    {
        // The header gives "trkservice" as identifier, an empty unit, priority 6 and four zero
        // flags.
        stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, kStreamSocket, sizeof a.sun_path - 1);
        const std::string header = "trkservice\n\n6\n0\n0\n0\n0\n";
        struct stat st;
        if (stream < 0 || connect(stream, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            write(stream, header.data(), header.size()) != ssize_t(header.size()) || fstat(stream, &st) != 0)
            return false;
        // The socket's device and inode in JOURNAL_STREAM let the service recognise that its
        // standard error is this journal stream; the test keeps its own end open until TearDown.
        const std::string env = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        service = spawnService({trktest::serviceBinary(), dir.path().toStdString()}, stream, out.toStdString(), {env});
        return service > 0;
    }

    // An empty `name` accepts the event from any server.
    std::vector<Entry> events(const std::string &event, const std::string &name = std::string())
    {
        std::vector<Entry> out;
        for (const Entry &e : listener.entries())
            if (e.count("TRK_EVENT") && e.at("TRK_EVENT") == event &&
                (name.empty() || (e.count("TRK_SERVER_NAME") && e.at("TRK_SERVER_NAME") == name)))
                out.push_back(e);
        return out;
    }

    // Counts stream lines whose identifier is exactly `tag` and whose text contains `text`.
    int linesOf(const std::string &tag, const std::string &text)
    {
        int n = 0;
        for (const auto &l : listener.lines())
            n += l.first == tag && l.second.find(text) != std::string::npos;
        return n;
    }

    JournalListener listener;
    QTemporaryDir dir;
    trktest::SupervisedSet set;
    QString log, out;
    int stream = -1;
    pid_t service = -1;
};

TEST_F(Journal, ACrashReachesItWithItsFieldsAndEachServerHasItsOwnStream)
{
    ASSERT_TRUE(startUnderJournal());
    ASSERT_TRUE(trktest::waitFor([this] { return !events("service-start").empty(); }, kJournalWaitMs))
        << trktest::readFile(log).toStdString();
    ASSERT_TRUE(trktest::waitFor([this] { return !events("started", "demo-1").empty(); }, kJournalWaitMs))
        << trktest::readFile(log).toStdString();
    EXPECT_FALSE(events("config-loaded").empty());
    const Entry started = events("started", "demo-1").front();
    EXPECT_EQ(started.at("TRK_SERVER_GUID"), set.serverGuids[0].toStdString());
    // Priority 6 is the syslog level for informational messages.
    EXPECT_EQ(started.at("PRIORITY"), "6");
    // Each server's standard error, under its own name.
    ASSERT_TRUE(trktest::waitFor([this] { return linesOf("demo-1", "started id 1") == 1; }, kJournalWaitMs));
    ASSERT_TRUE(trktest::waitFor([this] { return linesOf("demo-2", "started id 2") == 1; }, kJournalWaitMs));
    EXPECT_EQ(linesOf("demo-1", "started id 2"), 0);
    // The servers' lines never appear under the service's own identifier.
    EXPECT_EQ(linesOf("trkservice", "started id"), 0);

    pid_t demo = 0;
    ASSERT_TRUE(trktest::waitFor([&] { return (demo = demoServerOf(service, 1)) > 0; }, kJournalWaitMs));
    // SIGKILL gives the server no chance to exit cleanly, so the service must report it as a
    // crash.
    ASSERT_EQ(kill(demo, SIGKILL), 0);
    ASSERT_TRUE(trktest::waitFor([this] { return !events("crashed", "demo-1").empty(); }, kJournalWaitMs))
        << trktest::readFile(log).toStdString();
    const Entry crash = events("crashed", "demo-1").front();
    // Priority 3 is the syslog level for errors.
    EXPECT_EQ(crash.at("PRIORITY"), "3");
    EXPECT_EQ(crash.at("TRK_SERVER_GUID"), set.serverGuids[0].toStdString());
    EXPECT_NE(crash.at("MESSAGE").find("Аварийное завершение работы сервера"), std::string::npos) << crash.at("MESSAGE");
    EXPECT_TRUE(events("crashed", "demo-2").empty());
    // The replacement writes into a new stream under the same name.
    EXPECT_TRUE(trktest::waitFor([this] { return linesOf("demo-1", "started id 1") == 2; }, kJournalWaitMs));
    // The file log is written as before.
    EXPECT_TRUE(trktest::readFile(log).contains("Аварийное завершение работы сервера"));

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_TRUE(trktest::waitFor([this] { return !events("service-stop").empty(); }, kJournalWaitMs));
}

TEST_F(Journal, WithoutAJournalStandardErrorStaysInherited)
{
    // The sockets are there, but standard error is a file: no journal.
    service = spawnService({trktest::serviceBinary(), dir.path().toStdString()}, -1, out.toStdString(),
                           {"JOURNAL_STREAM=1:1"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(trktest::waitForText(out, "trk-demo-server: started id 2", kJournalWaitMs)) << trktest::readFile(out).toStdString();
    ASSERT_TRUE(trktest::waitForText(out, "trk-demo-server: started id 1", kJournalWaitMs));
    // Neither socket received anything even though both were listening.
    EXPECT_TRUE(listener.entries().empty());
    EXPECT_TRUE(listener.lines().empty());
}

}  // namespace
