// Packed blocks against the real lzop tool, both ways: what we pack, lzop
// unpacks; what `lzop -c` writes behind the mark, we unpack.
#include "Lzop.h"
#include "TestToolRun.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include "MemFree.h"

using trktest::Bytes;
using trktest::readFile;
using trktest::runTool;
using trktest::writeFile;

namespace {

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b)
        x = uint8_t(gen());
    return b;
}

Bytes asBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The contents are made when a test runs, not when the cases are listed:
// every test runs in a process of its own, and a megabyte made for each of
// them costs seconds under a sanitizer.
struct Content {
    const char *name;
    Bytes (*make)();
};

std::vector<Content> contents() {
    return {
        {"Empty", [] { return Bytes(); }},
        {"OneByte", [] { return Bytes{'x'}; }},
        {"SmallSettings", [] { return asBytes(trktest::settingsText(3000)); }},
        {"ExactlyOneBlock", [] { return asBytes(trktest::settingsText(256 * 1024)); }},
        {"SeveralBlocks", [] { return asBytes(trktest::settingsText(700 * 1024)); }},
        {"Incompressible", [] { return randomBytes(300 * 1024, 7); }},  // blocks stored as they are
    };
}

Bytes withMark(const Bytes &lzopFile) {
    Bytes block(4 + lzopFile.size());
    std::memcpy(block.data(), RVX_LZ_MARK, 4);
    std::copy(lzopFile.begin(), lzopFile.end(), block.begin() + 4);
    return block;
}

// The library's way of unpacking, as the repository does it: ask the size, then unpack.
::testing::AssertionResult unpacksTo(const Bytes &block, const Bytes &expected) {
    uint32_t size = 0;
    if (LZOPDecompress_(block.data(), nullptr, &size, uint32_t(block.size())) != RVX_OK)
        return ::testing::AssertionFailure() << "size query refused";
    if (size != expected.size())
        return ::testing::AssertionFailure() << "size " << size << ", expected " << expected.size();
    Bytes out(size + 1, 0);
    uint32_t capacity = uint32_t(out.size());
    if (LZOPDecompress_(block.data(), out.data(), &capacity, uint32_t(block.size())) != RVX_OK)
        return ::testing::AssertionFailure() << "unpack refused";
    out.resize(capacity);
    if (out != expected)
        return ::testing::AssertionFailure() << "unpacked bytes differ";
    void *copy = nullptr;
    uint32_t copyLength = 0;
    if (RVXDataDeCompress(block.data(), uint32_t(block.size()), &copy, &copyLength) != RVX_OK)
        return ::testing::AssertionFailure() << "RVXDataDeCompress refused";
    std::unique_ptr<void, MemFree> owned(copy);
    if (copyLength != expected.size() || (copyLength && std::memcmp(copy, expected.data(), copyLength) != 0))
        return ::testing::AssertionFailure() << "RVXDataDeCompress differs";
    return ::testing::AssertionSuccess();
}

class LzopTool : public ::testing::TestWithParam<Content> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    trktest::TempDir dir_;
};

TEST_P(LzopTool, OurBlockUnpacksWithLzop) {
    const Bytes data = GetParam().make();
    for (trkrvx::lzop::Method method : {trkrvx::lzop::kMethodLzo1x1, trkrvx::lzop::kMethodLzo1x999}) {
        SCOPED_TRACE(int(method));
        uint8_t *raw = nullptr;
        uint32_t rawLength = 0;
        ASSERT_EQ(trkrvx::lzop::pack(data.data(), uint32_t(data.size()), method, &raw, &rawLength), RVX_OK);
        std::unique_ptr<void, MemFree> owned(raw);
        ASSERT_EQ(RVXDataIsCompress(raw, rawLength), 1);
        // The lzop tool sees the file behind the mark.
        ASSERT_TRUE(writeFile(dir_.file("ours.lzo"), raw + 4, rawLength - 4));
        EXPECT_EQ(runTool({"lzop", "-t", dir_.file("ours.lzo")}), 0);
        ASSERT_EQ(runTool({"lzop", "-dc", dir_.file("ours.lzo")}, {}, dir_.file("out")), 0);
        EXPECT_TRUE(readFile(dir_.file("out")) == data);
        EXPECT_TRUE(unpacksTo(Bytes(raw, raw + rawLength), data));
    }
}

TEST_P(LzopTool, CApiBlockUnpacksWithLzop) {
    const Bytes data = GetParam().make();
    void *block = nullptr;
    uint32_t blockLength = 0;
    ASSERT_EQ(LZOPCompress_(data.data(), uint32_t(data.size()), &block, &blockLength), RVX_OK);
    std::unique_ptr<void, MemFree> owned(block);
    const auto *p = static_cast<const uint8_t *>(block);
    ASSERT_EQ(std::memcmp(p, "#LZ2", 4), 0);
    ASSERT_TRUE(writeFile(dir_.file("ours.lzo"), p + 4, blockLength - 4));
    // Standard input, as `tail -c +5 block | lzop -dc` would feed it.
    ASSERT_EQ(runTool({"lzop", "-dc"}, dir_.file("ours.lzo"), dir_.file("out")), 0);
    EXPECT_TRUE(readFile(dir_.file("out")) == data);
}

// `printf '#LZ2' > f; lzop <options> -c FILE >> f`, for each way lzop packs.
TEST_P(LzopTool, LzopBlockUnpacksWithLibrary) {
    const Bytes data = GetParam().make();
    ASSERT_TRUE(writeFile(dir_.file("settings.ini"), data));
    const std::vector<std::vector<std::string>> commands = {
        {"lzop", "-c", dir_.file("settings.ini")},
        {"lzop", "-1", "-c", dir_.file("settings.ini")},
        {"lzop", "-9", "-c", dir_.file("settings.ini")},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[1]);
        ASSERT_EQ(runTool(command, {}, dir_.file("packed.lzo")), 0);
        EXPECT_TRUE(unpacksTo(withMark(readFile(dir_.file("packed.lzo"))), data));
    }
    // From standard input: no name, other flags.
    ASSERT_EQ(runTool({"lzop", "-c"}, dir_.file("settings.ini"), dir_.file("packed.lzo")), 0);
    EXPECT_TRUE(unpacksTo(withMark(readFile(dir_.file("packed.lzo"))), data));
}

INSTANTIATE_TEST_SUITE_P(Contents, LzopTool, ::testing::ValuesIn(contents()),
                         [](const ::testing::TestParamInfo<Content> &info) { return info.param.name; });

// Equal input packs to equal blocks (no time or name is written), which keeps
// configuration digests stable.
TEST(LzopPack, IsDeterministic) {
    const std::string text = trktest::settingsText(10000);
    void *a = nullptr, *b = nullptr;
    uint32_t aLength = 0, bLength = 0;
    ASSERT_EQ(LZOPCompress_(text.data(), uint32_t(text.size()), &a, &aLength), RVX_OK);
    ASSERT_EQ(LZOPCompress_(text.data(), uint32_t(text.size()), &b, &bLength), RVX_OK);
    std::unique_ptr<void, MemFree> ownedA(a), ownedB(b);
    ASSERT_EQ(aLength, bLength);
    EXPECT_EQ(std::memcmp(a, b, aLength), 0);
    EXPECT_LT(aLength, text.size() / 2);
}

}  // namespace
