// Sessions of a listening socket before the server trusts them: the frame
// size and time limits, the caps at accept, and no name look-up on the
// library's threads.
#include "test_sock_support.h"

#include "Limits.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

using namespace testsupport;

namespace {

std::mutex g_admissionMutex;
std::vector<uint32_t> g_opened;             // event 1, in order
std::map<uint32_t, int> g_records;          // event 0 per session
std::set<uint32_t> g_closed;                // event 2 or 3
std::map<uint32_t, std::string> g_names;    // GetPeerHostName at close
std::atomic<bool> g_nameAtClose{false};
// Bytes of the reply sent to every record (0: none).
std::atomic<uint32_t> g_replyBytes{0};

void onAdmissionEvent(int event, uint32_t sock, RVSockEvData *data) {
    if (event == 0 && g_replyBytes.load() > 0) {
        const std::string body(g_replyBytes.load(), 'r');
        RVSockSendNode(sock, &data->Hdr, body.data(), uint32_t(body.size()));
    }
    std::string name;
    if ((event == 2 || event == 3) && g_nameAtClose.load()) {
        char buffer[128];
        GetPeerHostName(sock, buffer, sizeof buffer);
        name = buffer;
    }
    std::lock_guard<std::mutex> lock(g_admissionMutex);
    if (event == 1)
        g_opened.push_back(sock);
    else if (event == 0)
        ++g_records[sock];
    else if (event == 2 || event == 3) {
        g_closed.insert(sock);
        if (g_nameAtClose.load())
            g_names[sock] = name;
    }
}

size_t openedCount() {
    std::lock_guard<std::mutex> lock(g_admissionMutex);
    return g_opened.size();
}
size_t closedCount() {
    std::lock_guard<std::mutex> lock(g_admissionMutex);
    return g_closed.size();
}
int recordCount() {
    std::lock_guard<std::mutex> lock(g_admissionMutex);
    int n = 0;
    for (auto &r : g_records)
        n += r.second;
    return n;
}
uint32_t lastOpened() {
    std::lock_guard<std::mutex> lock(g_admissionMutex);
    return g_opened.empty() ? 0 : g_opened.back();
}

// A TCP peer from a chosen loopback source address.
class Peer {
public:
    // `receiveBuffer`: a small socket buffer, so that replies the peer does
    // not read stay with the server.
    Peer(int port, const char *from, const char *to = "127.0.0.1", int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, to, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool closedByServer(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    // Reads and drops what arrives until `bytes` were read or `ms` pass;
    // false when the connection ended first.
    bool drain(size_t bytes, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<char> buffer(64 * 1024);
        size_t got = 0;
        while (got < bytes && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return got >= bytes;
    }

private:
    int fd_ = -1;
};

class SockAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_admissionMutex);
            g_opened.clear();
            g_records.clear();
            g_closed.clear();
            g_names.clear();
        }
        g_nameAtClose = false;
        g_replyBytes = 0;
        ASSERT_EQ(RVSockInit(2), 0);
        ASSERT_EQ(RVSockSrvOpen(0, onAdmissionEvent, &server_, nullptr), 0);
        port_ = RVSockGetPort(server_);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { RVSockFree(); }

