// Writing packed blocks in the layout `lzop -c` uses for standard input, so
// the lzop tool unpacks them. Blocks that do not shrink are stored as they are.
#include "Lzop.h"
#include "LzopLzo.h"

#include "TrkRvx.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace trkrvx::lzop {

namespace {

// Room LZO1X may need beyond the input for one incompressible block.
constexpr size_t kLzoOverrun = kWriteBlockSize / 16 + 64 + 3;

constexpr uint32_t kWriteFlags = kFlagAdler32D | kFlagAdler32C | kFlagStdin | kFlagStdout | kFlagOsUnix;

class Writer {
public:
    explicit Writer(uint8_t *p) : p_(p) {}
    uint8_t *position() const { return p_; }
    void bytes(const void *data, size_t n) {
        std::memcpy(p_, data, n);
        p_ += n;
    }
    void u8(uint8_t v) { *p_++ = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }

private:
    uint8_t *p_;
};

struct MallocFree {
    void operator()(uint8_t *p) const { std::free(p); }
};

int compressBlock(Method method, const uint8_t *in, uint32_t n, uint8_t *out, lzo_uint *outLength,
                  void *work) {
    if (method == kMethodLzo1x999)
        return lzo1x_999_compress_level(in, n, out, outLength, work, nullptr, 0, nullptr, kLevelLzo1x999);
    return lzo1x_1_compress(in, n, out, outLength, work);
}

}  // namespace

int pack(const uint8_t *data, uint32_t length, Method method, uint8_t **block, uint32_t *blockLength) {
    if (length > RVX_LZ_MAX_UNPACKED)
        return RVX_ERR_PARAM;
    if (method != kMethodLzo1x1 && method != kMethodLzo1x999)
        return RVX_ERR_PARAM;
    if (!lzoReady())
        return RVX_ERR_NOMEM;

    // Worst case: every block stored as it is.
    const size_t blocks = (size_t(length) + kWriteBlockSize - 1) / kWriteBlockSize;
    const size_t bound = kMarkSize + sizeof kMagic + kWriteHeaderSize + blocks * kWriteBlockHeaderSize +
                         length + 4;
    std::unique_ptr<uint8_t, MallocFree> out(static_cast<uint8_t *>(std::malloc(bound)));
    std::vector<uint8_t> scratch, work;
    try {
        scratch.resize(kWriteBlockSize + kLzoOverrun);
        work.resize(method == kMethodLzo1x999 ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    } catch (const std::bad_alloc &) {
        return RVX_ERR_NOMEM;
    }
    if (!out)
        return RVX_ERR_NOMEM;

    Writer w(out.get());
    w.bytes(RVX_LZ_MARK, kMarkSize);
    w.bytes(kMagic, sizeof kMagic);
    const uint8_t *headerStart = w.position();
    w.u16(kWriteVersion);
    w.u16(uint16_t(lzo_version()));
    w.u16(kWriteVersionNeeded);
    w.u8(method);
    w.u8(method == kMethodLzo1x999 ? kLevelLzo1x999 : kLevelLzo1x1);
    w.u32(kWriteFlags);
    w.u32(0);  // mode: none, as for standard input
    w.u32(0);  // mtime, low and high: none, so equal input packs to equal blocks
    w.u32(0);
    w.u8(0);   // no file name
    w.u32(lzo_adler32(kAdler32Init, headerStart, size_t(w.position() - headerStart)));

    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(kWriteBlockSize, length - done);
        const uint8_t *in = data + done;
        lzo_uint packed = 0;
        if (compressBlock(method, in, n, scratch.data(), &packed, work.data()) != LZO_E_OK)
            return RVX_ERR_NOMEM;
        const bool stored = packed >= n;
        w.u32(n);
        w.u32(stored ? n : uint32_t(packed));
        w.u32(lzo_adler32(kAdler32Init, in, n));
        if (stored) {
            w.bytes(in, n);
        } else {
            w.u32(lzo_adler32(kAdler32Init, scratch.data(), packed));
            w.bytes(scratch.data(), packed);
        }
        done += n;
    }
    w.u32(0);

    *blockLength = uint32_t(w.position() - out.get());
    *block = out.release();
    return RVX_OK;
}

}  // namespace trkrvx::lzop
