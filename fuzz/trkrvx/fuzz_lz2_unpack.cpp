// A packed configuration ("#LZ2" and an lzop stream) as a configurator sends
// it: the size query, then the unpacking.
#include "TrkRvx.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    // The service takes "#LZ2" off before it unpacks.
    if (size >= 4 && std::memcmp(data, "#LZ2", 4) == 0) {
        data += 4;
        size -= 4;
    }
    uint32_t unpacked = 0;
    if (LZOPDecompress_(data, nullptr, &unpacked, uint32_t(size)) != 0 || unpacked > 64u * 1024u * 1024u)
        return 0;
    void *out = std::malloc(unpacked ? unpacked : 1);
    if (!out)
        return 0;
    uint32_t room = unpacked;
    LZOPDecompress_(data, out, &room, uint32_t(size));
    std::free(out);
    return 0;
}
