// Damaged, truncated and hostile packed blocks fail with a code, never crash,
// and never make the library allocate beyond the cap.
#include "LzopFormat.h"
#include "TestToolRun.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include "MemFree.h"

using trktest::Bytes;

namespace {

Bytes packed(const std::string &text) {
    void *block = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(LZOPCompress_(text.data(), uint32_t(text.size()), &block, &length), RVX_OK);
    std::unique_ptr<void, MemFree> owned(block);
    const auto *p = static_cast<const uint8_t *>(block);
    return Bytes(p, p + length);
}

// Made by the lzop tool: unpacked-data checksums only, a file name in the header.
Bytes packedByLzop(const std::string &text) {
    trktest::TempDir dir;
    EXPECT_TRUE(trktest::writeFile(dir.file("settings.ini"), text));
    EXPECT_EQ(trktest::runTool({"lzop", "-c", dir.file("settings.ini")}, {}, dir.file("packed.lzo")), 0);
    const Bytes file = trktest::readFile(dir.file("packed.lzo"));
    Bytes block(4 + file.size());
    std::memcpy(block.data(), RVX_LZ_MARK, 4);
    std::copy(file.begin(), file.end(), block.begin() + 4);
    return block;
}

// Both unpacking calls refuse the block; the buffer call reports nothing unpacked.
::testing::AssertionResult refused(const Bytes &block) {
    void *out = nullptr;
    uint32_t outLength = 12345;
    const int r = RVXDataDeCompress(block.data(), uint32_t(block.size()), &out, &outLength);
    std::unique_ptr<void, MemFree> owned(out);
    if (r >= 0 || out || outLength != 0)
        return ::testing::AssertionFailure() << "RVXDataDeCompress accepted it (" << r << ")";
    Bytes buffer(1024 * 1024);
    uint32_t size = uint32_t(buffer.size());
    const int u = LZOPDecompress_(block.data(), buffer.data(), &size, uint32_t(block.size()));
    if (u >= 0 || size != 0)
        return ::testing::AssertionFailure() << "LZOPDecompress_ accepted it (" << u << ")";
    return ::testing::AssertionSuccess();
}

// Adler-32 as lzop uses it (starting value 1), written out here so the test
// does not lean on the library's own checksum code.
uint32_t adler32(const uint8_t *p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void putBe32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

void appendBe32(Bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    putBe32(b, b.size() - 4, v);
}

// A block made by us from nothing: mark, magic, header, end marker. Blocks
// of our own making go before the end marker.
Bytes headerOnly() {
    Bytes b = packed("");
    b.resize(b.size() - 4);
    return b;
}

// A block header claiming `unpacked` bytes from a packed body of `body`, with
// correct checksums of the body so that only the claim is wrong.
void appendClaim(Bytes &b, uint32_t unpacked, const Bytes &body) {
    appendBe32(b, unpacked);
    appendBe32(b, uint32_t(body.size()));
    appendBe32(b, 1);  // checksum of data never unpacked
    appendBe32(b, adler32(body.data(), body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

TEST(LzopDamage, EveryFlippedByteIsCaught) {
    const std::string text = trktest::settingsText(600);
    for (const Bytes &good : {packed(text), packedByLzop(text)}) {
        ASSERT_GT(good.size(), 40u);
        for (size_t at = 0; at < good.size(); ++at) {
            Bytes bad = good;
            bad[at] ^= 0x10;
            ASSERT_TRUE(refused(bad)) << "byte " << at << " of " << good.size();
        }
    }
}

TEST(LzopDamage, EveryTruncationIsCaught) {
    const std::string text = trktest::settingsText(600);
    for (const Bytes &good : {packed(text), packedByLzop(text)}) {
        for (size_t keep = 0; keep < good.size(); ++keep) {
            Bytes bad(good.begin(), good.begin() + long(keep));
            ASSERT_TRUE(refused(bad)) << "kept " << keep << " of " << good.size();
            uint32_t size = 0;
            ASSERT_LT(LZOPDecompress_(bad.data(), nullptr, &size, uint32_t(bad.size())), 0) << keep;
        }
    }
}

struct HostileCase {
    const char *name;
    Bytes block;
    bool sizeQueryRefuses;  // false: the structure is sound, only the data lies
};

std::vector<HostileCase> hostileCases() {
    const Bytes tiny = {0x11, 0x00, 0x00};  // too short to unpack to the claimed size
    std::vector<HostileCase> cases;
    {
        Bytes b = headerOnly();
        appendClaim(b, trkrvx::lzop::kMaxBlockSize + 1, tiny);
        appendBe32(b, 0);
        cases.push_back({"BlockOverLzopMaximum", b, true});
    }
    {
        Bytes b = headerOnly();
        appendClaim(b, 0xffffffffu, tiny);
        appendBe32(b, 0);
        cases.push_back({"SplitMarker", b, true});
    }
    {
        Bytes b = headerOnly();  // 40 MiB + 40 MiB: each block allowed, the sum over the cap
        appendClaim(b, 40u << 20, tiny);
        appendClaim(b, 40u << 20, tiny);
        appendBe32(b, 0);
        cases.push_back({"SumOverCap", b, true});
    }
    {
        Bytes b = headerOnly();
        appendClaim(b, 10, Bytes(11, 'x'));  // packed longer than unpacked
        appendBe32(b, 0);
        cases.push_back({"PackedLongerThanUnpacked", b, true});
    }
    {
        Bytes b = headerOnly();
        appendClaim(b, 1u << 20, tiny);
        appendBe32(b, 0);
        cases.push_back({"ClaimLargerThanData", b, false});
    }
    {
        Bytes b = packed("abc");
        b.push_back(0);
        cases.push_back({"TrailingByte", b, true});
    }
    {
        Bytes b = packed("abc");
        b[3] = '1';
        cases.push_back({"WrongMark", b, true});
    }
    {
        Bytes b = packed("abc");
        b.erase(b.begin(), b.begin() + 4);
        cases.push_back({"NoMark", b, true});
    }
    {
        Bytes b = packed("abc");
        // Method byte: not LZO1X; the header checksum is made to match, so only the method is wrong.
        const size_t headerStart = 4 + sizeof trkrvx::lzop::kMagic;
        const size_t headerLength = trkrvx::lzop::kWriteHeaderSize - 4;
        b[headerStart + 6] = 0x40;
        putBe32(b, headerStart + headerLength, adler32(b.data() + headerStart, headerLength));
        cases.push_back({"UnknownMethod", b, true});
    }
    return cases;
}

class LzopHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LzopHostile, IsRefused) {
    const HostileCase &c = GetParam();
    EXPECT_TRUE(refused(c.block));
    uint32_t size = 77;
    const int r = LZOPDecompress_(c.block.data(), nullptr, &size, uint32_t(c.block.size()));
    if (c.sizeQueryRefuses) {
        EXPECT_LT(r, 0);
        EXPECT_EQ(size, 0u);
    } else {
        EXPECT_EQ(r, RVX_OK);
        EXPECT_LE(size, RVX_LZ_MAX_UNPACKED);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LzopHostile, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

TEST(LzopArguments, AreChecked) {
    const Bytes good = packed("settings");
    uint32_t size = 0;
    EXPECT_EQ(LZOPDecompress_(nullptr, nullptr, &size, 10), RVX_ERR_PARAM);
    EXPECT_EQ(LZOPDecompress_(good.data(), nullptr, nullptr, uint32_t(good.size())), RVX_ERR_PARAM);

    // A destination smaller than the unpacked size is refused before any byte is written.
    Bytes small(4, 0xee);
    size = uint32_t(small.size());
    EXPECT_LT(LZOPDecompress_(good.data(), small.data(), &size, uint32_t(good.size())), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(small, Bytes(4, 0xee));

    void *block = nullptr;
    uint32_t blockLength = 0;
    EXPECT_EQ(LZOPCompress_(nullptr, 5, &block, &blockLength), RVX_ERR_PARAM);
    EXPECT_EQ(LZOPCompress_("x", RVX_LZ_MAX_UNPACKED + 1, &block, &blockLength), RVX_ERR_PARAM);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(RVXDataDeCompress(nullptr, 10, &block, &blockLength), RVX_ERR_PARAM);

    EXPECT_EQ(RVXDataIsCompress(good.data(), uint32_t(good.size())), 1);
    EXPECT_EQ(RVXDataIsCompress(good.data(), 3), 0);
    EXPECT_EQ(RVXDataIsCompress("[Common]", 8), 0);
    EXPECT_EQ(RVXDataIsCompress(nullptr, 8), 0);
}

}  // namespace
