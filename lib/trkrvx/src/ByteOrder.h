// Little-endian reads and writes of the wire format, independent of the host.
#ifndef TRKRVX_BYTEORDER_H
#define TRKRVX_BYTEORDER_H

#include <cstdint>
#include <cstring>

namespace trkrvx {

inline void putU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void putU64(uint8_t *p, uint64_t v) {
    putU32(p, uint32_t(v)); putU32(p + 4, uint32_t(v >> 32));
}
inline uint32_t getU32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t getU64(const uint8_t *p) {
    return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
}
inline void putF64(uint8_t *p, double d) {
    uint64_t v; std::memcpy(&v, &d, sizeof v); putU64(p, v);
}
inline double getF64(const uint8_t *p) {
    uint64_t v = getU64(p); double d; std::memcpy(&d, &v, sizeof d); return d;
}

}  // namespace trkrvx

#endif
