// The Monitor server over loopback: the two-step login, and the round trip of
// a simple request, beside a plain TCP echo of a frame of the same size.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "OneCpu.h"
#include "RatioReporter.h"
#include "TrkRvx.h"
#include "core/LogDebug.h"
#include "monitor/ServiceServer.h"

namespace {

// Frame header plus a _PACKET "GET_STATUS" body, about what a request costs on the wire.
constexpr size_t kEchoSize = 64;

struct Fixture {
    QTemporaryDir dir;
    ServiceServer server;
    int port = 0;
    Fixture()
    {
        CLogDebug::_setPath(dir.path());
        if (RVSockIsActive() == RVX_ERR_INACTIVE)
            RVSockInit(150);   // as the service does
        RVXInit();
        if (server.Open(0, "127.0.0.1"))
            port = server.PortNo();
    }
};

Fixture &fixture()
{
    static Fixture *f = new Fixture;
    return *f;
}

RVXCli *LoggedIn()
{
    RVXCli *cli = nullptr;
    if (RVXCliCreate(&cli) != 0)
        return nullptr;
    if (RVXCliOpen(cli, "127.0.0.1", fixture().port, "login", "", 0, 10000) != 0) {
        RVXCliFree(cli);
        return nullptr;
    }
    return cli;
}

void BM_MonitorLogin(benchmark::State &state)
{
    for (auto _ : state) {
        RVXCli *cli = LoggedIn();
        if (!cli) {
            state.SkipWithError("login failed");
            return;
        }
        state.PauseTiming();
        RVXCliFree(cli);
        fixture().server.DelSesClosed();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MonitorLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonitorRoundTrip(benchmark::State &state)
{
    RVXCli *cli = LoggedIn();
    if (!cli) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        RVRRec *rec = nullptr;
        RVXCliRequest(cli, "_PACKET", &rec, 0);
        RVRSetAsText(0, rec, 10, "GET_STATUS");
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli, rec, &reply, 5000) != 0) {
            state.SkipWithError("request failed");
            break;
        }
        RVXCliPrmFree(reply);
    }
    RVXCliFree(cli);
}
BENCHMARK(BM_MonitorRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A plain TCP echo of the same size over loopback: the floor of any round trip.
void BM_TcpEcho(benchmark::State &state)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    std::thread echo([listener] {
        const int s = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[kEchoSize];
        for (;;) {
            size_t got = 0;
            while (got < kEchoSize) {
                const ssize_t n = ::recv(s, buf + got, kEchoSize - got, 0);
                if (n <= 0) {
                    ::close(s);
                    return;
                }
                got += size_t(n);
            }
            if (::send(s, buf, kEchoSize, MSG_NOSIGNAL) != ssize_t(kEchoSize)) {
                ::close(s);
                return;
            }
        }
    });
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    char buf[kEchoSize];
    std::memset(buf, 'x', sizeof buf);
    for (auto _ : state) {
        ::send(c, buf, kEchoSize, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < kEchoSize) {
            const ssize_t n = ::recv(c, buf + got, kEchoSize - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
    }
    ::close(c);
    echo.join();
    ::close(listener);
}
BENCHMARK(BM_TcpEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A blocking echo of kEchoSize-byte messages on a thread of its own.
class Echo {
public:
    Echo()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        m_client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        m_server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int one = 1;
        ::setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(m_server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_thread = std::thread([this] {
            char buf[kEchoSize];
            while (All(m_server, buf, false) && All(m_server, buf, true)) {
            }
        });
    }
    ~Echo()
    {
        ::shutdown(m_client, SHUT_RDWR);
        m_thread.join();
        ::close(m_client);
        ::close(m_server);
    }
    bool RoundTrip(char *buf) { return All(m_client, buf, true) && All(m_client, buf, false); }

private:
    static bool All(int fd, char *buf, bool out)
    {
        size_t done = 0;
        while (done < kEchoSize) {
            const ssize_t n = out ? ::send(fd, buf + done, kEchoSize - done, MSG_NOSIGNAL)
                                  : ::recv(fd, buf + done, kEchoSize - done, 0);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    int m_client = -1, m_server = -1;
    std::thread m_thread;
};

// One Monitor request and one TCP echo in every iteration, each timed, in
// turns first: both meet the same load of the machine.
void RunPairs(benchmark::State &state)
{
    RVXCli *cli = LoggedIn();
    if (!cli) {
        state.SkipWithError("login failed");
        return;
    }
    Echo echo;
    char buf[kEchoSize];
    std::memset(buf, 'x', sizeof buf);
    trkbench::Pair pair;
    auto ours = [&]() {
        RVRRec *rec = nullptr;
        RVXCliRequest(cli, "_PACKET", &rec, 0);
        RVRSetAsText(0, rec, 10, "GET_STATUS");
        RVRRec *reply = nullptr;
        if (RVXCliCall(cli, rec, &reply, 5000) != 0)
            return false;
        RVXCliPrmFree(reply);
        return true;
    };
    auto peer = [&]() { return echo.RoundTrip(buf); };
    for (auto _ : state) {
        if (!pair.TimeInTurns(ours, peer)) {
            state.SkipWithError("request or echo failed");
            break;
        }
    }
    pair.Report(state);
    RVXCliFree(cli);
}

void BM_MonitorRoundTripVsEcho(benchmark::State &state)
{
    RunPairs(state);
}
BENCHMARK(BM_MonitorRoundTripVsEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with every thread on one CPU (see OneCpu.h).
void BM_MonitorRoundTripVsEchoOneCpu(benchmark::State &state)
{
    trkbench::OneCpu one;
    if (!one.ok()) {
        state.SkipWithError("threads could not be held on one CPU");
        return;
    }
    RunPairs(state);
}
BENCHMARK(BM_MonitorRoundTripVsEchoOneCpu)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    return trkbench::RunWithRatios(argc, argv,
                                   {{"Monitor request round trip / TCP echo", "BM_MonitorRoundTripVsEcho/real_time",
                                     "", 2.0},
                                    {"Monitor request round trip / TCP echo, one CPU",
                                     "BM_MonitorRoundTripVsEchoOneCpu/real_time", "", 2.0},
                                    {"  the same, measured one after the other", "BM_MonitorRoundTrip/real_time",
                                     "BM_TcpEcho/real_time", 2.0}});
}
