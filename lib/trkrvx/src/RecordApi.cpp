// C API of records: creation, packing, field access by position.
#include "Limits.h"
#include "RecordCodec.h"

#include <cstring>
#include <new>

using namespace trkrvx;

namespace {

// The field slot and its definition, or null for a bad record or position.
FieldValue *slot(int field, const RVRRec *rec, const FieldDef **def) {
    RecordImpl *impl = recordImpl(rec);
    const TypeDef *type = typeDefOf(rec ? rec->Type : nullptr);
    if (!impl || !type || field < 0 || size_t(field) >= impl->values.size() ||
        size_t(field) >= type->fields.size())
        return nullptr;
    *def = &type->fields[size_t(field)];
    return &impl->values[size_t(field)];
}

// Any change makes the last packed body stale.
void touched(const RVRRec *rec) { recordImpl(rec)->hasPacked = false; }

template <typename Store>
int setIf(int field, RVRRec *rec, std::initializer_list<FieldCode> codes, Store store) {
    const FieldDef *def = nullptr;
    FieldValue *v = slot(field, rec, &def);
    if (!v)
        return RVX_ERR_PARAM;
    for (FieldCode c : codes)
        if (def->code == c) {
            store(*v, def->code);
            v->isNull = false;
            touched(rec);
            return RVX_OK;
        }
    return RVX_ERR_PARAM;
}

// Reads a set field of one of `codes`; the error codes of the getters.
const FieldValue *readable(int field, const RVRRec *rec, std::initializer_list<FieldCode> codes,
                           FieldCode *code, int *error) {
    const FieldDef *def = nullptr;
    const FieldValue *v = slot(field, rec, &def);
    *error = RVX_ERR_PARAM;
    if (!v)
        return nullptr;
    bool kindOk = false;
    for (FieldCode c : codes)
        kindOk = kindOk || def->code == c;
    if (!kindOk)
        return nullptr;
    if (v->isNull) {
        *error = RVX_ERR_NULLFIELD;
        return nullptr;
    }
    *code = def->code;
    return v;
}

}  // namespace

