// The messaging library: record pack and unpack, and a request-reply round
// trip over loopback beside a plain TCP echo of the same number of bytes.
//
//   build-lib/bench/trkrvx/bench_trkrvx
// Read BM_RequestReply/N against BM_TcpEcho/N: the ratio is the cost of the
// library (framing, records, strands, reply matching) over the bare socket.
#include "CoreTypes.h"
#include "Frame.h"
#include "OneCpu.h"
#include "RatioReporter.h"
#include "TestLoginResponder.h"
#include "TrkRvx.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Type definition handed to RVRTypSet for the fixture record; RecordFixture then writes fields 0
// to 6 in turn, and only field 1 has a length that follows the benchmark argument.
const char kAllCodes[] = "ALL|7\r\nI|I4\r\nB|CB\r\nM|CM\r\nL|L1\r\nF|F8\r\nY|B1\r\nC|CH32";

// Owns one type and one record made from it; the destructor frees the record before the type it
// was built from.
struct RecordFixture {
    RVRType type;
    RVRRec *rec;
    // textSize sets only the length of field 1, so Arg(16), Arg(1024) and Arg(65536) grow the
    // record through that one text while the other six fields stay fixed.
    explicit RecordFixture(size_t textSize) {
        RVRTypInit(&type);
        RVRTypSet(&type, 7, kAllCodes);
        rec = RVRRecNew(&type);
        const std::string text(textSize, 't');
        RVRSetAsInt32(0, rec, 123456);
        RVRSetAsText(1, rec, uint32_t(text.size()), text.data());
        RVRSetAsText(2, rec, 11, "memo text 1");
        RVRSetAsBool(3, rec, 1);
        RVRSetAsDouble(4, rec, 45678.25);
        RVRSetAsByte(5, rec, 7);
        RVRSetAsText(6, rec, 8, "ARCHIVE1");
    }
    ~RecordFixture() {
        RVRRecFree(rec);
        RVRTypFree(&type);
    }
};