    uint32_t server_ = 0;
    int port_ = 0;
    LogCapture log_;
};

struct SizeCase {
    const char *name;
    bool trusted;
    uint32_t length;
    bool accepted;
};

class SockFrameSize : public SockAdmission, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SockFrameSize, UntrustedSessionsTakeOnlyLoginSizedFrames) {
    const SizeCase &c = GetParam();
    Peer peer(port_, "127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(waitFor([] { return openedCount() == 1; }));
    if (c.trusted) {
        ASSERT_EQ(RVSockSetTrusted(lastOpened()), 0);
    }
    // Only the header: a refused frame is refused before its body.
    RVRHeader hdr{7, 0, {1, 1}};
    uint8_t head[trkrvx::kFrameHeaderSize];
    trkrvx::encodeFrameHeader(hdr, c.length, head);
    ASSERT_TRUE(peer.send(std::string(reinterpret_cast<char *>(head), sizeof head)));
    if (c.accepted) {
        ASSERT_TRUE(peer.send(std::string(c.length, 'x')));
        EXPECT_TRUE(waitFor([] { return recordCount() == 1; }, 20000));
        EXPECT_FALSE(peer.closedByServer(200));
    } else {
        EXPECT_TRUE(peer.closedByServer(20000));
        EXPECT_EQ(recordCount(), 0);
        EXPECT_TRUE(log_.contains("127.0.0.1"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SockFrameSize,
    ::testing::Values(SizeCase{"UntrustedAtLimit", false, trkrvx::kMaxUntrustedBodySize, true},
                      SizeCase{"UntrustedPastLimit", false, trkrvx::kMaxUntrustedBodySize + 1, false},
                      SizeCase{"UntrustedLarge", false, 64u * 1024u * 1024u, false},
                      SizeCase{"TrustedLarge", true, 1024u * 1024u, true}),
    [](const ::testing::TestParamInfo<SizeCase> &i) { return std::string(i.param.name); });

TEST_F(SockAdmission, UntrustedSessionWithoutACompleteFrameIsClosedTrustedIsNot) {
    ASSERT_EQ(RVSockSrvSetLimits(server_, 100, 100, 300), 0);
    Peer idle(port_, "127.0.0.1"), partial(port_, "127.0.0.1"), trusted(port_, "127.0.0.1");
    ASSERT_TRUE(idle.ok() && partial.ok() && trusted.ok());
    ASSERT_TRUE(waitFor([] { return openedCount() == 3; }));
    ASSERT_EQ(RVSockSetTrusted(lastOpened()), 0);
    ASSERT_TRUE(partial.send(frame(7, 1, 1, std::string(100, 'x')).substr(0, 60)));
    EXPECT_TRUE(idle.closedByServer(20000));
    EXPECT_TRUE(partial.closedByServer(20000));
    EXPECT_TRUE(waitFor([] { return closedCount() == 2; }, 20000));
    // The trusted one outlives several time-outs and still delivers.
    EXPECT_FALSE(trusted.closedByServer(1500));
    ASSERT_TRUE(trusted.send(frame(7, 1, 1, "abc")));
    EXPECT_TRUE(waitFor([] { return recordCount() == 1; }, 20000));
    EXPECT_TRUE(log_.contains("нет полного кадра"));
}

TEST_F(SockAdmission, UntrustedSessionsPerAddressAreCappedUntilOneIsTrusted) {
    ASSERT_EQ(RVSockSrvSetLimits(server_, 100, 3, 60000), 0);
    // A session counts for its address once it has sent something: each
    // sends a whole frame, so that its delivery shows it was counted.
    const std::string request = frame(7, 1, 1, "abc");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<Peer>(port_, "127.0.0.1"));
        ASSERT_TRUE(peers.back()->ok());
        ASSERT_TRUE(peers.back()->send(request));
    }
    ASSERT_TRUE(waitFor([] { return recordCount() == 3; }));
    Peer fourth(port_, "127.0.0.1");
    ASSERT_TRUE(fourth.send(request));
    EXPECT_TRUE(fourth.closedByServer(20000));
    EXPECT_EQ(recordCount(), 3);
    Peer otherAddress(port_, "127.0.0.2");
    ASSERT_TRUE(otherAddress.send(request));
    ASSERT_TRUE(waitFor([] { return recordCount() == 4; }));
    EXPECT_FALSE(otherAddress.closedByServer(100));
    EXPECT_TRUE(log_.contains("отклонено"));

    // A session that logged in no longer counts for its address...
    uint32_t first;
    {
        std::lock_guard<std::mutex> lock(g_admissionMutex);
        first = g_opened.front();
    }
    ASSERT_EQ(RVSockSetTrusted(first), 0);
    Peer fifth(port_, "127.0.0.1");
    ASSERT_TRUE(fifth.send(request));
    ASSERT_TRUE(waitFor([] { return recordCount() == 5; }));
    // ...and a closed one frees its place.
    const size_t closedBefore = closedCount();
    peers[1]->close();
    ASSERT_TRUE(waitFor([&] { return closedCount() == closedBefore + 1; }));
    Peer sixth(port_, "127.0.0.1");
    ASSERT_TRUE(sixth.send(request));
    ASSERT_TRUE(waitFor([] { return recordCount() == 6; }));
    Peer seventh(port_, "127.0.0.1");
    ASSERT_TRUE(seventh.send(request));
    EXPECT_TRUE(seventh.closedByServer(20000));
    EXPECT_EQ(recordCount(), 6);
}

TEST_F(SockAdmission, SilentConnectionsDoNotCountForTheirAddressAndAreClosedSoon) {
    ASSERT_EQ(RVSockSrvSetLimits(server_, 100, 3, 60000), 0);
    ASSERT_EQ(RVSockSrvSetBounds(server_, 500, 0, 0, 0), 0);
    std::vector<std::unique_ptr<Peer>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<Peer>(port_, "127.0.0.1"));
        ASSERT_TRUE(silent.back()->ok());
    }
    ASSERT_TRUE(waitFor([] { return openedCount() == 10; }));
    // Ten silent ones from this address, three allowed: one that talks still gets through.
    Peer talking(port_, "127.0.0.1");
    ASSERT_TRUE(talking.send(frame(7, 1, 1, "abc")));
    EXPECT_TRUE(waitFor([] { return recordCount() == 1; }, 20000));
    for (auto &peer : silent)
        EXPECT_TRUE(peer->closedByServer(20000));
    EXPECT_FALSE(talking.closedByServer(100));
    EXPECT_TRUE(log_.contains("нет данных"));
}

