#include "imaging/codecs/TiffChunks.h"

#include <algorithm>
#include <new>

namespace imaging::codecs::tiff::detail {

namespace {

// The most decoded bytes a byte of each compression can make.
constexpr std::uint64_t kPackBitsBest = 64;  // a run of 128 bytes from 2
// A code of at most 12 bits stands for at most 4,096 bytes: under 2,731 a
// byte.
constexpr std::uint64_t kLzwBest = 2731;
constexpr std::uint64_t kDeflateBest = 1032;
// A block of 64 8-bit samples costs at least a bit.
constexpr std::uint64_t kJpegBest = 64 * 8;

// 0 when no ratio is known (newer codecs: their own limits and libtiff's
// allocation cap bound them).
std::uint64_t bestRatio(TIFF* tif)
{
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return kPackBitsBest;
    case COMPRESSION_LZW: return kLzwBest;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return kDeflateBest;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return kJpegBest;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // A row the same as the one above costs group 4 a single bit.
        return 8 * std::max<std::uint64_t>(1, std::uint64_t(TIFFScanlineSize64(tif)));
    default: return 0;
    }
}

}  // namespace

Status ChunkTable::read(TIFF* tif, std::uint64_t fileSize)
{
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0 || count > kMaxChunks)
        return Status::CorruptData;
    try {
        inFile_.assign(count, false);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    std::uint64_t held = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &err);
        // An entry of no bytes is a table that disagrees with its picture
        // (one that stores fewer entries than the picture has strips reads
        // as zeros), not data that did not arrive.
        if (err || bytes == 0)
            return Status::CorruptData;
        inFile_[i] = offset <= fileSize && bytes <= fileSize - offset;
        held += inFile_[i] ? bytes : 0;
    }
    const std::uint64_t chunkBytes = std::uint64_t(tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
    const std::uint64_t ratio = bestRatio(tif);
    if (held == 0 || (ratio > 0 && claimsBeyondData(chunkBytes * count, held, ratio)))
        return Status::TruncatedData;
    return Status::Ok;
}

void Losses::lose(int x, int y, int width, int height, Shortfall why)
{
    if (width <= 0 || height <= 0)
        return;
    if (why_ == Shortfall::None)
        why_ = why;
    if (!lost_.empty()) {
        Area& last = lost_.back();
        if (last.x == x && last.width == width && last.y + last.height == y) {
            last.height += height;
            return;
        }
        if (last.y == y && last.height == height && last.x + last.width == x) {
            last.width += width;
            return;
        }
    }
    lost_.push_back({x, y, width, height});
}

bool Losses::all(const PixelBuffer& pixels) const
{
    std::uint64_t area = 0;
    for (const Area& a : lost_)
        area += std::uint64_t(a.width) * std::uint64_t(a.height);
    return area >= std::uint64_t(pixels.width()) * std::uint64_t(pixels.height());
}

Status Losses::apply(Picture& picture) const
{
    if (lost_.empty())
        return Status::Ok;
    if (Status s = allowTransparency(picture.pixels); s != Status::Ok)
        return s;
    double area = 0;
    for (const Area& a : lost_) {
        clearToTransparent(picture.pixels, a.x, a.y, a.width, a.height);
        area += double(a.width) * double(a.height);
    }
    const double total = double(picture.width()) * double(picture.height());
    picture.completeness = {why_, std::max(0.0, 1 - area / total)};
    return Status::Ok;
}

}  // namespace imaging::codecs::tiff::detail
