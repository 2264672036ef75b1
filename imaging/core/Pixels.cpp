/*
 * Allocates pixel buffers and converts, indexes, turns, shrinks and blanks the pixels in them, one
 * row at a time. PixelBuffer::allocate supplies every new buffer here and hands over uninitialised
 * memory, so whoever calls it must write every byte before the pixels are read. Operations that
 * change size or format build a separate buffer and move it into place as their last fallible step
 * is behind them, so a failed allocation leaves the caller's pixels as they were. Format changes
 * all come down to convertRow, whether through convertPixels, allowTransparency or
 * markRowsMissing.
 */
#include "imaging/core/Pixels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace imaging {

int bytesPerPixel(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Gray8: return 1;
    case PixelFormat::Rgb24: return 3;
    case PixelFormat::Rgba32: return 4;
    }
    // A value that matches no case gets the widest size, so a buffer sized from it is not too
    // small for any of the three formats.
    return 4;
}

namespace {

// 2 MiB, used both as the alignment and as the rounding unit of large buffers.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Large buffers are aligned to huge pages and asked to use them: a decoder's
// first touch of a fresh 44 MB buffer then costs a few dozen page faults
// rather than eleven thousand. Measured on a 15-core machine with
// transparent huge pages on request, JPEG decodes of 5120x2880 and
// 6000x4000 photos, medians of eight fresh processes: the first decode in a
// process 142 and 205 ms against 147 and 210 ms with plain pages (102 and
// 150 against 117 and 189 ms on two cores), later ones 81 and 144 against
// 106 and 186 ms (74 and 143 against 110 and 188). A first decode that has
// to wait for the kernel to assemble huge pages can cost up to 100 ms
// more; plain pages pay their 30 to 50 ms of faults on every decode.
std::uint8_t* allocateRows(std::size_t bytes)
{
    // Below 8 MiB plain malloc serves.
    if (bytes < 4 * kHugePage)
        return static_cast<std::uint8_t*>(std::malloc(bytes));
    // aligned_alloc wants a size that is a multiple of the alignment. A 5120x2880 Rgb24 image
    // takes 44,236,800 bytes, a little over 21 huge pages, and so gets 22.
    const std::size_t rounded = ceilDiv(bytes, kHugePage) * kHugePage;
    auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded));
    // Only a hint: its result is ignored, because the buffer works just as well on plain pages.
    if (data)
        ::madvise(data, rounded, MADV_HUGEPAGE);
    return data;
}

}  // namespace

// Rows come from malloc or aligned_alloc, and free is the right release for both; delete[] would
// not be.
void PixelBuffer::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

// Rows are packed without padding, so the stride is exactly width times bytes per pixel. `out` is
// assigned only on success and keeps its former contents on any failure.
Status PixelBuffer::allocate(int width, int height, PixelFormat format, PixelBuffer& out)
{
    if (width <= 0 || height <= 0)
        return Status::InvalidParameter;
    // Multiplied in 64 bits, where two positive ints cannot overflow; the limit is checked before
    // any byte size is computed from them.
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    if (pixels > kMaxPixels)
        return Status::OutOfMemory;
    const std::size_t stride = std::size_t(width) * std::size_t(imaging::bytesPerPixel(format));
    // malloc rather than new[]: the decoders fill every byte, so zeroing
    // hundreds of megabytes first would be wasted time.
    auto* data = allocateRows(stride * std::size_t(height));
    if (!data)
        return Status::OutOfMemory;
    PixelBuffer buffer;
    // shared_ptr allocates its own control block and may throw; the exception is turned into a
    // Status here, like a failed row allocation.
    try {
        buffer.data_ = std::shared_ptr<std::uint8_t[]>(data, FreeDeleter{});
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;  // the deleter has freed the rows
    }
    buffer.width_ = width;
    buffer.height_ = height;
    buffer.stride_ = stride;
    buffer.format_ = format;
    out = std::move(buffer);
    return Status::Ok;
}