void BM_RecordPack(benchmark::State &state) {
    RecordFixture f(size_t(state.range(0)));
    uint32_t length = 0;
    for (auto _ : state) {
        RVRSetAsInt32(0, f.rec, int32_t(state.iterations()));   // a change forces a fresh pack
        RVRRecPack(f.rec, 1, 1);
        benchmark::DoNotOptimize(RVRRecPacked(f.rec, &length));
    }
    // length is the packed size written by the last RVRRecPacked call, so bytes processed is
    // iterations times that size.
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(BM_RecordPack)->Arg(16)->Arg(1024)->Arg(65536);

void BM_RecordUnpack(benchmark::State &state) {
    RecordFixture f(size_t(state.range(0)));
    // Packs once before the loop and copies the body, so the loop times only RVRRecInit reading it
    // into the separate record `in`.
    RVRRecPack(f.rec, 1, 1);
    uint32_t length = 0;
    const auto *packed = static_cast<const char *>(RVRRecPacked(f.rec, &length));
    const std::string body(packed, length);
    RVRRec *in = RVRRecNew(&f.type);
    for (auto _ : state)
        if (RVRRecInit(in, body.data(), uint32_t(body.size())) != RVX_OK) {
            state.SkipWithError("unpack refused the body");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    RVRRecFree(in);
}
BENCHMARK(BM_RecordUnpack)->Arg(16)->Arg(1024)->Arg(65536);

// One logged-in client and the responder, shared by the round-trip runs.
struct Loopback {
    std::shared_ptr<LoginResponder> responder;
    RVXCli *cli = nullptr;
    bool ok = false;
    Loopback() {
        // As many library threads as the service asks for (the layer caps it).
        const char *threads = std::getenv("TRK_BENCH_THREADS");
        // If the library does not start, ok stays false and every round-trip benchmark skips
        // itself.
        if (RVSockInit(threads ? std::atoi(threads) : 150) != RVX_OK)
            return;
        LoginResponder::Options o;
        o.sendConnectSet = false;
        responder = LoginResponder::create(o);
        if (!responder || !responder->listen() || RVXCliCreate(&cli) != RVX_OK)
            return;
        // ok becomes true only after the session opens; BM_RequestReply, BM_TcpEcho and RunPairs
        // all check it before touching cli.
        ok = RVXCliOpen(cli, "127.0.0.1", responder->port(), "bench", o.password.c_str(), 0, 0) == RVX_OK;
    }
    // Tears down in the reverse order of setup: the client first, then the library.
    ~Loopback() {
        RVXCliFree(cli);
        RVSockFree();
    }
};
// A global so the macro-registered benchmarks reach the one shared session; main creates it before
// any benchmark runs and deletes it afterwards.
Loopback *g_loop = nullptr;

// Bytes of one request frame with `n` data bytes ("ECHO" as the name).
size_t requestFrameSize(size_t n) {
    // Builds a throwaway record with the same two fields the round trip fills, packs it and adds
    // the header size; for n = 64 that is the header plus the packed "ECHO" and 64 'd' bytes.
    const RVRType *type = RVXCliGetType(g_loop->cli, trkrvx::kTypePacket);
    RVRRec *rec = RVRRecNew(type);
    const std::string data(n, 'd');
    RVRSetAsText(0, rec, 4, "ECHO");
    RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
    RVRRecPack(rec, 1, 1);
    uint32_t length = 0;
    RVRRecPacked(rec, &length);
    RVRRecFree(rec);
    return trkrvx::kFrameHeaderSize + length;
}

void BM_RequestReply(benchmark::State &state) {
    if (!g_loop || !g_loop->ok) {
        state.SkipWithError("loopback session not open");
        return;
    }
    // The payload is built once, so each iteration times only building the request, the call and
    // freeing the reply.
    const std::string data(size_t(state.range(0)), 'd');
    for (auto _ : state) {
        RVRRec *rec = nullptr;
        RVXCliRequest(g_loop->cli, "_PACKET", &rec, 0);
        RVRSetAsText(0, rec, 4, "ECHO");
        RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(g_loop->cli, rec, &reply, 10000) != RVX_OK) {
            state.SkipWithError("call failed");
            return;
        }
        RVXCliPrmFree(reply);
    }
    // Computed after the loop so its record building stays out of the timing.
    state.counters["frame_bytes"] = double(requestFrameSize(data.size()));
}
// Real time, because the round trip waits on other threads whose work the calling thread's CPU
// time would miss.
BENCHMARK(BM_RequestReply)->Arg(64)->Arg(4096)->UseRealTime();

// A blocking echo of fixed-size messages on a thread of its own.
class TcpEcho {
public:
    // The port is left zero so the kernel picks one; getsockname writes it back into a for
    // connect.
    explicit TcpEcho(size_t size) : size_(size) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // accept can follow connect on this one thread because the backlog of 1 holds the pending
        // connection.
        server_ = ::accept(listen_, nullptr, nullptr);
        // Without TCP_NODELAY small messages could be held back by Nagle's algorithm, adding delay
        // the library side may not pay.
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Echoes size_ bytes at a time until exchange fails, which happens once the destructor
        // shuts down client_.
        thread_ = std::thread([this] {
            std::string buf(size_, '\0');
            while (exchange(server_, &buf[0], false)) {
            }
        });
    }
    // Shutting down the client end makes the echo thread's recv return 0, so join returns; the
    // sockets are closed only after that.
    ~TcpEcho() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
        ::close(server_);
        ::close(listen_);
    }
    // buf must hold at least size_ bytes: exchange sends and receives exactly that many.
    bool roundTrip(std::string &buf) { return exchange(client_, &buf[0], true); }

private:
    // Client: send then receive; server: receive then send back.
    bool exchange(int fd, char *buf, bool sendFirst) {
        // Loops over partial sends and receives; a return of 0 or less ends the exchange with
        // false.
        auto all = [&](bool out) {
            size_t done = 0;
            while (done < size_) {
                // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
                // SIGPIPE.
                const ssize_t n = out ? ::send(fd, buf + done, size_ - done, MSG_NOSIGNAL)
                                      : ::recv(fd, buf + done, size_ - done, 0);
                if (n <= 0)
                    return false;
                done += size_t(n);
            }
            return true;
        };
        return sendFirst ? all(true) && all(false) : all(false) && all(true);
    }
    const size_t size_;
    int listen_ = -1, client_ = -1, server_ = -1;
    std::thread thread_;
};

