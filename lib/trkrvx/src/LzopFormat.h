// The packed-block format: the mark "#LZ2" followed by an lzop file exactly as
// `lzop -c` writes it (magic, header, blocks, a zero length at the end), and
// the limits we read it with.
#ifndef TRKRVX_LZOPFORMAT_H
#define TRKRVX_LZOPFORMAT_H

#include <cstddef>
#include <cstdint>

namespace trkrvx::lzop {

inline constexpr size_t kMarkSize = 4;  // RVX_LZ_MARK without its NUL
inline constexpr uint8_t kMagic[9] = {0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

// Versions in the header. We write as lzop 1.04 does; files needing a newer
// reader than that are refused because their layout is unknown to us.
inline constexpr uint16_t kWriteVersion = 0x1040;
inline constexpr uint16_t kWriteVersionNeeded = 0x0940;
inline constexpr uint16_t kOldestVersion = 0x0900;
inline constexpr uint16_t kExtendedHeaderVersion = 0x0940;  // adds version-needed, level, mtime high
inline constexpr uint16_t kNewestVersionNeeded = 0x1040;

// Methods: all three are LZO1X and unpack with the same decompressor.
enum Method : uint8_t { kMethodLzo1x1 = 1, kMethodLzo1x1_15 = 2, kMethodLzo1x999 = 3 };
inline constexpr uint8_t kLevelLzo1x1 = 5;    // what `lzop` writes for its default method
inline constexpr uint8_t kLevelLzo1x999 = 9;  // `lzop -9`

// Header flags.
inline constexpr uint32_t kFlagAdler32D = 0x00000001;   // checksum of each unpacked block
inline constexpr uint32_t kFlagAdler32C = 0x00000002;   // checksum of each packed block
inline constexpr uint32_t kFlagStdin = 0x00000004;
inline constexpr uint32_t kFlagStdout = 0x00000008;
inline constexpr uint32_t kFlagExtraField = 0x00000040;
inline constexpr uint32_t kFlagCrc32D = 0x00000100;
inline constexpr uint32_t kFlagCrc32C = 0x00000200;
inline constexpr uint32_t kFlagMultipart = 0x00000400;
inline constexpr uint32_t kFlagFilter = 0x00000800;
inline constexpr uint32_t kFlagHeaderCrc32 = 0x00001000;  // header checksum is CRC-32, not Adler-32
inline constexpr uint32_t kFlagsReserved = 0x000fc000;
inline constexpr uint32_t kFlagOsUnix = 0x03000000;

inline constexpr uint32_t kAdler32Init = 1;
inline constexpr uint32_t kCrc32Init = 0;

// Blocks we write hold this much unpacked data (lzop's default).
inline constexpr uint32_t kWriteBlockSize = 256u * 1024u;
// The largest unpacked block lzop itself accepts; a larger claim is damage.
inline constexpr uint32_t kMaxBlockSize = 64u * 1024u * 1024u;
// A length word of all ones marks a split file, which lzop does not support either.
inline constexpr uint32_t kSplitMarker = 0xffffffffu;

// Bytes of the header we write, magic excluded: versions, method, level,
// flags, mode, mtime, an empty name and the checksum.
inline constexpr size_t kWriteHeaderSize = 2 + 2 + 2 + 1 + 1 + 4 + 4 + 4 + 4 + 1 + 4;
// Bytes before each block's data that we write: two lengths, two checksums.
inline constexpr size_t kWriteBlockHeaderSize = 4 + 4 + 4 + 4;

}  // namespace trkrvx::lzop

#endif