// Converts `width` pixels from one packed row to another. Both rows must hold that many pixels in
// their own format, and they must not overlap. Added alpha is 255, and dropped alpha is simply
// discarded: colours are not blended with any background.
void convertRow(const std::uint8_t* src, PixelFormat from, std::uint8_t* dst, PixelFormat to, int width)
{
    const std::size_t n = std::size_t(width);
    if (from == to) {
        std::memcpy(dst, src, n * std::size_t(bytesPerPixel(from)));
        return;
    }
    switch (from) {
    case PixelFormat::Gray8:
        for (std::size_t x = 0; x < n; ++x) {
            const std::uint8_t v = src[x];
            if (to == PixelFormat::Rgb24) {
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
            } else {
                dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
                dst[4 * x + 3] = 255;
            }
        }
        return;
    case PixelFormat::Rgb24:
        if (to == PixelFormat::Rgba32) {
            for (std::size_t x = 0; x < n; ++x) {
                dst[4 * x] = src[3 * x];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 2];
                dst[4 * x + 3] = 255;
            }
        } else {
            // Integer luma: the weights 77, 150 and 29 add up to 256, so the shift by 8 divides by
            // their sum, and 128 rounds to nearest. White gives (255 * 256 + 128) >> 8 = 255, so
            // the result cannot exceed a byte; pure red gives (19635 + 128) >> 8 = 77.
            for (std::size_t x = 0; x < n; ++x)
                dst[x] = std::uint8_t((77 * src[3 * x] + 150 * src[3 * x + 1] + 29 * src[3 * x + 2] + 128) >> 8);
        }
        return;
    case PixelFormat::Rgba32:
        if (to == PixelFormat::Rgb24) {
            for (std::size_t x = 0; x < n; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        } else {
            for (std::size_t x = 0; x < n; ++x)
                dst[x] = std::uint8_t((77 * src[4 * x] + 150 * src[4 * x + 1] + 29 * src[4 * x + 2] + 128) >> 8);
        }
        return;
    }
}

// The result is built apart from `src` and moved at the end, so `out` may be the same object as
// `src`.
Status convertPixels(const PixelBuffer& src, PixelFormat to, PixelBuffer& out)
{
    if (src.empty())
        return Status::EmptyObject;
    PixelBuffer result;
    if (Status s = PixelBuffer::allocate(src.width(), src.height(), to, result); s != Status::Ok)
        return s;
    for (int y = 0; y < src.height(); ++y)
        convertRow(src.row(y), src.format(), result.row(y), to, src.width());
    out = std::move(result);
    return Status::Ok;
}

namespace {

// The colour of the pixel at `p` as a palette would list it, packed.
std::uint32_t packedColour(const std::uint8_t* p, int bpp)
{
    // Formats without alpha are packed with alpha 255, so they match only opaque palette entries.
    // Grey 128 becomes 0x808080FF, the same key as an Rgb24 pixel of 128, 128, 128.
    switch (bpp) {
    case 1: return std::uint32_t(p[0]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[0]) << 8 | 0xFFu;
    case 3: return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | 0xFFu;
    default: return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
}

}  // namespace

// Replaces each pixel by the index of its exact colour, then renumbers the indices so that only
// the entries in use remain. It returns false if the palette is empty or too large, `indices` is
// not a Gray8 buffer of the same size, or a colour is not in the palette. In the last case
// `indices` is already partly overwritten, while `used` is untouched.
bool indexByPalette(const PixelView& pixels, const std::vector<PaletteColour>& palette, PixelBuffer& indices,
                    std::vector<PaletteColour>& used)
{
    constexpr std::size_t kMaxEntries = 256;
    // Open addressing over twice the entries there can be.
    constexpr int kSlotBits = 9;
    constexpr std::uint32_t kSlots = 1u << kSlotBits;
    if (palette.empty() || palette.size() > kMaxEntries || indices.width() != pixels.width() ||
        indices.height() != pixels.height() || indices.format() != PixelFormat::Gray8)
        return false;
    // The keys start uninitialised; a value of -1 marks a slot as free, so the value must be
    // tested before the key is read.
    std::uint32_t keys[kSlots];
    int values[kSlots];
    std::fill(std::begin(values), std::end(values), -1);
    auto slotOf = [&](std::uint32_t key) {
        // The multiplication wraps modulo 2^32 and its top 9 bits choose one of 512 slots.
        // Collisions step to the next slot, wrapping at the end. At most 256 slots are ever
        // filled, so the search always meets the key or a free slot.
        std::uint32_t slot = (key * 2654435761u) >> (32 - kSlotBits);
        while (values[slot] >= 0 && keys[slot] != key)
            slot = (slot + 1) & (kSlots - 1);
        return slot;
    };
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const PaletteColour& c = palette[i];
        const std::uint32_t key = std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a;
        const std::uint32_t slot = slotOf(key);
        // Of duplicate colours the first entry wins; later ones are never referred to and so drop
        // out of `used`.
        if (values[slot] < 0) {
            keys[slot] = key;
            values[slot] = int(i);
        }
    }
    const int bpp = pixels.bytesPerPixel();
    std::uint32_t lastKey = 0;
    int lastIndex = -1;
    for (int y = 0; y < pixels.height(); ++y) {
        const std::uint8_t* p = pixels.row(y);
        std::uint8_t* out = indices.row(y);
        for (int x = 0; x < pixels.width(); ++x, p += bpp) {
            const std::uint32_t key = packedColour(p, bpp);
            // Runs of one colour skip the table. The test of lastIndex forces a lookup for the
            // very first pixel, since transparent black has key 0, the same as lastKey's initial
            // value.
            if (key != lastKey || lastIndex < 0) {
                lastIndex = values[slotOf(key)];
                if (lastIndex < 0)
                    return false;
                lastKey = key;
            }
            out[x] = std::uint8_t(lastIndex);
        }
    }
    // The entries in use, in the palette's order, and the indices to them.
    bool inUse[kMaxEntries] = {};
    for (int y = 0; y < indices.height(); ++y) {
        const std::uint8_t* row = indices.row(y);
        for (int x = 0; x < indices.width(); ++x)
            inUse[row[x]] = true;
    }
    // With four palette entries of which the pixels use 1 and 3, `used` gets two entries, and the
    // indices 1 and 3 become 0 and 1.
    std::uint8_t renumbered[kMaxEntries] = {};
    used.clear();
    for (std::size_t i = 0; i < palette.size(); ++i)
        if (inUse[i]) {
            // The size before the push is the entry's new index, at most 255.
            renumbered[i] = std::uint8_t(used.size());
            used.push_back(palette[i]);
        }
    for (int y = 0; y < indices.height(); ++y) {
        std::uint8_t* row = indices.row(y);
        for (int x = 0; x < indices.width(); ++x)
            row[x] = renumbered[row[x]];
    }
    return true;
}