extern "C" {

int RVXInit(void) { return RVX_OK; }

RVRRec *RVRRecNew(const RVRType *type) {
    const TypeDef *def = typeDefOf(type);
    if (!def)
        return nullptr;
    try {
        auto *rec = new RVRRec();
        rec->Hdr.Type = type->Number;
        rec->Type = type;
        auto *impl = new (std::nothrow) RecordImpl();
        if (!impl) {
            delete rec;
            return nullptr;
        }
        impl->values.resize(def->fields.size());
        rec->Impl = impl;
        return rec;
    } catch (...) {
        return nullptr;
    }
}

int RVRRecInit(RVRRec *rec, const void *body, uint32_t length) {
    RecordImpl *impl = recordImpl(rec);
    const TypeDef *def = typeDefOf(rec ? rec->Type : nullptr);
    if (!impl || !def)
        return RVX_ERR_PARAM;
    try {
        if (!unpackValues(*def, static_cast<const uint8_t *>(body), length, impl->values))
            return RVX_ERR_BADDATA;
        impl->hasPacked = false;
        return RVX_OK;
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVRRecPack(RVRRec *rec, int, int) {
    RecordImpl *impl = recordImpl(rec);
    const TypeDef *def = typeDefOf(rec ? rec->Type : nullptr);
    if (!impl || !def || impl->values.size() != def->fields.size())
        return RVX_ERR_PARAM;
    try {
        impl->packed.clear();
        packValues(*def, impl->values, impl->packed);
        if (impl->packed.size() > kMaxBodySize) {
            impl->packed.clear();
            impl->hasPacked = false;
            return RVX_ERR_PARAM;
        }
        impl->hasPacked = true;
        return RVX_OK;
    } catch (...) {
        impl->hasPacked = false;
        return RVX_ERR_NOMEM;
    }
}

const void *RVRRecPacked(const RVRRec *rec, uint32_t *length) {
    RecordImpl *impl = recordImpl(rec);
    if (!impl || !impl->hasPacked) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (length)
        *length = uint32_t(impl->packed.size());
    // A body of zero bytes still has an address.
    return impl->packed.empty() ? static_cast<const void *>(impl) : impl->packed.data();
}

void RVRRecFree(RVRRec *rec) {
    if (!rec)
        return;
    delete recordImpl(rec);
    delete rec;
}

int RVRSetAsInt32(int field, RVRRec *rec, int32_t value) {
    return setIf(field, rec, {FieldCode::I4}, [&](FieldValue &v, FieldCode) { v.i32 = value; });
}

int RVRSetAsBool(int field, RVRRec *rec, int value) {
    return setIf(field, rec, {FieldCode::L1}, [&](FieldValue &v, FieldCode) { v.u8 = value ? 1 : 0; });
}

int RVRSetAsDouble(int field, RVRRec *rec, double value) {
    return setIf(field, rec, {FieldCode::F8}, [&](FieldValue &v, FieldCode) { v.f8 = value; });
}

int RVRSetAsByte(int field, RVRRec *rec, uint8_t value) {
    return setIf(field, rec, {FieldCode::B1}, [&](FieldValue &v, FieldCode) { v.u8 = value; });
}

int RVRSetAsText(int field, RVRRec *rec, uint32_t length, const void *bytes) {
    if ((length > 0 && !bytes) || length > kMaxBodySize)
        return RVX_ERR_PARAM;
    try {
        return setIf(field, rec, {FieldCode::CB, FieldCode::CM, FieldCode::CH32},
                     [&](FieldValue &v, FieldCode code) {
                         const uint32_t kept = code == FieldCode::CH32 && length > kCh32Size ? kCh32Size : length;
                         v.bytes.assign(static_cast<const char *>(bytes), kept);
                     });
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

int RVRSetNull(int field, RVRRec *rec) {
    const FieldDef *def = nullptr;
    FieldValue *v = slot(field, rec, &def);
    if (!v)
        return RVX_ERR_PARAM;
    *v = FieldValue();
    touched(rec);
    return RVX_OK;
}

int RVRIsNull(int field, const RVRRec *rec) {
    const FieldDef *def = nullptr;
    const FieldValue *v = slot(field, rec, &def);
    if (!v)
        return RVX_ERR_PARAM;
    return v->isNull ? 1 : 0;
}

int RVRGetAsBool(int field, const RVRRec *rec, int *out) {
    FieldCode code;
    int error;
    const FieldValue *v = readable(field, rec, {FieldCode::L1}, &code, &error);
    if (!v || !out)
        return v ? RVX_ERR_PARAM : error;
    *out = v->u8 ? 1 : 0;
    return RVX_OK;
}

int RVRGetAsInt32(int field, const RVRRec *rec, int32_t *out) {
    FieldCode code;
    int error;
    const FieldValue *v = readable(field, rec, {FieldCode::I4, FieldCode::B1, FieldCode::L1}, &code, &error);
    if (!v || !out)
        return v ? RVX_ERR_PARAM : error;
    *out = code == FieldCode::I4 ? v->i32 : int32_t(v->u8);
    return RVX_OK;
}

int RVRGetAsDouble(int field, const RVRRec *rec, double *out) {
    FieldCode code;
    int error;
    const FieldValue *v = readable(field, rec, {FieldCode::F8, FieldCode::I4}, &code, &error);
    if (!v || !out)
        return v ? RVX_ERR_PARAM : error;
    *out = code == FieldCode::F8 ? v->f8 : double(v->i32);
    return RVX_OK;
}

const char *RVRGetTextPtr(int field, const RVRRec *rec) {
    FieldCode code;
    int error;
    const FieldValue *v = readable(field, rec, {FieldCode::CB, FieldCode::CM, FieldCode::CH32}, &code, &error);
    return v ? v->bytes.c_str() : nullptr;
}

int RVRGetTextRef(int field, const RVRRec *rec, const void **bytes, uint32_t *length) {
    FieldCode code;
    int error;
    const FieldValue *v = readable(field, rec, {FieldCode::CB, FieldCode::CM, FieldCode::CH32}, &code, &error);
    if (!v)
        return error;
    if (bytes)
        *bytes = v->bytes.c_str();
    if (length)
        *length = uint32_t(v->bytes.size());
    return RVX_OK;
}

int RVRGetField(int field, const RVRRec *rec, RVRFieldVal *out) {
    const FieldDef *def = nullptr;
    const FieldValue *v = slot(field, rec, &def);
    if (!v || !out)
        return RVX_ERR_PARAM;
    std::memset(out, 0, sizeof *out);
    out->Kind = fieldKind(def->code);
    out->IsNull = v->isNull ? 1 : 0;
    if (v->isNull)
        return RVX_OK;
    switch (def->code) {
    case FieldCode::I4: out->V.i32 = v->i32; break;
    case FieldCode::L1:
    case FieldCode::B1: out->V.b = v->u8; break;
    case FieldCode::F8: out->V.d = v->f8; break;
    case FieldCode::CB:
    case FieldCode::CM:
    case FieldCode::CH32:
        out->Text = v->bytes.c_str();
        out->TextLen = uint32_t(v->bytes.size());
        break;
    }
    return RVX_OK;
}

}  // extern "C"