void BM_TcpEcho(benchmark::State &state) {
    if (!g_loop || !g_loop->ok) {
        state.SkipWithError("loopback session not open");
        return;
    }
    // The same number of bytes as the request frame of BM_RequestReply.
    const size_t size = requestFrameSize(size_t(state.range(0)));
    // Connection setup happens once per run, outside the timed loop.
    TcpEcho echo(size);
    std::string buf(size, 'e');
    for (auto _ : state)
        if (!echo.roundTrip(buf)) {
            state.SkipWithError("echo failed");
            return;
        }
    state.counters["frame_bytes"] = double(size);
}
BENCHMARK(BM_TcpEcho)->Arg(64)->Arg(4096)->UseRealTime();

// One library round trip and one TCP echo of the same frame size in every
// iteration, each timed, in turns first: both meet the same load of the machine.
void RunPairs(benchmark::State &state) {
    if (!g_loop || !g_loop->ok) {
        state.SkipWithError("loopback session not open");
        return;
    }
    const std::string data(size_t(state.range(0)), 'd');
    const size_t size = requestFrameSize(data.size());
    TcpEcho echo(size);
    std::string buf(size, 'e');
    // Report stores trimmed means as the ours_s and peer_s counters, which RatioReporter uses for
    // figures with an empty peer.
    trkbench::Pair pair;
    // The same request as BM_RequestReply, but a failure returns false so TimeInTurns can stop the
    // run.
    auto ours = [&]() {
        RVRRec *rec = nullptr;
        RVXCliRequest(g_loop->cli, "_PACKET", &rec, 0);
        RVRSetAsText(0, rec, 4, "ECHO");
        RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
        RVRRec *reply = nullptr;
        if (RVXCliCall(g_loop->cli, rec, &reply, 10000) != RVX_OK)
            return false;
        RVXCliPrmFree(reply);
        return true;
    };
    auto peer = [&]() { return echo.roundTrip(buf); };
    for (auto _ : state) {
        // TimeInTurns runs each side once untimed and once timed, so an iteration holds four round
        // trips; the figures come from the counters, not the iteration time.
        if (!pair.TimeInTurns(ours, peer)) {
            state.SkipWithError("call or echo failed");
            return;
        }
    }
    pair.Report(state);
}

// A separate wrapper so each registration gets its own benchmark name.
void BM_RequestReplyVsEcho(benchmark::State &state) { RunPairs(state); }
BENCHMARK(BM_RequestReplyVsEcho)->Arg(64)->Arg(4096)->UseRealTime();

// The same with every thread on one CPU (see OneCpu.h): the figure without
// this machine's cross-CPU wakes.
void BM_RequestReplyVsEchoOneCpu(benchmark::State &state) {
    // Pins threads that exist now, including the library's; the echo thread started later in
    // RunPairs inherits this thread's affinity. The old affinity returns when `one` goes out of
    // scope.
    trkbench::OneCpu one;
    if (!one.ok()) {
        state.SkipWithError("threads could not be held on one CPU");
        return;
    }
    RunPairs(state);
}
BENCHMARK(BM_RequestReplyVsEchoOneCpu)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // Created before the runs; a failed session is only reported here, and the benchmarks that
    // need it skip themselves.
    g_loop = new Loopback();
    if (!g_loop->ok)
        std::fprintf(stderr, "bench_trkrvx: the loopback session did not open\n");
    // The first three figures read paired counters (empty peer); the last divides two benchmarks
    // timed one after the other. Each target is 2.0.
    const int status = trkbench::RunWithRatios(
        argc, argv,
        {{"library request-reply 64 B / TCP echo", "BM_RequestReplyVsEcho/64/real_time", "", 2.0},
         {"library request-reply 4 KiB / TCP echo", "BM_RequestReplyVsEcho/4096/real_time", "", 2.0},
         {"library request-reply 64 B / TCP echo, one CPU", "BM_RequestReplyVsEchoOneCpu/64/real_time", "", 2.0},
         {"  the same, measured one after the other", "BM_RequestReply/64/real_time", "BM_TcpEcho/64/real_time",
          2.0}});
    delete g_loop;
    return status;
}
