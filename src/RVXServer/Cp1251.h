#ifndef RVXSERVER_CP1251_H
#define RVXSERVER_CP1251_H

// Windows-1251 to UTF-8. Monitor clients send their texts (login names, host
// names) in that code page; the service keeps UTF-8.

#include <cstddef>
#include <string>

// Converts `length` bytes of `src`, stopping at a NUL byte. Bytes below 0x80
// are copied, the others become their 2- or 3-byte UTF-8 sequence, a byte the
// code page leaves undefined (0x98) is dropped. At most `maxBytes` bytes are
// produced, cut before a character that would not fit whole.
std::string Cp1251ToUtf8(const char *src, size_t length, size_t maxBytes);

// The same into a fixed buffer: at most `size` - 1 bytes, NUL-terminated.
void Cp1251ToUtf8(const char *src, size_t length, char *dst, size_t size);

#endif
