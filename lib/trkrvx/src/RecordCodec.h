// Field values of a record and their packed form (the record body).
//
// Body: a null map of ceil(N/8) bytes (bit i%8 of byte i/8 set = field i is
// null, unused bits zero), then each non-null field in order:
//   I4 4 bytes, L1 1 byte (0 or 1), B1 1 byte, F8 8 bytes IEEE 754,
//   CB and CM a 4-byte length then the bytes, CH32 a 1-byte length (<= 32)
//   then the bytes. Integers little-endian. Nothing may follow the last field.
#ifndef TRKRVX_RECORDCODEC_H
#define TRKRVX_RECORDCODEC_H

#include "TypeDef.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trkrvx {

struct FieldValue {
    bool isNull = true;
    int32_t i32 = 0;     // I4
    uint8_t u8 = 0;      // L1 (0/1), B1
    double f8 = 0;       // F8
    std::string bytes;   // CB, CM, CH32; std::string keeps a NUL after the bytes
};

struct RecordImpl {
    std::vector<FieldValue> values;
    std::vector<uint8_t> packed;   // body made by the last pack
    bool hasPacked = false;
};

inline RecordImpl *recordImpl(const RVRRec *rec) {
    return rec ? static_cast<RecordImpl *>(rec->Impl) : nullptr;
}

// Appends the body of `values` to `out`.
void packValues(const TypeDef &def, const std::vector<FieldValue> &values, std::vector<uint8_t> &out);

// Reads a body; false when it does not match the type exactly (no
// allocation beyond what the body itself holds).
bool unpackValues(const TypeDef &def, const uint8_t *body, size_t length, std::vector<FieldValue> &out);

}  // namespace trkrvx

#endif
