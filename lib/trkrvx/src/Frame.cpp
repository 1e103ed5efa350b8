#include "Frame.h"

#include "ByteOrder.h"
#include "Limits.h"

#include <cstring>

namespace trkrvx {

void encodeFrameHeader(const RVRHeader &hdr, uint32_t bodyLength, uint8_t out[kFrameHeaderSize]) {
    std::memcpy(out, kFrameMagic, 4);
    putU32(out + 4, uint32_t(hdr.Type));
    putU32(out + 8, hdr.Flags);
    putU32(out + 12, bodyLength);
    putU64(out + 16, hdr.ReqId[0]);
    putU64(out + 24, hdr.ReqId[1]);
}

FrameError decodeFrameHeader(const uint8_t in[kFrameHeaderSize], RVRHeader &hdr, uint32_t &bodyLength) {
    if (std::memcmp(in, kFrameMagic, 4) != 0)
        return FrameError::BadMagic;
    const int32_t type = int32_t(getU32(in + 4));
    if (type < 0)
        return FrameError::BadType;
    const uint32_t length = getU32(in + 12);
    if (length > kMaxBodySize)
        return FrameError::TooLarge;
    hdr.Type = type;
    hdr.Flags = getU32(in + 8);
    hdr.ReqId[0] = getU64(in + 16);
    hdr.ReqId[1] = getU64(in + 24);
    bodyLength = length;
    return FrameError::None;
}

const char *frameErrorText(FrameError error) {
    switch (error) {
    case FrameError::None: return "";
    case FrameError::BadMagic: return "неверная сигнатура кадра";
    case FrameError::BadType: return "неверный номер типа записи";
    case FrameError::TooLarge: return "размер кадра превышает предел";
    }
    return "";
}

}  // namespace trkrvx