TEST_F(SockAdmission, TrustedSessionMustCompleteEachFrameInTimeButMayIdleBetweenFrames) {
    ASSERT_EQ(RVSockSrvSetBounds(server_, 0, 400, 0, 0), 0);
    Peer stalled(port_, "127.0.0.1"), idle(port_, "127.0.0.1");
    ASSERT_TRUE(stalled.ok() && idle.ok());
    ASSERT_TRUE(waitFor([] { return openedCount() == 2; }));
    {
        std::lock_guard<std::mutex> lock(g_admissionMutex);
        for (uint32_t s : g_opened)
            ASSERT_EQ(RVSockSetTrusted(s), 0);
    }
    const std::string big = frame(7, 1, 1, std::string(1024 * 1024, 'x'));
    ASSERT_TRUE(stalled.send(big.substr(0, big.size() / 2)));
    EXPECT_TRUE(stalled.closedByServer(20000));
    EXPECT_TRUE(log_.contains("нет полного кадра"));
    // Idle for longer than the frame time-out, then a whole frame.
    EXPECT_FALSE(idle.closedByServer(1200));
    ASSERT_TRUE(idle.send(big));
    EXPECT_TRUE(waitFor([] { return recordCount() == 1; }, 20000));
}

TEST_F(SockAdmission, SessionNotReadingItsRepliesIsNotReadFromUntilItDoes) {
    g_replyBytes = 1024 * 1024;
    Peer peer(port_, "127.0.0.1", "127.0.0.1", 32 * 1024);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(waitFor([] { return openedCount() == 1; }));
    ASSERT_EQ(RVSockSetTrusted(lastOpened()), 0);
    constexpr int kRequests = 60;
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += frame(7, 1, uint64_t(i + 1), "abc");
    ASSERT_TRUE(peer.send(requests));
    // Without the pause every request would be handled and 60 MiB queued.
    EXPECT_FALSE(waitFor([] { return recordCount() == kRequests; }, 2000));
    EXPECT_LT(recordCount(), kRequests / 2);
    // Reading the replies lets the rest be handled.
    EXPECT_TRUE(peer.drain(size_t(kRequests) * 1024 * 1024, 60000));
    // The last reply leaves before its record is counted.
    EXPECT_TRUE(waitFor([] { return recordCount() == kRequests; }, 20000));
}

TEST_F(SockAdmission, RepliesPastTheAddressShareCloseTheSessionNotOthers) {
    // Replies larger than what the socket buffers can hold stay queued.
    g_replyBytes = 16 * 1024 * 1024;
    ASSERT_EQ(RVSockSrvSetBounds(server_, 0, 0, 40u * 1024 * 1024, 20u * 1024 * 1024), 0);
    Peer first(port_, "127.0.0.1", "127.0.0.1", 32 * 1024);
    Peer second(port_, "127.0.0.1", "127.0.0.1", 32 * 1024);
    Peer elsewhere(port_, "127.0.0.2", "127.0.0.1", 32 * 1024);
    ASSERT_TRUE(first.ok() && second.ok() && elsewhere.ok());
    ASSERT_TRUE(waitFor([] { return openedCount() == 3; }));
    {
        std::lock_guard<std::mutex> lock(g_admissionMutex);
        for (uint32_t s : g_opened)
            ASSERT_EQ(RVSockSetTrusted(s), 0);
    }
    ASSERT_TRUE(first.send(frame(7, 1, 1, "abc")));
    ASSERT_TRUE(waitFor([] { return recordCount() == 1; }));
    ASSERT_TRUE(second.send(frame(7, 1, 1, "abc")));
    EXPECT_TRUE(second.closedByServer(20000));
    EXPECT_TRUE(log_.contains("очередь передачи переполнена"));
    // Another address has its own share; the first session still gets its reply.
    ASSERT_TRUE(elsewhere.send(frame(7, 1, 1, "abc")));
    EXPECT_TRUE(elsewhere.drain(16 * 1024 * 1024, 30000));
    EXPECT_TRUE(first.drain(16 * 1024 * 1024, 30000));
}

