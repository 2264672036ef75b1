#pragma once

// What the PNG decoder and encoder share: the signature, the interlace
// geometry and libpng's error handlers. Internal to the codecs.

#include <png.h>

#include <cstdint>

namespace imaging::codecs::png::detail {

inline constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Our own pixel cap (kMaxPixels) is the limit that matters; libpng's
// per-dimension defaults would refuse legitimate panoramas.
inline constexpr png_uint_32 kDimensionLimit = PNG_UINT_31_MAX;

struct PassGeometry {
    int x0, dx, y0, dy;
};
inline constexpr PassGeometry kAdam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                           {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
inline constexpr PassGeometry kWholeImage = {0, 1, 0, 1};

// How many of the columns (or rows) start, start + step, ... lie below size.
inline int spanCount(std::uint32_t size, int start, int step)
{
    return size > std::uint32_t(start) ? int((size - std::uint32_t(start) + std::uint32_t(step) - 1) / std::uint32_t(step))
                                       : 0;
}

// Samples a pixel of each colour type has.
inline int channelsOf(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // grey, palette
    }
}

// libpng's error pointer, for the reader and the writer, is a FailureSlot:
// the first failure wins. Its memory pointer is the same slot, so that an
// allocation that fails says so before libpng reports an error.
[[noreturn]] void onError(png_structp png, png_const_charp message);
void onWarning(png_structp png, png_const_charp message);
png_voidp onAllocate(png_structp png, png_alloc_size_t size);
void onFree(png_structp png, png_voidp block);

}  // namespace imaging::codecs::png::detail
