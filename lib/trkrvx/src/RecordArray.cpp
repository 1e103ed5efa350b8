// Record arrays: a list of packed records of one type, packed into one block.
//
// Block: a 4-byte count, then per record a 4-byte body length and the body
// (see RecordCodec.h). Little-endian; nothing may follow the last record.
#include "ByteOrder.h"
#include "Limits.h"
#include "RecordCodec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using namespace trkrvx;

struct RVRArr {
    const RVRType *type = nullptr;
    std::vector<std::vector<uint8_t>> bodies;
    size_t blockSize = 4;   // size RVXArrayPack would produce
};

extern "C" {

RVRArr *RVACreate(const RVRType *type) {
    if (!typeDefOf(type))
        return nullptr;
    RVRArr *arr = new (std::nothrow) RVRArr();
    if (arr)
        arr->type = type;
    return arr;
}

int RVARecAddPack(RVRArr *arr, RVRRec *rec) {
    if (!arr || !rec || typeDefOf(rec->Type) != typeDefOf(arr->type))
        return RVX_ERR_PARAM;
    const int packed = RVRRecPack(rec, 1, 1);
    if (packed != RVX_OK)
        return packed;
    const RecordImpl *impl = recordImpl(rec);
    if (arr->blockSize + 4 + impl->packed.size() > kMaxBodySize)
        return RVX_ERR_PARAM;
    try {
        arr->bodies.push_back(impl->packed);
        arr->blockSize += 4 + impl->packed.size();
        return RVX_OK;
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVXArrayPack(RVRArr *arr, void **block, uint32_t *length) {
    if (!arr || !block || !length)
        return RVX_ERR_PARAM;
    auto *out = static_cast<uint8_t *>(std::malloc(arr->blockSize));
    if (!out)
        return RVX_ERR_NOMEM;
    uint8_t *p = out;
    putU32(p, uint32_t(arr->bodies.size()));
    p += 4;
    for (const auto &body : arr->bodies) {
        putU32(p, uint32_t(body.size()));
        p += 4;
        if (!body.empty())
            std::memcpy(p, body.data(), body.size());
        p += body.size();
    }
    *block = out;
    *length = uint32_t(arr->blockSize);
    return RVX_OK;
}

int RVAUnpack(const RVRType *type, const void *block, uint32_t length, RVRArr **result) {
    const TypeDef *def = typeDefOf(type);
    if (!def || !result || (length > 0 && !block))
        return RVX_ERR_PARAM;
    *result = nullptr;
    const auto *p = static_cast<const uint8_t *>(block);
    if (length < 4 || length > kMaxBodySize)
        return RVX_ERR_BADDATA;
    const uint32_t count = getU32(p);
    // Every record takes at least its length word: caps the count before reserving.
    if (count > (length - 4) / 4)
        return RVX_ERR_BADDATA;
    try {
        auto arr = std::make_unique<RVRArr>();
        arr->type = type;
        arr->bodies.reserve(count);
        size_t at = 4;
        std::vector<FieldValue> check;
        for (uint32_t i = 0; i < count; ++i) {
            if (length - at < 4)
                return RVX_ERR_BADDATA;
            const uint32_t size = getU32(p + at);
            at += 4;
            if (length - at < size || !unpackValues(*def, p + at, size, check))
                return RVX_ERR_BADDATA;
            arr->bodies.emplace_back(p + at, p + at + size);
            at += size;
        }
        if (at != length)
            return RVX_ERR_BADDATA;
        arr->blockSize = length;
        *result = arr.release();
        return RVX_OK;
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVACount(const RVRArr *arr) { return arr ? int(arr->bodies.size()) : RVX_ERR_PARAM; }

RVRRec *RVAGetRec(const RVRArr *arr, int index) {
    if (!arr || index < 0 || size_t(index) >= arr->bodies.size())
        return nullptr;
    RVRRec *rec = RVRRecNew(arr->type);
    if (!rec)
        return nullptr;
    const auto &body = arr->bodies[size_t(index)];
    if (RVRRecInit(rec, body.data(), uint32_t(body.size())) != RVX_OK) {
        RVRRecFree(rec);
        return nullptr;
    }
    return rec;
}

void RVADestroy(RVRArr *arr) { delete arr; }

}  // extern "C"
