#include "RVXServer/Cp1251.h"

#include <cstdint>
#include <cstring>

namespace {

// Code points of 0x80..0xBF; 0 marks the one byte the code page leaves undefined.
const uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// The code point of one byte, 0 when undefined.
uint32_t CodePoint(uint8_t b)
{
    if (b < 0x80)
        return b;
    if (b >= 0xC0)
        return 0x0410 + (b - 0xC0);   // А..я in order
    return kHigh[b - 0x80];
}

}  // namespace

std::string Cp1251ToUtf8(const char *src, size_t length, size_t maxBytes)
{
    std::string out;
    if (!src)
        return out;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(src[i]);
        if (b == 0)
            break;
        const uint32_t cp = CodePoint(b);
        if (cp == 0)
            continue;
        char seq[3];
        size_t n;
        if (cp < 0x80) {
            seq[0] = char(cp);
            n = 1;
        } else if (cp < 0x800) {
            seq[0] = char(0xC0 | (cp >> 6));
            seq[1] = char(0x80 | (cp & 0x3F));
            n = 2;
        } else {
            seq[0] = char(0xE0 | (cp >> 12));
            seq[1] = char(0x80 | ((cp >> 6) & 0x3F));
            seq[2] = char(0x80 | (cp & 0x3F));
            n = 3;
        }
        if (out.size() + n > maxBytes)
            break;
        out.append(seq, n);
    }
    return out;
}

void Cp1251ToUtf8(const char *src, size_t length, char *dst, size_t size)
{
    if (!dst || size == 0)
        return;
    const std::string text = Cp1251ToUtf8(src, length, size - 1);
    std::memcpy(dst, text.data(), text.size());
    dst[text.size()] = '\0';
}
