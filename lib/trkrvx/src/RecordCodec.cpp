#include "RecordCodec.h"

#include "ByteOrder.h"
#include "Limits.h"

namespace trkrvx {

namespace {
// Same element type on both sides, so the copy is one block move.
void appendBytes(std::vector<uint8_t> &out, const std::string &bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    out.insert(out.end(), p, p + bytes.size());
}
}  // namespace

void packValues(const TypeDef &def, const std::vector<FieldValue> &values, std::vector<uint8_t> &out) {
    const size_t n = def.fields.size();
    const size_t mapAt = out.size();
    // Exactly what is needed: a large record queued for sending holds its
    // packed form as long as the peer takes to read it.
    size_t size = (n + 7) / 8;
    for (size_t i = 0; i < n; ++i) {
        if (values[i].isNull)
            continue;
        switch (def.fields[i].code) {
        case FieldCode::I4: size += 4; break;
        case FieldCode::L1:
        case FieldCode::B1: size += 1; break;
        case FieldCode::F8: size += 8; break;
        case FieldCode::CB:
        case FieldCode::CM: size += 4 + values[i].bytes.size(); break;
        case FieldCode::CH32: size += 1 + values[i].bytes.size(); break;
        }
    }
    out.reserve(mapAt + size);
    out.resize(mapAt + (n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
        const FieldValue &v = values[i];
        if (v.isNull) {
            out[mapAt + i / 8] |= uint8_t(1u << (i % 8));
            continue;
        }
        uint8_t word[8];
        switch (def.fields[i].code) {
        case FieldCode::I4:
            putU32(word, uint32_t(v.i32));
            out.insert(out.end(), word, word + 4);
            break;
        case FieldCode::L1:
        case FieldCode::B1:
            out.push_back(v.u8);
            break;
        case FieldCode::F8:
            putF64(word, v.f8);
            out.insert(out.end(), word, word + 8);
            break;
        case FieldCode::CB:
        case FieldCode::CM:
            putU32(word, uint32_t(v.bytes.size()));
            out.insert(out.end(), word, word + 4);
            appendBytes(out, v.bytes);
            break;
        case FieldCode::CH32:
            out.push_back(uint8_t(v.bytes.size()));
            appendBytes(out, v.bytes);
            break;
        }
    }
}

bool unpackValues(const TypeDef &def, const uint8_t *body, size_t length, std::vector<FieldValue> &out) {
    const size_t n = def.fields.size();
    const size_t mapSize = (n + 7) / 8;
    if (length > kMaxBodySize || length < mapSize || (length > 0 && !body))
        return false;
    // Bits past the last field must be clear.
    if (n % 8 != 0 && (body[mapSize - 1] >> (n % 8)) != 0)
        return false;

    std::vector<FieldValue> values(n);
    size_t at = mapSize;
    auto need = [&](size_t k) { return length - at >= k; };
    for (size_t i = 0; i < n; ++i) {
        FieldValue &v = values[i];
        if (body[i / 8] & (1u << (i % 8)))
            continue;
        v.isNull = false;
        switch (def.fields[i].code) {
        case FieldCode::I4:
            if (!need(4)) return false;
            v.i32 = int32_t(getU32(body + at));
            at += 4;
            break;
        case FieldCode::L1:
            if (!need(1) || body[at] > 1) return false;
            v.u8 = body[at++];
            break;
        case FieldCode::B1:
            if (!need(1)) return false;
            v.u8 = body[at++];
            break;
        case FieldCode::F8:
            if (!need(8)) return false;
            v.f8 = getF64(body + at);
            at += 8;
            break;
        case FieldCode::CB:
        case FieldCode::CM: {
            if (!need(4)) return false;
            const uint32_t size = getU32(body + at);
            at += 4;
            if (!need(size)) return false;   // checked before the copy allocates
            v.bytes.assign(reinterpret_cast<const char *>(body + at), size);
            at += size;
            break;
        }
        case FieldCode::CH32: {
            if (!need(1)) return false;
            const uint32_t size = body[at++];
            if (size > kCh32Size || !need(size)) return false;
            v.bytes.assign(reinterpret_cast<const char *>(body + at), size);
            at += size;
            break;
        }
        }
    }
    if (at != length)
        return false;
    out = std::move(values);
    return true;
}

}  // namespace trkrvx
