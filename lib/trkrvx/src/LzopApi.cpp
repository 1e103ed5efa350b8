// The C entry points for packed blocks. Nothing here throws; failures are codes.
#include "Lzop.h"

#include "TrkRvx.h"

#include <cstdlib>
#include <cstring>

using namespace trkrvx;

extern "C" int LZOPDecompress_(const void *src, void *dst, uint32_t *size, uint32_t length) {
    if (!size)
        return RVX_ERR_PARAM;
    const uint32_t capacity = *size;
    *size = 0;  // a caller that ignores the result then sees nothing unpacked
    if (!src)
        return RVX_ERR_PARAM;
    const auto *block = static_cast<const uint8_t *>(src);
    uint32_t total = 0;
    int r = lzop::unpackedSize(block, length, &total);
    if (r != RVX_OK)
        return r;
    if (dst) {
        if (total > capacity)
            return RVX_ERR_PARAM;
        r = lzop::unpack(block, length, static_cast<uint8_t *>(dst), total);
        if (r != RVX_OK)
            return r;
    }
    *size = total;
    return RVX_OK;
}

extern "C" int LZOPCompress_(const void *src, uint32_t length, void **block, uint32_t *blockLength) {
    if (!block || !blockLength)
        return RVX_ERR_PARAM;
    *block = nullptr;
    *blockLength = 0;
    if (!src && length > 0)
        return RVX_ERR_PARAM;
    static const uint8_t kNothing = 0;
    uint8_t *out = nullptr;
    const int r = lzop::pack(src ? static_cast<const uint8_t *>(src) : &kNothing, length, lzop::kMethodLzo1x1,
                             &out, blockLength);
    *block = out;
    return r;
}

extern "C" int RVXDataIsCompress(const void *data, uint32_t length) {
    return data && length >= lzop::kMarkSize && std::memcmp(data, RVX_LZ_MARK, lzop::kMarkSize) == 0 ? 1 : 0;
}

extern "C" int RVXDataDeCompress(const void *data, uint32_t length, void **out, uint32_t *outLength) {
    if (!out || !outLength)
        return RVX_ERR_PARAM;
    *out = nullptr;
    *outLength = 0;
    if (!data)
        return RVX_ERR_PARAM;
    const auto *block = static_cast<const uint8_t *>(data);
    uint32_t total = 0;
    int r = lzop::unpackedSize(block, length, &total);
    if (r != RVX_OK)
        return r;
    // One spare byte keeps an empty result a real buffer and lets text end in a NUL.
    auto *buffer = static_cast<uint8_t *>(std::malloc(size_t(total) + 1));
    if (!buffer)
        return RVX_ERR_NOMEM;
    r = lzop::unpack(block, length, buffer, total);
    if (r != RVX_OK) {
        std::free(buffer);
        return r;
    }
    buffer[total] = 0;
    *out = buffer;
    *outLength = total;
    return RVX_OK;
}