// Formats without an alpha channel are opaque by definition; otherwise the scan stops at the first
// alpha below 255.
bool isOpaque(const PixelView& pixels)
{
    if (pixels.format() != PixelFormat::Rgba32)
        return true;
    for (int y = 0; y < pixels.height(); ++y) {
        const std::uint8_t* p = pixels.row(y);
        for (int x = 0; x < pixels.width(); ++x)
            if (p[4 * x + 3] != 255)
                return false;
    }
    return true;
}

// Orientation 1, values outside 1 to 8 and empty buffers change nothing and still return Ok.
Status applyOrientation(PixelBuffer& pixels, int orientation)
{
    if (orientation <= 1 || orientation > 8 || pixels.empty())
        return Status::Ok;
    const int w = pixels.width();
    const int h = pixels.height();
    // Orientations 5 to 8 exchange rows and columns, so the new buffer's width is the old height.
    const bool swap = orientation >= 5;
    PixelBuffer out;
    if (Status s = PixelBuffer::allocate(swap ? h : w, swap ? w : h, pixels.format(), out); s != Status::Ok)
        return s;
    const std::size_t bpp = std::size_t(pixels.bytesPerPixel());
    // For each source pixel (x, y) the EXIF tag tells where it lands.
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = pixels.row(y);
        for (int x = 0; x < w; ++x) {
            // For a 4x3 image and orientation 6 the result is 3x4: the top left pixel (0, 0) lands
            // at (2, 0), the top right, and (3, 2) lands at (0, 3).
            int dx = x, dy = y;
            switch (orientation) {
            case 2: dx = w - 1 - x; break;                        // mirror horizontally
            case 3: dx = w - 1 - x; dy = h - 1 - y; break;        // rotate 180
            case 4: dy = h - 1 - y; break;                        // mirror vertically
            case 5: dx = y; dy = x; break;                        // transpose
            case 6: dx = h - 1 - y; dy = x; break;                // rotate 90 clockwise
            case 7: dx = h - 1 - y; dy = w - 1 - x; break;        // transverse
            case 8: dx = y; dy = w - 1 - x; break;                // rotate 90 counter-clockwise
            default: break;
            }
            std::memcpy(out.row(dy) + std::size_t(dx) * bpp, src + std::size_t(x) * bpp, bpp);
        }
    }
    pixels = std::move(out);
    return Status::Ok;
}

// Shrinks by averaging blocks of factorX by factorY pixels, each channel on its own, alpha
// included. Sizes round up, so a width of 5 with factor 2 gives 3 columns, the last averaged from
// a single source column.
Status reduceByFactor(const PixelBuffer& src, int factorX, int factorY, PixelBuffer& out)
{
    if (src.empty())
        return Status::EmptyObject;
    if (factorX < 1 || factorY < 1)
        return Status::InvalidParameter;
    const int w = ceilDiv(src.width(), factorX);
    const int h = ceilDiv(src.height(), factorY);
    PixelBuffer result;
    if (Status s = PixelBuffer::allocate(w, h, src.format(), result); s != Status::Ok)
        return s;
    const std::size_t bpp = std::size_t(src.bytesPerPixel());
    // One running sum per channel of an output row, so the source is read row by row in memory
    // order; it is reset for each output row.
    std::vector<std::uint32_t> sums(std::size_t(w) * bpp);
    for (int oy = 0; oy < h; ++oy) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int y0 = oy * factorY;
        const int y1 = std::min(src.height(), y0 + factorY);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* p = src.row(y);
            for (int x = 0; x < src.width(); ++x)
                for (std::size_t c = 0; c < bpp; ++c)
                    sums[std::size_t(x / factorX) * bpp + c] += p[std::size_t(x) * bpp + c];
        }
        std::uint8_t* d = result.row(oy);
        for (int ox = 0; ox < w; ++ox) {
            const int x0 = ox * factorX;
            // The number of source pixels really in the block, smaller at the right and bottom
            // edges; dividing by the full block there would darken them. Adding half the count
            // rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
            const auto count = std::uint32_t((std::min(src.width(), x0 + factorX) - x0) * (y1 - y0));
            for (std::size_t c = 0; c < bpp; ++c)
                d[std::size_t(ox) * bpp + c] = std::uint8_t((sums[std::size_t(ox) * bpp + c] + count / 2) / count);
        }
    }
    out = std::move(result);
    return Status::Ok;
}

