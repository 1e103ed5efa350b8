// trk-monitor-load: load on a Monitor port of this computer, for measuring
// the service's memory under hostile clients. Only 127.0.0.1 is targeted;
// counts and times are bounded.
//
//   trk-monitor-load churn CYCLES MAX_SECONDS [PORT]
//   trk-monitor-load hold COUNT ANNOUNCED SENT HOLD_SECONDS [PORT]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/ConnectionLoad.h"

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "churn" && argc >= 4) {
        const size_t cycles = std::strtoul(argv[2], nullptr, 10);
        const int seconds = std::atoi(argv[3]);
        const int port = argc > 4 ? std::atoi(argv[4]) : 9991;
        if (cycles > 1000000 || seconds < 1 || seconds > 3600)
            return 2;
        const size_t done = trktest::churnConnections(port, cycles, seconds, 16);
        std::printf("churn: %zu of %zu connect/close cycles\n", done, cycles);
        return done == cycles ? 0 : 1;
    }
    if (mode == "hold" && argc >= 6) {
        const size_t count = std::strtoul(argv[2], nullptr, 10);
        const unsigned long announced = std::strtoul(argv[3], nullptr, 10);
        const size_t sent = std::strtoul(argv[4], nullptr, 10);
        const int seconds = std::atoi(argv[5]);
        const int port = argc > 6 ? std::atoi(argv[6]) : 9991;
        if (count > 5000 || announced > 0xffffffffUL || sent > 64u * 1024u * 1024u || seconds < 0 || seconds > 600)
            return 2;
        // Spread over enough addresses that the per-address cap is not what limits.
        std::vector<int> fds = trktest::holdIncompleteFrames(port, count, count / 16 + 1, uint32_t(announced), sent);
        std::printf("hold: %zu connections open\n", fds.size());
        std::fflush(stdout);
        sleep(static_cast<unsigned>(seconds));
        const size_t closed = trktest::countClosedByServer(fds, 0);
        std::printf("hold: %zu closed by the server\n", closed);
        trktest::closeAll(fds);
        return 0;
    }
    std::fprintf(stderr, "usage: trk-monitor-load churn CYCLES MAX_SECONDS [PORT]\n"
                         "       trk-monitor-load hold COUNT ANNOUNCED SENT HOLD_SECONDS [PORT]\n");
    return 2;
}
