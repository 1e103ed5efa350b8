// Packing and unpacking from several threads at once, as the configuration
// commands do; each thread's blocks must come back to its own text.
#include "TestToolRun.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(LzopConcurrent, ThreadsPackAndUnpackTheirOwnTexts) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string text = trktest::settingsText(20000 + size_t(t) * 1000);
            for (int round = 0; round < kRounds; ++round) {
                void *block = nullptr, *out = nullptr;
                uint32_t blockLength = 0, outLength = 0;
                if (LZOPCompress_(text.data(), uint32_t(text.size()), &block, &blockLength) != RVX_OK ||
                    RVXDataDeCompress(block, blockLength, &out, &outLength) != RVX_OK ||
                    outLength != text.size() || std::memcmp(out, text.data(), outLength) != 0)
                    ++failures;
                RVMemFree(block);
                RVMemFree(out);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