// Widens to Rgba32 with every pixel opaque, and does nothing if the format is already that.
Status allowTransparency(PixelBuffer& pixels)
{
    if (pixels.format() == PixelFormat::Rgba32)
        return Status::Ok;
    PixelBuffer wide;
    if (Status s = convertPixels(pixels, PixelFormat::Rgba32, wide); s != Status::Ok)
        return s;
    pixels = std::move(wide);
    return Status::Ok;
}

// The buffer must be Rgba32, as offsets and lengths count four bytes per pixel. The rectangle is
// cut to the image: in one 10 pixels wide, x = -3 with width 5 clears columns 0 and 1. Colour
// bytes are zeroed along with alpha.
void clearToTransparent(PixelBuffer& pixels, int x, int y, int width, int height)
{
    const int x0 = std::clamp(x, 0, pixels.width());
    const int x1 = std::clamp(x + width, x0, pixels.width());
    const int y0 = std::clamp(y, 0, pixels.height());
    const int y1 = std::clamp(y + height, y0, pixels.height());
    for (int row = y0; row < y1; ++row)
        std::memset(pixels.row(row) + std::size_t(x0) * 4, 0, std::size_t(x1 - x0) * 4);
}

// Spreads the top left pixel of each cell over its whole cell in the first `rows` rows. Both cell
// sizes must be at least 1, since they are used as divisors.
void fillFromCellCorners(PixelBuffer& pixels, int cellWidth, int cellHeight, int rows)
{
    const std::size_t bpp = std::size_t(pixels.bytesPerPixel());
    const std::size_t rowBytes = std::size_t(pixels.width()) * bpp;
    rows = std::min(rows, pixels.height());
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* row = pixels.row(y);
        // Copies the cell's first row, which the top-down order has already filled sideways. With
        // cells 8 high, row 13 copies row 8.
        if (y % cellHeight != 0) {
            std::memcpy(row, pixels.row(y - y % cellHeight), rowBytes);
            continue;
        }
        if (cellWidth == 1)
            continue;
        // Corner pixels are skipped and so keep their value while the rest of their cell is copied
        // from them.
        for (int x = 0; x < pixels.width(); ++x)
            if (x % cellWidth != 0)
                std::memcpy(row + std::size_t(x) * bpp, row + std::size_t(x - x % cellWidth) * bpp, bpp);
    }
}

// Makes the given rows transparent and records why they are missing and what share arrived. If
// widening fails, neither the pixels nor the completeness has changed.
Status markRowsMissing(Picture& picture, int firstRow, int rowCount, Shortfall why, double arrived)
{
    PixelBuffer& pixels = picture.pixels;
    // The end is computed before firstRow is clamped, so a range starting at -5 with 10 rows
    // covers rows 0 to 4, not 0 to 9. Bounding firstRow by the end then keeps the count from going
    // negative.
    const int end = std::clamp(firstRow + rowCount, 0, pixels.height());
    firstRow = std::clamp(firstRow, 0, end);
    if (pixels.format() != PixelFormat::Rgba32) {
        // Only the rows that arrived are widened; the others are cleared.
        PixelBuffer wide;
        if (Status s = PixelBuffer::allocate(pixels.width(), pixels.height(), PixelFormat::Rgba32, wide);
            s != Status::Ok)
            return s;
        for (int y = 0; y < pixels.height(); ++y)
            if (y < firstRow || y >= end)
                convertRow(pixels.row(y), pixels.format(), wide.row(y), PixelFormat::Rgba32, pixels.width());
        pixels = std::move(wide);
    }
    // Needed on both paths: after widening, these rows of the new buffer are still uninitialised,
    // and an Rgba32 picture still holds whatever was there before.
    clearToTransparent(pixels, 0, firstRow, pixels.width(), end - firstRow);
    picture.completeness = {why, std::clamp(arrived, 0.0, 1.0)};
    return Status::Ok;
}

}  // namespace imaging
