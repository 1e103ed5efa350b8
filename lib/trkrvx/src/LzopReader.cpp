// Reading packed blocks. Every length is checked against the bytes actually
// present and against the caps before it is used, so a damaged or hostile
// block fails with a code instead of reading or allocating past a limit.
#include "Lzop.h"
#include "LzopLzo.h"

#include "TrkRvx.h"

#include <lzo/lzo1x.h>

#include <cstring>

namespace trkrvx::lzop {

namespace {

// Big-endian reads over a bounded byte range; every read fails once the range is spent.
class Cursor {
public:
    Cursor(const uint8_t *data, size_t length) : p_(data), left_(length) {}

    const uint8_t *position() const { return p_; }
    size_t left() const { return left_; }

    bool bytes(size_t n, const uint8_t **out) {
        if (n > left_)
            return false;
        *out = p_;
        p_ += n;
        left_ -= n;
        return true;
    }
    bool u8(uint8_t *v) {
        const uint8_t *b;
        if (!bytes(1, &b))
            return false;
        *v = b[0];
        return true;
    }
    bool u16(uint16_t *v) {
        const uint8_t *b;
        if (!bytes(2, &b))
            return false;
        *v = uint16_t((b[0] << 8) | b[1]);
        return true;
    }
    bool u32(uint32_t *v) {
        const uint8_t *b;
        if (!bytes(4, &b))
            return false;
        *v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
        return true;
    }

private:
    const uint8_t *p_;
    size_t left_;
};

struct Header {
    uint32_t flags = 0;
};

uint32_t headerChecksum(uint32_t flags, const uint8_t *from, size_t n) {
    return (flags & kFlagHeaderCrc32) ? lzo_crc32(kCrc32Init, from, n) : lzo_adler32(kAdler32Init, from, n);
}

// Mark, magic and file header, up to the first block.
bool readHeader(Cursor &in, Header *header) {
    const uint8_t *mark;
    const uint8_t *magic;
    if (!in.bytes(kMarkSize, &mark) || std::memcmp(mark, RVX_LZ_MARK, kMarkSize) != 0)
        return false;
    if (!in.bytes(sizeof kMagic, &magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        return false;

    const uint8_t *start = in.position();
    uint16_t version = 0, libVersion = 0, needed = 0;
    uint8_t method = 0, level = 0, nameLength = 0;
    uint32_t flags = 0, mode = 0, mtimeLow = 0, mtimeHigh = 0;
    const uint8_t *name;
    if (!in.u16(&version) || version < kOldestVersion || !in.u16(&libVersion))
        return false;
    const bool extended = version >= kExtendedHeaderVersion;
    if (extended && (!in.u16(&needed) || needed < kOldestVersion || needed > kNewestVersionNeeded))
        return false;
    if (!in.u8(&method) || (extended && !in.u8(&level)) || !in.u32(&flags))
        return false;
    if (method != kMethodLzo1x1 && method != kMethodLzo1x1_15 && method != kMethodLzo1x999)
        return false;
    // Filters and multi-part files change how blocks are read; lzop's default never writes them.
    if (flags & (kFlagsReserved | kFlagFilter | kFlagMultipart))
        return false;
    if (!in.u32(&mode) || !in.u32(&mtimeLow) || (extended && !in.u32(&mtimeHigh)))
        return false;
    if (!in.u8(&nameLength) || !in.bytes(nameLength, &name))
        return false;
    const uint32_t computed = headerChecksum(flags, start, size_t(in.position() - start));
    uint32_t stored = 0;
    if (!in.u32(&stored) || stored != computed)
        return false;

    if (flags & kFlagExtraField) {
        const uint8_t *extraStart = in.position();
        uint32_t extraLength = 0;
        const uint8_t *extra;
        if (!in.u32(&extraLength) || !in.bytes(extraLength, &extra))
            return false;
        const uint32_t extraComputed = headerChecksum(flags, extraStart, size_t(in.position() - extraStart));
        if (!in.u32(&stored) || stored != extraComputed)
            return false;
    }
    header->flags = flags;
    return true;
}

struct Block {
    uint32_t unpackedLength = 0;  // 0: the end marker
    uint32_t packedLength = 0;
    uint32_t adlerD = 0, crcD = 0, adlerC = 0, crcC = 0;
    const uint8_t *data = nullptr;
};

bool readBlock(Cursor &in, uint32_t flags, Block *b) {
    if (!in.u32(&b->unpackedLength))
        return false;
    if (b->unpackedLength == 0)
        return true;
    if (b->unpackedLength == kSplitMarker || b->unpackedLength > kMaxBlockSize)
        return false;
    if (!in.u32(&b->packedLength) || b->packedLength == 0 || b->packedLength > b->unpackedLength)
        return false;
    if ((flags & kFlagAdler32D) && !in.u32(&b->adlerD))
        return false;
    if ((flags & kFlagCrc32D) && !in.u32(&b->crcD))
        return false;
    // A block stored unpacked carries no checksum of its packed form.
    if (b->packedLength < b->unpackedLength) {
        if ((flags & kFlagAdler32C) && !in.u32(&b->adlerC))
            return false;
        if ((flags & kFlagCrc32C) && !in.u32(&b->crcC))
            return false;
    }
    return in.bytes(b->packedLength, &b->data);
}

bool checksumsMatch(uint32_t flags, uint32_t adlerFlag, uint32_t crcFlag, uint32_t adler, uint32_t crc,
                    const uint8_t *data, size_t n) {
    if ((flags & adlerFlag) && lzo_adler32(kAdler32Init, data, n) != adler)
        return false;
    if ((flags & crcFlag) && lzo_crc32(kCrc32Init, data, n) != crc)
        return false;
    return true;
}

bool unpackBlock(uint32_t flags, const Block &b, uint8_t *out) {
    if (b.packedLength == b.unpackedLength) {
        std::memcpy(out, b.data, b.packedLength);
    } else {
        if (!checksumsMatch(flags, kFlagAdler32C, kFlagCrc32C, b.adlerC, b.crcC, b.data, b.packedLength))
            return false;
        lzo_uint produced = b.unpackedLength;
        const int r = lzo1x_decompress_safe(b.data, b.packedLength, out, &produced, nullptr);
        if (r != LZO_E_OK || produced != b.unpackedLength)
            return false;
    }
    return checksumsMatch(flags, kFlagAdler32D, kFlagCrc32D, b.adlerD, b.crcD, out, b.unpackedLength);
}

// One pass over the blocks. With `out` null only the structure and the sum
// of lengths are checked; otherwise every block is unpacked into `out`,
// which holds `capacity` bytes.
int walk(const uint8_t *block, size_t length, uint8_t *out, uint32_t capacity, uint32_t *total) {
    if (!lzoReady())
        return RVX_ERR_NOMEM;
    Cursor in(block, length);
    Header header;
    if (!readHeader(in, &header))
        return RVX_ERR_BADDATA;
    uint64_t sum = 0;
    for (;;) {
        Block b;
        if (!readBlock(in, header.flags, &b))
            return RVX_ERR_BADDATA;
        if (b.unpackedLength == 0)
            break;
        if (sum + b.unpackedLength > RVX_LZ_MAX_UNPACKED)
            return RVX_ERR_BADDATA;
        if (out) {
            if (sum + b.unpackedLength > capacity || !unpackBlock(header.flags, b, out + sum))
                return RVX_ERR_BADDATA;
        }
        sum += b.unpackedLength;
    }
    if (in.left() != 0)
        return RVX_ERR_BADDATA;
    *total = uint32_t(sum);
    return RVX_OK;
}

}  // namespace

int unpackedSize(const uint8_t *block, size_t length, uint32_t *size) {
    return walk(block, length, nullptr, 0, size);
}

int unpack(const uint8_t *block, size_t length, uint8_t *out, uint32_t size) {
    uint32_t total = 0;
    const int r = walk(block, length, out, size, &total);
    if (r != RVX_OK)
        return r;
    return total == size ? RVX_OK : RVX_ERR_BADDATA;
}

}  // namespace trkrvx::lzop