TEST_F(SockAdmission, SessionsAreCappedInAll) {
    ASSERT_EQ(RVSockSrvSetLimits(server_, 4, 100, 60000), 0);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>(port_, i % 2 ? "127.0.0.1" : "127.0.0.3"));
        ASSERT_TRUE(peers.back()->ok());
    }
    ASSERT_TRUE(waitFor([] { return openedCount() == 4; }));
    for (uint32_t s : std::vector<uint32_t>(g_opened.begin(), g_opened.begin() + 2))
        RVSockSetTrusted(s);   // trusted sessions count as well
    Peer extra(port_, "127.0.0.4");
    EXPECT_TRUE(extra.closedByServer(20000));
    peers[0]->close();
    ASSERT_TRUE(waitFor([] { return closedCount() == 1; }));
    Peer again(port_, "127.0.0.4");
    EXPECT_TRUE(waitFor([] { return openedCount() == 5; }));
}

TEST_F(SockAdmission, LimitsRefuseBadValuesAndHandles) {
    EXPECT_EQ(RVSockSrvSetLimits(server_, 0, 1, 1), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvSetLimits(server_, 1, 0, 1), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvSetLimits(server_, 1, 1, 0), RVX_ERR_PARAM);
    EXPECT_EQ(RVSockSrvSetLimits(0x7fffffff, 1, 1, 1), RVX_ERR_BADHANDLE);
    EXPECT_EQ(RVSockSetTrusted(server_), RVX_ERR_BADHANDLE);   // a listening socket
}

// The first name server of the resolver's configuration (glibc's default
// when there is none).
std::string nameServer() {
    std::ifstream conf("/etc/resolv.conf");
    std::string word;
    while (conf >> word)
        if (word == "nameserver" && conf >> word && word.find(':') == std::string::npos)
            return word;
    return "127.0.0.1";
}

int run(const std::vector<std::string> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a network namespace of its own, a peer with no entry in the hosts file
// closes while a name server that never answers is reachable: the close
// event must neither ask it nor wait for it.
int closeWithSilentNameServer() {
    {
        std::lock_guard<std::mutex> lock(g_admissionMutex);
        g_opened.clear();
        g_closed.clear();
        g_names.clear();
    }
    if (unshare(CLONE_NEWNET) != 0)
        return 10;
    const std::string dns = nameServer();
    if (run({"ip", "link", "set", "lo", "up"}) != 0 || run({"ip", "addr", "add", "10.77.0.9/32", "dev", "lo"}) != 0)
        return 11;
    if (dns.rfind("127.", 0) != 0 && run({"ip", "addr", "add", dns + "/32", "dev", "lo"}) != 0)
        return 12;
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, dns.c_str(), &a.sin_addr);
    if (::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 13;
    // Outside the library a look-up does reach it: the set-up is sound.
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.9", &peer.sin_addr);
        char host[256];
        std::thread probe([&] {
            getnameinfo(reinterpret_cast<sockaddr *>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        });
        pollfd p{silent, POLLIN, 0};
        const bool asked = ::poll(&p, 1, 20000) == 1;
        probe.join();   // ends after the resolver's own time-outs
        if (!asked)
            return 14;
        char drop[512];
        while (::recv(silent, drop, sizeof drop, MSG_DONTWAIT) > 0) {
        }
    }
    g_nameAtClose = true;
    if (RVSockInit(1) != 0)
        return 15;
    uint32_t server = 0;
    if (RVSockSrvOpen(0, onAdmissionEvent, &server, nullptr) != 0)
        return 16;
    const int port = RVSockGetPort(server);
    const int sessions = 16;
    for (int i = 0; i < sessions; ++i) {
        Peer peer(port, "10.77.0.9", "10.77.0.9");
        if (!peer.ok())
            return 17;
    }
    if (!waitFor([&] { return closedCount() == size_t(sessions); }, 60000))
        return 18;
    pollfd p{silent, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0)
        return 19;   // a look-up was made on the library's thread
    {
        std::lock_guard<std::mutex> lock(g_admissionMutex);
        for (auto &n : g_names)
            if (n.second != "10.77.0.9")
                return 20;
    }
    RVSockFree();
    return 0;
}

TEST(SockPeerName, CloseEventsMakeNoNameLookUp) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(closeWithSilentNameServer());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step code (see closeWithSilentNameServer)";
}

}  // namespace
