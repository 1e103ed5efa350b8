// A frame header and a record body as they arrive from the network: the
// header check, then the body read as each core record type.
#include "CoreTypes.h"
#include "Frame.h"
#include "TrkRvx.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Types {
    RVRType type[trkrvx::kCoreTypeCount];
    Types() {
        for (int32_t i = 0; i < trkrvx::kCoreTypeCount; ++i) {
            RVRTypInit(&type[i]);
            RVRTypSet(&type[i], i, trkrvx::kCoreTypeDefs[i]);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Types types;
    if (size < trkrvx::kFrameHeaderSize)
        return 0;
    RVRHeader hdr{};
    uint32_t length = 0;
    if (trkrvx::decodeFrameHeader(data, hdr, length) != trkrvx::FrameError::None)
        return 0;
    const uint8_t *body = data + trkrvx::kFrameHeaderSize;
    const uint32_t available = uint32_t(size - trkrvx::kFrameHeaderSize);
    const uint32_t n = length < available ? length : available;
    const int32_t which = hdr.Type >= 0 && hdr.Type < trkrvx::kCoreTypeCount ? hdr.Type : hdr.Type % 7 + (hdr.Type < 0 ? 7 : 0);
    RVRRec *rec = RVRRecNew(&types.type[which % trkrvx::kCoreTypeCount]);
    if (rec && RVRRecInit(rec, body, n) == 0) {
        // What was read must pack again.
        RVRRecPack(rec, 1, 1);
        uint32_t packed = 0;
        RVRRecPacked(rec, &packed);
    }
    RVRRecFree(rec);
    return 0;
}
