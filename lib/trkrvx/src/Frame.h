// Framing of records on a TCP stream.
//
// A frame is a 32-byte header followed by the record body:
//   0  4 bytes  magic "RVX1"
//   4  4 bytes  record type number (signed, >= 0)
//   8  4 bytes  flags (reserved, 0)
//  12  4 bytes  body length (<= kMaxBodySize)
//  16  8 bytes  request identification, word 0
//  24  8 bytes  request identification, word 1 (0: no reply expected)
// Integers little-endian.
#ifndef TRKRVX_FRAME_H
#define TRKRVX_FRAME_H

#include "TrkRvx.h"

#include <cstddef>
#include <cstdint>

namespace trkrvx {

inline constexpr size_t kFrameHeaderSize = 32;
inline constexpr uint8_t kFrameMagic[4] = {'R', 'V', 'X', '1'};

enum class FrameError { None, BadMagic, BadType, TooLarge };

void encodeFrameHeader(const RVRHeader &hdr, uint32_t bodyLength, uint8_t out[kFrameHeaderSize]);

// Checks and reads a header; the body length is within the limit on success.
FrameError decodeFrameHeader(const uint8_t in[kFrameHeaderSize], RVRHeader &hdr, uint32_t &bodyLength);

const char *frameErrorText(FrameError error);

}  // namespace trkrvx

#endif
