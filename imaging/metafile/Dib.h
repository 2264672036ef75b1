#pragma once

#include "imaging/core/Codec.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging::metafile {

// Decodes a device-independent bitmap: `dib` starts at its info header, the
// pixels start `pixelOffset` bytes in, or right behind the colour table when
// that is 0.
using DibDecodeFn = Status (*)(Bytes dib, std::uint64_t pixelOffset, Picture& out);

// The decoders a metafile borrows for the bitmaps its records carry. The
// codec table hands them in, so the player itself depends on no codec.
struct RasterDecoders {
    // A compressed picture (PNG, JPEG, GIF, BMP, ...); metafiles are refused.
    DecodeFn picture = nullptr;
    DibDecodeFn dib = nullptr;
};

// Where a device-independent bitmap sits inside one record: the info header
// with its colour table, and the pixel bytes (often, but not always, right
// behind it). Offsets are from the start of the record and unchecked.
struct DibLocation {
    std::uint64_t infoOffset = 0;
    std::uint64_t infoSize = 0;
    std::uint64_t bitsOffset = 0;
    std::uint64_t bitsSize = 0;
    bool bitsFollowInfo = false;  // WMF: no offsets, pixels right after the colour table
};

inline constexpr std::uint32_t kDibRgbColors = 0;
inline constexpr std::uint32_t kDibPalColors = 1;

// How the fourth byte of 32-bit pixels is read.
enum class DibAlpha {
    Ignore,          // BitBlt and friends: GDI copies colour only
    Premultiplied,   // AlphaBlend with AC_SRC_ALPHA
};

// Decodes the bitmap into Format_ARGB32_Premultiplied (Format_RGB32 when
// opaque). A null image when the bitmap is missing, damaged, or larger than
// the caps. `palette` resolves DIB_PAL_COLORS indices (may be empty).
QImage decodeDib(const RasterDecoders& decoders, const std::uint8_t* record, std::size_t recordSize,
                 const DibLocation& where, std::uint32_t usage, const std::vector<QColor>& palette, DibAlpha alpha);

// Pixel count the bitmap's header claims, or 0 when there is no readable
// header: lets the caller charge its budget before decoding.
std::uint64_t dibPixelCount(const std::uint8_t* record, std::size_t recordSize, const DibLocation& where);

// True when the rows are stored bottom-up (positive height): StretchDIBits
// then measures its source rectangle from the bottom row.
bool dibBottomUp(const std::uint8_t* record, std::size_t recordSize, const DibLocation& where);

// A compressed picture (PNG, JPEG, GIF, BMP, TIFF) carried by a metafile;
// metafiles inside metafiles are not opened. A reduced `request` lets the
// codec hand back a smaller picture of at least that size.
QImage decodeEmbeddedRaster(const RasterDecoders& decoders, const std::uint8_t* data, std::size_t size,
                            const DecodeRequest& request = {});
// The size such a picture declares in its header, read before anything is
// decoded; empty when there is no header the player reads.
QSize embeddedRasterSize(const std::uint8_t* data, std::size_t size);

}  // namespace imaging::metafile
