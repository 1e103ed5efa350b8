// Packing and unpacking a settings-sized text, beside a plain copy of the
// same bytes: the ratio says what the packed configuration files cost.
#include "TrkRvx.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 64 * 1024;

// Sections and keys as a configuration holds them, varied like real ones.
const std::string &settingsText() {
    static const std::string text = [] {
        std::string t;
        for (unsigned n = 0; t.size() < kTextSize; ++n) {
            t += "[Server_" + std::to_string(n) + "]\r\n";
            t += "GUID=6f1c" + std::to_string(n * 7919u % 100000u) + "-2b7e-4d0a-9c55-0a1b2c3d4e5f\r\n";
            t += "Name=Сервер опроса " + std::to_string(n) + "\r\n";
            t += "Path=/opt/novra/bin/srv" + std::to_string(n % 13) + "\r\n";
            t += "Autostart=" + std::to_string(n % 2) + "\r\nTimeout=" + std::to_string(1000 + n % 97) + "\r\n";
        }
        t.resize(kTextSize);
        return t;
    }();
    return text;
}

std::vector<uint8_t> packedText() {
    const std::string &text = settingsText();
    void *block = nullptr;
    uint32_t length = 0;
    if (LZOPCompress_(text.data(), uint32_t(text.size()), &block, &length) != RVX_OK)
        return {};
    std::vector<uint8_t> out(static_cast<uint8_t *>(block), static_cast<uint8_t *>(block) + length);
    RVMemFree(block);
    return out;
}

void BM_Memcpy64K(benchmark::State &state) {
    const std::string &text = settingsText();
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Memcpy64K);

void BM_LzopPack64K(benchmark::State &state) {
    const std::string &text = settingsText();
    uint32_t packedLength = 0;
    for (auto _ : state) {
        void *block = nullptr;
        if (LZOPCompress_(text.data(), uint32_t(text.size()), &block, &packedLength) != RVX_OK) {
            state.SkipWithError("pack failed");
            break;
        }
        benchmark::DoNotOptimize(block);
        RVMemFree(block);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["ratio"] = double(packedLength) / double(text.size());
}
BENCHMARK(BM_LzopPack64K);

// The way the repository unpacks: ask the size, then unpack into a buffer of it.
void BM_LzopUnpack64K(benchmark::State &state) {
    const std::vector<uint8_t> block = packedText();
    std::vector<uint8_t> out(kTextSize);
    for (auto _ : state) {
        uint32_t size = 0;
        if (LZOPDecompress_(block.data(), nullptr, &size, uint32_t(block.size())) != RVX_OK ||
            LZOPDecompress_(block.data(), out.data(), &size, uint32_t(block.size())) != RVX_OK) {
            state.SkipWithError("unpack failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTextSize));
}
BENCHMARK(BM_LzopUnpack64K);

// The size query alone walks the block headers without unpacking.
void BM_LzopSizeQuery64K(benchmark::State &state) {
    const std::vector<uint8_t> block = packedText();
    for (auto _ : state) {
        uint32_t size = 0;
        benchmark::DoNotOptimize(LZOPDecompress_(block.data(), nullptr, &size, uint32_t(block.size())));
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_LzopSizeQuery64K);

}  // namespace

BENCHMARK_MAIN();
