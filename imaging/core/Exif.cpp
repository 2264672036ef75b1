/*
 * Walks the first directory of a TIFF block for its orientation entry, checking each offset
 * against the block's size before reading there.
 */
#include "imaging/core/Exif.h"

namespace imaging {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

struct Reader {
    Bytes data;
    bool little;
    // Subtracting, rather than adding at + n, keeps a huge offset from wrapping round and passing.
    // u16 and u32 check nothing themselves.
    bool has(std::size_t at, std::size_t n) const { return at <= data.size() && n <= data.size() - at; }
    std::uint16_t u16(std::size_t at) const { return imaging::u16(data.data() + at, little); }
    std::uint32_t u32(std::size_t at) const { return imaging::u32(data.data() + at, little); }
};

}  // namespace

int exifOrientation(Bytes tiffData)
{
    if (tiffData.size() < 8)
        return 1;
    Reader r{tiffData, tiffData[0] == 'I'};
    if (!((tiffData[0] == 'I' && tiffData[1] == 'I') || (tiffData[0] == 'M' && tiffData[1] == 'M')) ||
        r.u16(2) != 42)
        return 1;
    const std::size_t ifd = r.u32(4);
    if (!r.has(ifd, 2))
        return 1;
    const std::size_t entries = r.u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (!r.has(entry, 12))
            return 1;
        if (r.u16(entry) != kOrientationTag)
            continue;
        if (r.u16(entry + 2) != kTypeShort || r.u32(entry + 4) < 1)
            return 1;
        // A SHORT fills the first two bytes of the four-byte value field in either byte order:
        // big-endian 00 06 00 00 gives 6 here.
        const int value = r.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace imaging
