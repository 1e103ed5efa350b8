// Packing and unpacking of "#LZ2" blocks (the lzop file format, LZO1X).
#ifndef TRKRVX_LZOP_H
#define TRKRVX_LZOP_H

#include "LzopFormat.h"

#include <cstddef>
#include <cstdint>

namespace trkrvx::lzop {

// Checks the whole structure of a packed block (mark, magic, header and its
// checksum, every block header, the end marker, no trailing bytes) without
// unpacking, and sums the unpacked lengths. Refuses a sum over
// RVX_LZ_MAX_UNPACKED. RVX_OK or a negative code.
int unpackedSize(const uint8_t *block, size_t length, uint32_t *size);

// Unpacks a block whose size unpackedSize() gave into `out` of exactly that
// size, verifying every checksum the header announces. RVX_OK or a negative code.
int unpack(const uint8_t *block, size_t length, uint8_t *out, uint32_t size);

// Packs `length` bytes (at most RVX_LZ_MAX_UNPACKED) into a new malloc block,
// mark included. RVX_OK or a negative code.
int pack(const uint8_t *data, uint32_t length, Method method, uint8_t **block, uint32_t *blockLength);

}  // namespace trkrvx::lzop

#endif
