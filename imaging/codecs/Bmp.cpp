#include "imaging/codecs/Bmp.h"

#include "imaging/codecs/Indexed.h"

#include "imaging/codecs/Jpeg.h"
#include "imaging/codecs/Png.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// Every read below is preceded by a size check against the span it reads
// from, and every size is computed in 64 bits: header fields are attacker
// controlled and a 32-bit product of width, bit count and height overflows
// long before the pixel cap is reached.

namespace imaging::codecs::bmp {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;      // BITMAPCOREHEADER (OS/2 1.x)
constexpr std::uint32_t kMinOs2HeaderSize = 16;    // OS/2 2.x may cut its 64-byte header short
constexpr std::uint32_t kInfoHeaderSize = 40;      // BITMAPINFOHEADER
constexpr std::uint32_t kV2HeaderSize = 52;        // RGB masks in the header
constexpr std::uint32_t kV3HeaderSize = 56;        // plus an alpha mask
constexpr std::uint32_t kMaxOs2HeaderSize = 64;
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kV5HeaderSize = 124;
constexpr std::uint32_t kMaxSniffedHeaderSize = 1024;

// Where the fields sit: in the file header (BITMAPFILEHEADER), and in the
// info header counted from its start. The decoder and the encoder both go
// by these; a header shorter than a field's end lacks that field.
constexpr std::size_t kFileSizeAt = 2;     // bfSize
constexpr std::size_t kPixelOffsetAt = 10; // bfOffBits
constexpr std::size_t kInfoSizeAt = 0;     // biSize, every version's first field
constexpr std::size_t kCoreWidthAt = 4;    // BITMAPCOREHEADER: 16-bit fields
constexpr std::size_t kCoreHeightAt = 6;
constexpr std::size_t kCoreBitCountAt = 10;
constexpr std::size_t kWidthAt = 4;        // BITMAPINFOHEADER and its successors
constexpr std::size_t kHeightAt = 8;
constexpr std::size_t kPlanesAt = 12;
constexpr std::size_t kBitCountAt = 14;
constexpr std::size_t kCompressionAt = 16;
constexpr std::size_t kSizeImageAt = 20;
constexpr std::size_t kXPixelsPerMetreAt = 24;
constexpr std::size_t kYPixelsPerMetreAt = 28;
constexpr std::size_t kColorsUsedAt = 32;
constexpr std::size_t kRedMaskAt = 40;     // V2 and later
constexpr std::size_t kGreenMaskAt = 44;
constexpr std::size_t kBlueMaskAt = 48;
constexpr std::size_t kAlphaMaskAt = 52;   // V3 and later
constexpr std::size_t kCsTypeAt = 56;      // V4 and later
constexpr std::size_t kIntentAt = 108;     // V5
constexpr std::size_t kProfileDataAt = 112;
constexpr std::size_t kProfileSizeAt = 116;
constexpr std::size_t kMaskBytes = 4;      // each mask after a BITMAPINFOHEADER

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;
// OS/2 2.x gives 3 and 4 other meanings.
constexpr std::uint32_t kOs2Huffman1D = 3;
constexpr std::uint32_t kOs2Rle24 = 4;

constexpr std::uint32_t kLcsSrgb = 0x73524742;          // 'sRGB'
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr std::uint32_t kLcsGmImages = 4;
constexpr std::int32_t kPixelsPerMetre = 3780;          // 96 DPI

// Runs paint at most 255 pixels per two bytes; delta, end-of-line and
// end-of-bitmap escapes only skip pixels, which stay transparent. A header
// claiming pixels its stream (up to its end of bitmap) cannot paint a
// tenth of is refused before the picture is made, but a picture this small
// is always drawn, however sparse.
constexpr std::uint64_t kRleMaxPixelsPerByte = 128;
constexpr std::uint64_t kRleAlwaysAllowedPixels = std::uint64_t{1} << 22;

// Big enough that FdSink passes each write straight to the file.
constexpr std::size_t kEncodeChunkBytes = std::size_t{4} << 20;

enum class Encoding { Rgb, Rle8, Rle4, Rle24, Bitfields, Jpeg, Png };

struct Layout {
    std::uint32_t headerSize = 0;
    bool core = false;
    bool os2 = false;
    int width = 0;
    int height = 0;  // rows of the picture (an icon's header counts the mask too)
    bool topDown = false;
    int bitCount = 0;
    Encoding encoding = Encoding::Rgb;
    std::uint32_t sizeImage = 0;
    std::uint32_t colorsUsed = 0;
    std::uint32_t masks[4] = {};    // red, green, blue, alpha as stored
    bool alphaMaskGiven = false;    // the header (or BI_ALPHABITFIELDS) has an alpha mask field
    std::uint64_t tableStart = 0;   // colour table, from the start of the info header
    int entrySize = 4;              // RGBQUAD; RGBTRIPLE for core headers
    std::uint32_t csType = 0;
    std::uint32_t profileOffset = 0;
    std::uint32_t profileSize = 0;

    bool indexed() const
    {
        return bitCount <= 8 &&
               (encoding == Encoding::Rgb || encoding == Encoding::Rle8 || encoding == Encoding::Rle4);
    }
    std::uint64_t declaredColours() const
    {
        return colorsUsed ? colorsUsed : (std::uint64_t{1} << bitCount);
    }
};

Status validateBitCount(const Layout& l)
{
    switch (l.encoding) {
    case Encoding::Rgb:
        switch (l.bitCount) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32:
            return Status::Ok;
        case 48: case 64:
            return Status::UnsupportedFeature;
        default:
            return Status::CorruptData;
        }
    case Encoding::Rle8:
        return l.bitCount == 8 ? Status::Ok : Status::CorruptData;
    case Encoding::Rle4:
        return l.bitCount == 4 ? Status::Ok : Status::CorruptData;
    case Encoding::Rle24:
        return l.bitCount == 24 ? Status::Ok : Status::CorruptData;
    case Encoding::Bitfields:
        // 1-bit "bit fields" is OS/2 Huffman 1D under a Windows-sized header.
        return l.bitCount == 16 || l.bitCount == 24 || l.bitCount == 32 ? Status::Ok : Status::UnsupportedFeature;
    case Encoding::Jpeg:
    case Encoding::Png:
        return Status::Ok;
    }
    return Status::CorruptData;
}

Status encodingFor(std::uint32_t compression, bool os2, Encoding& out)
{
    if (os2) {
        switch (compression) {
        case kBiRgb: out = Encoding::Rgb; return Status::Ok;
        case kBiRle8: out = Encoding::Rle8; return Status::Ok;
        case kBiRle4: out = Encoding::Rle4; return Status::Ok;
        case kOs2Rle24: out = Encoding::Rle24; return Status::Ok;
        case kOs2Huffman1D:
        default: return Status::UnsupportedFeature;
        }
    }
    switch (compression) {
    case kBiRgb: out = Encoding::Rgb; return Status::Ok;
    case kBiRle8: out = Encoding::Rle8; return Status::Ok;
    case kBiRle4: out = Encoding::Rle4; return Status::Ok;
    case kBiBitfields:
    case kBiAlphaBitfields: out = Encoding::Bitfields; return Status::Ok;
    case kBiJpeg: out = Encoding::Jpeg; return Status::Ok;
    case kBiPng: out = Encoding::Png; return Status::Ok;
    default: return Status::UnsupportedFeature;  // CMYK and other printer-only variants
    }
}

Status parseHeader(Bytes dib, bool icon, Layout& l)
{
    if (dib.size() < 4)
        return Status::TruncatedData;
    const std::uint32_t size = le32(dib.data() + kInfoSizeAt);
    if (size < kCoreHeaderSize || (size > kCoreHeaderSize && size < kMinOs2HeaderSize))
        return Status::CorruptData;
    if (dib.size() < size)
        return Status::TruncatedData;
    const std::uint8_t* h = dib.data();
    l.headerSize = size;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t compression = kBiRgb;
    if (size == kCoreHeaderSize) {
        l.core = true;
        l.entrySize = 3;
        width = le16(h + kCoreWidthAt);
        height = le16(h + kCoreHeightAt);
        l.bitCount = le16(h + kCoreBitCountAt);
    } else {
        l.os2 = size <= kMaxOs2HeaderSize && size != kInfoHeaderSize && size != kV2HeaderSize &&
                size != kV3HeaderSize;
        // OS/2 2.x headers may end after any field: the ones they lack are zero.
        auto field = [&](std::size_t at) -> std::uint32_t { return size >= at + 4 ? le32(h + at) : 0; };
        width = le32s(h + kWidthAt);
        height = le32s(h + kHeightAt);
        l.bitCount = le16(h + kBitCountAt);
        compression = field(kCompressionAt);
        l.sizeImage = field(kSizeImageAt);
        l.colorsUsed = field(kColorsUsedAt);
        if (!l.os2 && size >= kV2HeaderSize) {
            l.masks[0] = field(kRedMaskAt);
            l.masks[1] = field(kGreenMaskAt);
            l.masks[2] = field(kBlueMaskAt);
        }
        if (!l.os2 && size >= kV3HeaderSize) {
            l.masks[3] = field(kAlphaMaskAt);
            l.alphaMaskGiven = true;
        }
        if (!l.os2 && size >= kV4HeaderSize)
            l.csType = field(kCsTypeAt);
        if (!l.os2 && size >= kV5HeaderSize) {
            l.profileOffset = field(kProfileDataAt);
            l.profileSize = field(kProfileSizeAt);
        }
    }
    if (Status s = encodingFor(compression, l.os2, l.encoding); s != Status::Ok)
        return s;

    if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min())
        return Status::CorruptData;
    l.topDown = height < 0;
    height = height < 0 ? -height : height;
    if (icon)
        height /= 2;
    if (height == 0)
        return Status::CorruptData;
    l.width = int(width);
    l.height = int(height);
    if (Status s = validateBitCount(l); s != Status::Ok)
        return s;

    l.tableStart = size;
    if (l.encoding == Encoding::Bitfields && size < kV2HeaderSize) {
        // BITMAPINFOHEADER: the masks follow the header.
        const std::uint32_t count = compression == kBiAlphaBitfields ? 4 : 3;
        if (dib.size() < std::uint64_t(size) + kMaskBytes * count)
            return Status::TruncatedData;
        for (std::uint32_t i = 0; i < count; ++i)
            l.masks[i] = le32(h + size + kMaskBytes * i);
        l.alphaMaskGiven = count == 4;
        l.tableStart = size + kMaskBytes * count;
    }
    return Status::Ok;
}

struct Palette {
    std::array<std::array<std::uint8_t, 3>, 256> rgb{};  // entries the file lacks stay black
    bool grey = true;
};

// Reads what the file has of the colour table before `end`: declared counts
// above 2^bitCount or beyond the pixel offset are common writer mistakes.
void readPalette(Bytes dib, const Layout& l, std::uint64_t end, Palette& palette)
{
    end = std::min<std::uint64_t>(end, dib.size());
    const std::uint64_t room = end > l.tableStart ? (end - l.tableStart) / std::uint64_t(l.entrySize) : 0;
    const std::uint64_t count =
        std::min({l.declaredColours(), std::uint64_t{1} << l.bitCount, room, std::uint64_t{256}});
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = dib.data() + l.tableStart + i * std::uint64_t(l.entrySize);
        palette.rgb[i] = {p[2], p[1], p[0]};
        palette.grey = palette.grey && p[0] == p[1] && p[1] == p[2];
    }
}

struct Rgba {
    std::uint8_t r, g, b, a;
};

// One colour field of a bit-field pixel, scaled to 8 bits with rounding so a
// full field is 255 and 5 bits map v to (v*255+15)/31. Exact scaling is our
// choice: readers that shift a narrow field up (v << 3) never reach white.
class Channel {
public:
    bool setup(std::uint32_t mask)
    {
        mask_ = mask;
        if (!mask) {
            lut_.assign(1, 0);
            return true;
        }
        shift_ = std::countr_zero(mask);
        max_ = mask >> shift_;
        if ((max_ & (max_ + 1)) != 0)
            return false;  // not contiguous
        if (max_ <= 0xFFFF) {
            lut_.resize(std::size_t(max_) + 1);
            for (std::uint32_t v = 0; v <= max_; ++v)
                lut_[v] = scale(v);
        } else {
            lut_.clear();
        }
        return true;
    }
    std::uint8_t operator()(std::uint32_t pixel) const
    {
        const std::uint32_t v = (pixel & mask_) >> shift_;
        return lut_.empty() ? scale(v) : lut_[v];
    }
    std::uint32_t mask() const { return mask_; }

private:
    std::uint8_t scale(std::uint32_t v) const
    {
        return std::uint8_t((std::uint64_t(v) * 255 + max_ / 2) / max_);
    }
    std::uint32_t mask_ = 0;
    int shift_ = 0;
    std::uint32_t max_ = 0;
    std::vector<std::uint8_t> lut_;
};

template <int BytesPerPixel>
std::uint32_t readPixel(const std::uint8_t* row, std::size_t x)
{
    const std::uint8_t* p = row + x * BytesPerPixel;
    if constexpr (BytesPerPixel == 2)
        return le16(p);
    else if constexpr (BytesPerPixel == 3)
        return le24(p);
    else
        return le32(p);
}

std::uint8_t paletteIndex(const std::uint8_t* row, std::size_t x, int bitCount)
{
    switch (bitCount) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 2: return (row[x >> 2] >> (6 - 2 * (x & 3))) & 3;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    default: return row[x];
    }
}

// Full-resolution rows get their own instantiation: a constant stride lets
// the compiler vectorise the common 24- and 32-bit loops.
template <bool Contiguous, typename Fetch>
void emitRowAt(PixelFormat format, std::uint8_t* dst, int width, std::size_t step, const Fetch& fetch)
{
    const std::size_t n = std::size_t(width);
    auto at = [step](std::size_t x) { return Contiguous ? x : x * step; };
    switch (format) {
    case PixelFormat::Gray8:
        for (std::size_t x = 0; x < n; ++x)
            dst[x] = fetch(at(x)).r;
        return;
    case PixelFormat::Rgb24:
        for (std::size_t x = 0; x < n; ++x) {
            const Rgba c = fetch(at(x));
            dst[3 * x] = c.r;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.b;
        }
        return;
    case PixelFormat::Rgba32:
        for (std::size_t x = 0; x < n; ++x) {
            const Rgba c = fetch(at(x));
            dst[4 * x] = c.r;
            dst[4 * x + 1] = c.g;
            dst[4 * x + 2] = c.b;
            dst[4 * x + 3] = c.a;
        }
        return;
    }
}

template <typename Fetch>
void emitRow(PixelFormat format, std::uint8_t* dst, int width, std::size_t step, const Fetch& fetch)
{
    if (step == 1)
        emitRowAt<true>(format, dst, width, step, fetch);
    else
        emitRowAt<false>(format, dst, width, step, fetch);
}

// How the uncompressed rows of one picture are laid out in the file, and
// how many of them (in file order) it holds.
struct Rows {
    const std::uint8_t* base = nullptr;
    std::uint64_t stride = 0;
    int height = 0;
    bool topDown = false;
    std::uint64_t present = 0;
    std::uint64_t storedIndex(std::uint64_t y) const { return topDown ? y : std::uint64_t(height) - 1 - y; }
    bool has(std::uint64_t y) const { return storedIndex(y) < present; }  // y counted from the top
    const std::uint8_t* stored(std::uint64_t y) const { return base + storedIndex(y) * stride; }
};

std::uint64_t strideFor(int width, int bitCount)
{
    return (std::uint64_t(width) * std::uint64_t(bitCount) + 31) / 32 * 4;
}

// Alpha that is all zero is the usual writer mistake (XRGB written as ARGB),
// and all at maximum says nothing: only values in between make it Rgba32.
struct AlphaSummary {
    bool anyNonZero = false;
    bool allMax = true;
};

template <int BytesPerPixel>
AlphaSummary summariseAlpha(const Rows& rows, int width, std::uint32_t mask)
{
    std::uint32_t any = 0;
    std::uint32_t all = mask;
    for (int y = 0; y < rows.height; ++y) {
        if (!rows.has(std::uint64_t(y)))
            continue;
        const std::uint8_t* row = rows.stored(std::uint64_t(y));
        for (int x = 0; x < width; ++x) {
            const std::uint32_t a = readPixel<BytesPerPixel>(row, std::size_t(x)) & mask;
            any |= a;
            all &= a;
        }
        if (any && all != mask)
            break;  // already known to vary
    }
    return {any != 0, all == mask};
}

AlphaSummary summariseAlpha(const Rows& rows, int width, int bitCount, std::uint32_t mask)
{
    switch (bitCount) {
    case 16: return summariseAlpha<2>(rows, width, mask);
    case 24: return summariseAlpha<3>(rows, width, mask);
    default: return summariseAlpha<4>(rows, width, mask);
    }
}

// The icon's AND mask: one bit per pixel, set for transparent. A short
// mask leaves the rows it lacks opaque.
struct Mask {
    Rows rows;
    bool present(std::uint64_t topY) const { return rows.has(topY); }
};

bool maskHasTransparency(const Mask& mask, int width)
{
    for (int y = 0; y < mask.rows.height; ++y) {
        if (!mask.present(std::uint64_t(y)))
            continue;
        const std::uint8_t* row = mask.rows.stored(std::uint64_t(y));
        for (int x = 0; x < width; ++x)
            if (paletteIndex(row, std::size_t(x), 1))
                return true;
    }
    return false;
}

void applyMask(const Mask& mask, std::uint64_t topY, std::uint8_t* dst, int width, std::size_t step)
{
    if (!mask.present(topY))
        return;
    const std::uint8_t* row = mask.rows.stored(topY);
    for (int x = 0; x < width; ++x)
        if (paletteIndex(row, std::size_t(x) * step, 1))
            dst[4 * std::size_t(x) + 3] = 0;
}

std::size_t reductionStep(int width, int height, const DecodeRequest& request)
{
    if (!request.reduced())
        return 1;
    const int step = std::min(width / request.targetWidth, height / request.targetHeight);
    return std::size_t(std::max(1, step));
}

struct DirectModel {
    enum class Kind { Bgr24, Bgra32, Masked } kind = Kind::Masked;
    Channel red, green, blue, alpha;
    bool useAlpha = false;
};

Status setupDirectModel(const Layout& l, bool icon, DirectModel& model)
{
    std::uint32_t masks[4] = {};
    if (l.encoding == Encoding::Bitfields) {
        std::copy(l.masks, l.masks + 3, masks);
        if (l.alphaMaskGiven)
            masks[3] = l.masks[3];
    }
    // BI_RGB has fixed colour masks; so do bit-field headers that left them
    // all zero.
    if (l.encoding == Encoding::Rgb || (masks[0] | masks[1] | masks[2]) == 0) {
        if (l.bitCount == 16) {
            masks[0] = 0x7C00;
            masks[1] = 0x03E0;
            masks[2] = 0x001F;
        } else {
            masks[0] = 0x00FF0000;
            masks[1] = 0x0000FF00;
            masks[2] = 0x000000FF;
        }
    }
    // 32-bit BI_RGB leaves the fourth byte unused, except that icons keep
    // alpha there and V3 and later headers can name it.
    if (l.encoding == Encoding::Rgb && l.bitCount == 32)
        masks[3] = icon ? 0xFF000000u : (l.alphaMaskGiven ? l.masks[3] : 0);
    const std::uint32_t fieldBits = l.bitCount == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << l.bitCount) - 1;
    for (std::uint32_t& m : masks)
        m &= fieldBits;
    if (!model.red.setup(masks[0]) || !model.green.setup(masks[1]) || !model.blue.setup(masks[2]) ||
        !model.alpha.setup(masks[3]))
        return Status::CorruptData;
    if (l.bitCount == 24 && l.encoding == Encoding::Rgb)
        model.kind = DirectModel::Kind::Bgr24;
    else if (l.bitCount == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF &&
             (masks[3] == 0 || masks[3] == 0xFF000000u))
        model.kind = DirectModel::Kind::Bgra32;
    return Status::Ok;
}

template <int BytesPerPixel>
void emitMaskedRow(const DirectModel& m, PixelFormat format, const std::uint8_t* src, std::uint8_t* dst, int width,
                   std::size_t step)
{
    emitRow(format, dst, width, step, [&](std::size_t x) {
        const std::uint32_t v = readPixel<BytesPerPixel>(src, x);
        return Rgba{m.red(v), m.green(v), m.blue(v), m.useAlpha ? m.alpha(v) : std::uint8_t(255)};
    });
}

void emitDirectRow(const DirectModel& m, int bitCount, PixelFormat format, const std::uint8_t* src,
                   std::uint8_t* dst, int width, std::size_t step)
{
    switch (m.kind) {
    case DirectModel::Kind::Bgr24:
        emitRow(format, dst, width, step, [src](std::size_t x) {
            const std::uint8_t* p = src + 3 * x;
            return Rgba{p[2], p[1], p[0], 255};
        });
        return;
    case DirectModel::Kind::Bgra32:
        emitRow(format, dst, width, step, [src, alpha = m.useAlpha](std::size_t x) {
            const std::uint8_t* p = src + 4 * x;
            return Rgba{p[2], p[1], p[0], alpha ? p[3] : std::uint8_t(255)};
        });
        return;
    case DirectModel::Kind::Masked:
        switch (bitCount) {
        case 16: emitMaskedRow<2>(m, format, src, dst, width, step); return;
        case 24: emitMaskedRow<3>(m, format, src, dst, width, step); return;
        default: emitMaskedRow<4>(m, format, src, dst, width, step); return;
        }
    }
}

Status decodeUncompressed(Bytes dib, const Layout& l, std::uint64_t pixelStart, const Palette& palette, bool icon,
                          const DecodeRequest& request, Picture& out)
{
    const std::uint64_t stride = strideFor(l.width, l.bitCount);
    const std::uint64_t lastRow = (std::uint64_t(l.width) * std::uint64_t(l.bitCount) + 7) / 8;
    const std::uint64_t available = dib.size() - pixelStart;
    // The last row may lack its padding; a file cut shorter holds the rows
    // before the cut, in file order (from the bottom, mostly). The product
    // fits: stride < 2^33 and height < 2^31.
    const std::uint64_t present = available >= stride * std::uint64_t(l.height - 1) + lastRow
                                      ? std::uint64_t(l.height)
                                      : available / stride;
    if (present == 0 || claimsBeyondData(std::uint64_t(l.height), present, 1))
        return Status::TruncatedData;
    const Rows rows{dib.data() + pixelStart, stride, l.height, l.topDown, present};

    Mask mask;
    bool useMask = false;
    DirectModel model;
    if (!l.indexed()) {
        if (Status s = setupDirectModel(l, icon, model); s != Status::Ok)
            return s;
        if (model.alpha.mask()) {
            const AlphaSummary alpha = summariseAlpha(rows, l.width, l.bitCount, model.alpha.mask());
            model.useAlpha = alpha.anyNonZero && !alpha.allMax;
            // An icon whose alpha is in use ignores its AND mask.
            useMask = icon && !alpha.anyNonZero;
        } else {
            useMask = icon;
        }
    } else {
        useMask = icon;
    }
    if (useMask) {
        const std::uint64_t maskStart = pixelStart + stride * std::uint64_t(l.height);
        const std::uint64_t maskStride = strideFor(l.width, 1);
        const std::uint64_t maskBytes = maskStart < dib.size() ? dib.size() - maskStart : 0;
        mask.rows = Rows{dib.data() + std::min<std::uint64_t>(maskStart, dib.size()), maskStride, l.height, l.topDown,
                         maskBytes / maskStride};
        // Icons made from a V5 bitmap sometimes carry its profile where the
        // mask belongs; profile bytes are no mask.
        const std::uint64_t maskEnd = maskStart + maskStride * std::uint64_t(l.height);
        const bool profileInMask = l.csType == kProfileEmbedded && l.profileSize > 0 &&
                                   l.profileOffset < maskEnd &&
                                   std::uint64_t(l.profileOffset) + l.profileSize > maskStart;
        useMask = !profileInMask && maskHasTransparency(mask, l.width);
    }

    PixelFormat format = PixelFormat::Rgb24;
    if (useMask || model.useAlpha)
        format = PixelFormat::Rgba32;
    else if (l.indexed() && palette.grey)
        format = PixelFormat::Gray8;

    const std::size_t step = icon ? 1 : reductionStep(l.width, l.height, request);
    const int outWidth = int(ceilDiv<std::uint64_t>(std::uint64_t(l.width), step));
    const int outHeight = int(ceilDiv<std::uint64_t>(std::uint64_t(l.height), step));
    Picture picture;
    if (Status s = PixelBuffer::allocate(outWidth, outHeight, format, picture.pixels); s != Status::Ok)
        return s;
    int firstMissing = outHeight, missing = 0;  // output rows the file lacks: one run, at one end
    for (int oy = 0; oy < outHeight; ++oy) {
        const std::uint64_t y = std::uint64_t(oy) * step;
        if (!rows.has(y)) {
            firstMissing = std::min(firstMissing, oy);
            ++missing;
            continue;
        }
        const std::uint8_t* src = rows.stored(y);
        std::uint8_t* dst = picture.pixels.row(oy);
        if (l.indexed()) {
            emitRow(format, dst, outWidth, step, [src, &palette, bits = l.bitCount](std::size_t x) {
                const auto& c = palette.rgb[paletteIndex(src, x, bits)];
                return Rgba{c[0], c[1], c[2], 255};
            });
        } else {
            emitDirectRow(model, l.bitCount, format, src, dst, outWidth, step);
        }
        if (useMask)
            applyMask(mask, y, dst, outWidth, step);
        // An embedded profile joins the picture after its rows, and a
        // picture cut short is made anew when its rows are all read.
        if (l.csType != kProfileEmbedded && missing == 0 && present == std::uint64_t(l.height))
            request.rowsFinal(picture, oy + 1);
    }
    if (missing > 0)
        if (Status s = markRowsMissing(picture, firstMissing, missing, Shortfall::CutShort,
                                       double(present) / double(l.height));
            s != Status::Ok)
            return s;
    out = std::move(picture);
    return Status::Ok;
}

// RLE pixels that the stream never paints (skipped by a delta, or left when
// it ends early) are transparent: that is what delta escapes are used for,
// and a cut-off stream then shows what it did paint over nothing instead of
// over an invented colour. Our choice, kept on purpose: other readers paint
// them with the first palette colour or black.
class RleCanvas {
public:
    Status allocate(const Layout& l)
    {
        width_ = l.width;
        height_ = l.height;
        topDown_ = l.topDown;
        if (Status s = PixelBuffer::allocate(width_, height_, PixelFormat::Rgba32, pixels_); s != Status::Ok)
            return s;
        std::memset(pixels_.data(), 0, pixels_.byteSize());
        return Status::Ok;
    }
    // Clipped: a run past the row's end paints nothing further.
    void put(std::int64_t& x, std::int64_t y, const std::array<std::uint8_t, 3>& c)
    {
        if (x < width_ && y < height_) {
            std::uint8_t* p = pixels_.row(int(topDown_ ? y : height_ - 1 - y)) + 4 * std::size_t(x);
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
            ++painted_;
            ++x;
        }
    }
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint64_t painted() const { return painted_; }
    PixelBuffer& pixels() { return pixels_; }

private:
    PixelBuffer pixels_;
    int width_ = 0;
    int height_ = 0;
    bool topDown_ = false;
    std::uint64_t painted_ = 0;
};

// A canvas that only follows where the stream goes: what a stream reaches
// and how much of it is read, before any picture is made.
class RleReach {
public:
    explicit RleReach(const Layout& l) : width_(l.width), height_(l.height) {}
    void put(std::int64_t& x, std::int64_t y, const std::array<std::uint8_t, 3>&)
    {
        if (x < width_ && y < height_)
            ++x;
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
};

// Where a stream stopped.
struct RleEnd {
    bool proper = false;     // at its end of bitmap, or past the last row; not by running out
    std::size_t used = 0;    // bytes read
    std::int64_t rows = 0;   // stored rows passed
};

template <typename Canvas>
RleEnd runRle(Bytes stream, Encoding encoding, const Palette& palette, Canvas& canvas)
{
    const std::uint8_t* s = stream.data();
    const std::size_t n = stream.size();
    std::size_t i = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;  // in stored order
    const std::int64_t w = canvas.width();
    const std::int64_t h = canvas.height();
    // x and y are capped so no sequence of escapes can overflow them.
    auto advance = [&](std::int64_t count) { x = std::min(w, x + count); };
    while (y < h) {
        if (n - i < 2)
            return {false, i, y};
        const unsigned a = s[i];
        const unsigned b = s[i + 1];
        i += 2;
        if (a > 0) {
            // Encoded run of `a` pixels.
            if (encoding == Encoding::Rle24) {
                if (n - i < 2)
                    return {false, i, y};
                const std::array<std::uint8_t, 3> c = {s[i + 1], s[i], std::uint8_t(b)};
                i += 2;
                for (unsigned k = 0; k < a && x < w; ++k)
                    canvas.put(x, y, c);
            } else if (encoding == Encoding::Rle8) {
                for (unsigned k = 0; k < a && x < w; ++k)
                    canvas.put(x, y, palette.rgb[b]);
            } else {
                for (unsigned k = 0; k < a && x < w; ++k)
                    canvas.put(x, y, palette.rgb[(k & 1) ? (b & 15) : (b >> 4)]);
            }
            continue;
        }
        switch (b) {
        case 0:  // end of line
            x = 0;
            ++y;
            break;
        case 1:  // end of bitmap
            return {true, i, y};
        case 2:  // delta
            if (n - i < 2)
                return {false, i, y};
            advance(s[i]);
            y = std::min(h, y + s[i + 1]);
            i += 2;
            break;
        default: {  // absolute run of b pixels, padded to a 16-bit boundary
            const std::size_t bytes = encoding == Encoding::Rle8   ? b
                                      : encoding == Encoding::Rle4 ? (b + 1) / 2
                                                                   : 3 * std::size_t(b);
            const std::size_t have = std::min(bytes, n - i);
            const std::uint8_t* p = s + i;
            if (encoding == Encoding::Rle8) {
                for (std::size_t k = 0; k < have && x < w; ++k)
                    canvas.put(x, y, palette.rgb[p[k]]);
            } else if (encoding == Encoding::Rle4) {
                for (std::size_t k = 0; k < b && k / 2 < have && x < w; ++k)
                    canvas.put(x, y, palette.rgb[(k & 1) ? (p[k / 2] & 15) : (p[k / 2] >> 4)]);
            } else {
                for (std::size_t k = 0; k + 3 <= have && x < w; k += 3)
                    canvas.put(x, y, {p[k + 2], p[k + 1], p[k]});
            }
            if (have < bytes)
                return {false, i, y};
            i += std::min(bytes + (bytes & 1), n - i);
            break;
        }
        }
    }
    return {true, i, y};
}

Status decodeRle(Bytes dib, const Layout& l, std::uint64_t pixelStart, const Palette& palette, Picture& out)
{
    const Bytes stream = dib.subspan(std::size_t(pixelStart));
    const std::uint64_t pixels = std::uint64_t(l.width) * std::uint64_t(l.height);
    RleReach reach(l);
    const RleEnd end = runRle(stream, l.encoding, palette, reach);
    if (pixels > kRleAlwaysAllowedPixels && claimsBeyondData(pixels, end.used, kRleMaxPixelsPerByte))
        return Status::TruncatedData;
    RleCanvas canvas;
    if (Status s = canvas.allocate(l); s != Status::Ok)
        return s;
    runRle(stream, l.encoding, palette, canvas);
    if (!end.proper && canvas.painted() == 0)
        return Status::TruncatedData;
    Picture picture;
    if (canvas.painted() == pixels) {
        const PixelFormat format =
            l.encoding != Encoding::Rle24 && palette.grey ? PixelFormat::Gray8 : PixelFormat::Rgb24;
        if (Status s = convertPixels(canvas.pixels(), format, picture.pixels); s != Status::Ok)
            return s;
    } else {
        picture.pixels = std::move(canvas.pixels());
    }
    // What the stream never reached is transparent already.
    if (!end.proper)
        picture.completeness = {Shortfall::CutShort, double(end.rows) / double(l.height)};
    out = std::move(picture);
    return Status::Ok;
}

bool startsWithJpeg(Bytes b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

// Straight to the named format's codec: only that format is accepted, which
// also keeps a BMP that embeds a BMP from recursing.
Status decodeEmbedded(Bytes dib, const Layout& l, std::uint64_t pixelStart, const DecodeRequest& request,
                      Picture& out)
{
    Bytes payload = dib.subspan(std::size_t(pixelStart));
    if (l.sizeImage && l.sizeImage < payload.size())
        payload = payload.first(l.sizeImage);
    const bool jpegPayload = l.encoding == Encoding::Jpeg;
    const Bytes head = payload.first(std::min(payload.size(), kSniffBytes));
    if (!(jpegPayload ? jpeg::sniff(head) : png::sniff(head)))
        return Status::CorruptData;
    return jpegPayload ? jpeg::decode(payload, request, out) : png::decode(payload, request, out);
}

// The profile travels with the pixels into the outputs and is never
// applied: no colour management beyond what a format's pixels state.
void readProfile(Bytes dib, const Layout& l, Picture& picture)
{
    // PROFILE_LINKED names a file on the writer's machine: never followed.
    if (l.csType != kProfileEmbedded || l.profileSize == 0)
        return;
    if (std::uint64_t(l.profileOffset) + l.profileSize > dib.size() || l.profileOffset < l.headerSize)
        return;  // a broken profile reference does not spoil the pixels
    const std::uint8_t* p = dib.data() + l.profileOffset;
    picture.iccProfile.assign(p, p + l.profileSize);
}

// Where the pixels start when nothing says otherwise: right behind the
// colour table.
std::uint64_t defaultPixelStart(const Layout& l)
{
    if (l.indexed())
        return l.tableStart + l.declaredColours() * std::uint64_t(l.entrySize);
    // An optional, unused table.
    return l.tableStart + std::uint64_t(l.colorsUsed) * std::uint64_t(l.entrySize);
}

Status decodeDibImpl(Bytes dib, const DibOptions& options, const DecodeRequest& request, Picture& out)
{
    Layout l;
    if (Status s = parseHeader(dib, options.icon, l); s != Status::Ok)
        return s;
    std::uint64_t pixelStart = defaultPixelStart(l);
    // An offset into the header itself is a writer's mistake, not a place
    // to read pixels from.
    if (options.pixelOffset >= l.tableStart) {
        if (options.pixelOffset > dib.size())
            return Status::CorruptData;
        pixelStart = options.pixelOffset;
    } else if (pixelStart > dib.size()) {
        return Status::TruncatedData;
    }

    if (l.encoding == Encoding::Jpeg && l.bitCount == 24 && !startsWithJpeg(dib.subspan(std::size_t(pixelStart))))
        l.encoding = Encoding::Rle24;  // OS/2 2.x under a 40-byte header
    if (l.encoding == Encoding::Jpeg || l.encoding == Encoding::Png)
        return decodeEmbedded(dib, l, pixelStart, request, out);

    Palette palette;
    if (l.indexed())
        readPalette(dib, l, pixelStart, palette);
    Picture picture;
    Status s = l.encoding == Encoding::Rle8 || l.encoding == Encoding::Rle4 || l.encoding == Encoding::Rle24
                   ? decodeRle(dib, l, pixelStart, palette, picture)
                   : decodeUncompressed(dib, l, pixelStart, palette, options.icon, request, picture);
    if (s != Status::Ok)
        return s;
    readProfile(dib, l, picture);
    out = std::move(picture);
    return Status::Ok;
}

// How a picture is stored: grey as 8-bit indexes into a grey ramp, a
// picture that came with a colour table holding all its colours as 8-bit
// indexes into that, other opaque colour as B, G, R, colour with alpha as
// B, G, R, A in bit fields.
enum class StoredAs { Grey8, Indexed8, Bgr24, Bgra32 };

StoredAs storageFor(const PixelView& pixels)
{
    if (pixels.format() == PixelFormat::Gray8)
        return StoredAs::Grey8;
    return isOpaque(pixels) ? StoredAs::Bgr24 : StoredAs::Bgra32;
}

// A grey picture's colour table: entry v is grey level v, so the pixel
// bytes are the grey levels themselves.
constexpr std::uint32_t kGreyEntries = 256;
constexpr std::size_t kGreyTableBytes = kGreyEntries * 4;  // RGBQUAD

void toBgr(const std::uint8_t* src, PixelFormat format, std::uint8_t* dst, int width)
{
    const std::size_t n = std::size_t(width);
    if (format == PixelFormat::Rgb24) {
        for (std::size_t x = 0; x < n; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
        return;
    }
    for (std::size_t x = 0; x < n; ++x) {  // opaque Rgba32
        dst[3 * x] = src[4 * x + 2];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x];
    }
}

void toBgra(const std::uint8_t* src, std::uint8_t* dst, int width)
{
    for (std::size_t x = 0; x < std::size_t(width); ++x) {
        dst[4 * x] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x];
        dst[4 * x + 3] = src[4 * x + 3];
    }
}

Status encodeImpl(const EncodeSource& source, ByteSink& sink)
{
    const PixelView& pixels = source.pixels();
    const std::vector<std::uint8_t>& iccProfile = source.iccProfile();
    // Whether alpha is stored depends on every pixel.
    if (pixels.format() == PixelFormat::Rgba32)
        if (Status s = source.allRowsReady(); s != Status::Ok)
            return s;
    Indexed indexed;
    bool asIndices = false;
    if (Status s = indexedForm(source, true, indexed, asIndices); s != Status::Ok)
        return s;
    const StoredAs stored = asIndices ? StoredAs::Indexed8 : storageFor(pixels);
    const bool alpha = stored == StoredAs::Bgra32;
    const bool icc = !iccProfile.empty();
    const std::uint32_t headerSize = alpha || icc ? kV5HeaderSize : kInfoHeaderSize;
    const std::uint64_t width = std::uint64_t(pixels.width());
    const std::uint64_t height = std::uint64_t(pixels.height());
    const bool eightBit = stored == StoredAs::Grey8 || stored == StoredAs::Indexed8;
    const int bitCount = eightBit ? 8 : alpha ? 32 : 24;
    const std::uint64_t stride = strideFor(int(width), bitCount);
    const std::uint32_t tableEntries = stored == StoredAs::Grey8      ? kGreyEntries
                                       : stored == StoredAs::Indexed8 ? std::uint32_t(indexed.palette.size())
                                                                      : 0;
    const std::uint64_t tableBytes = std::uint64_t(tableEntries) * 4;  // RGBQUAD
    const std::uint64_t imageBytes = stride * height;
    const std::uint64_t pixelOffset = kFileHeaderSize + headerSize + tableBytes;
    const std::uint64_t fileSize = pixelOffset + imageBytes + iccProfile.size();
    if (fileSize > std::numeric_limits<std::uint32_t>::max())
        return Status::TooLarge;  // the format's size fields are 32-bit

    std::uint8_t header[kFileHeaderSize + kV5HeaderSize + kGreyTableBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    putLe32(header + kFileSizeAt, std::uint32_t(fileSize));
    putLe32(header + kPixelOffsetAt, std::uint32_t(pixelOffset));
    std::uint8_t* info = header + kFileHeaderSize;
    putLe32(info + kInfoSizeAt, headerSize);
    putLe32(info + kWidthAt, std::uint32_t(width));
    putLe32(info + kHeightAt, std::uint32_t(height));  // positive: bottom-up, what every reader handles
    putLe16(info + kPlanesAt, 1);
    putLe16(info + kBitCountAt, std::uint32_t(bitCount));
    putLe32(info + kCompressionAt, alpha ? kBiBitfields : kBiRgb);
    putLe32(info + kSizeImageAt, std::uint32_t(imageBytes));
    putLe32(info + kXPixelsPerMetreAt, std::uint32_t(kPixelsPerMetre));
    putLe32(info + kYPixelsPerMetreAt, std::uint32_t(kPixelsPerMetre));
    if (eightBit)
        putLe32(info + kColorsUsedAt, tableEntries);  // said outright, though 8 bits imply 256
    if (headerSize == kV5HeaderSize) {
        if (alpha) {
            putLe32(info + kRedMaskAt, 0x00FF0000);
            putLe32(info + kGreenMaskAt, 0x0000FF00);
            putLe32(info + kBlueMaskAt, 0x000000FF);
            putLe32(info + kAlphaMaskAt, 0xFF000000);
        }
        putLe32(info + kCsTypeAt, icc ? kProfileEmbedded : kLcsSrgb);
        putLe32(info + kIntentAt, kLcsGmImages);
        if (icc) {
            // Profile data is counted from the info header and goes after the pixels.
            putLe32(info + kProfileDataAt, std::uint32_t(headerSize + tableBytes + imageBytes));
            putLe32(info + kProfileSizeAt, std::uint32_t(iccProfile.size()));
        }
    }
    std::uint8_t* table = info + headerSize;
    for (std::uint32_t v = 0; v < tableEntries; ++v) {
        const PaletteColour c = stored == StoredAs::Indexed8 ? indexed.palette[v]
                                                             : PaletteColour{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
        table[4 * v] = c.b;
        table[4 * v + 1] = c.g;
        table[4 * v + 2] = c.r;
        table[4 * v + 3] = 0;
    }
    if (!sink.write(header, pixelOffset))
        return sink.status();

    // Rows are gathered into one large block so the sink sees few big writes;
    // the padding bytes are zeroed once and never touched again. The file
    // stores the bottom row first, and rows arrive from the top: each block
    // of rows goes where it belongs as soon as its rows are final. A row
    // longer than a block goes in pieces of one.
    const std::uint64_t rowsPerChunk = std::clamp<std::uint64_t>(kEncodeChunkBytes / stride, 1, height);
    const std::uint64_t storedPixelBytes = std::uint64_t(bitCount / 8);
    const std::uint64_t pixelsPerPiece = kEncodeChunkBytes / storedPixelBytes;
    constexpr std::size_t kMaxRowPadding = 3;
    const bool wideRows = stride > kEncodeChunkBytes;
    std::vector<std::uint8_t> chunk(wideRows ? kEncodeChunkBytes + kMaxRowPadding : std::size_t(rowsPerChunk * stride), 0);
    auto store = [&](int y, std::uint64_t from, std::uint64_t to, std::uint8_t* dst) {
        const std::size_t n = std::size_t(to - from);
        switch (stored) {
        case StoredAs::Grey8: std::memcpy(dst, pixels.row(y) + from, n); break;
        case StoredAs::Indexed8: std::memcpy(dst, indexed.indices.row(y) + from, n); break;
        case StoredAs::Bgr24: toBgr(pixels.row(y) + from * std::size_t(pixels.bytesPerPixel()), pixels.format(), dst, int(n)); break;
        case StoredAs::Bgra32: toBgra(pixels.row(y) + from * 4, dst, int(n)); break;
        }
    };
    for (std::uint64_t top = 0; top < height; top += rowsPerChunk) {
        const std::uint64_t end = std::min(height, top + rowsPerChunk);
        if (Status s = source.rowsReady(int(end)); s != Status::Ok)
            return s;
        const std::uint64_t at = pixelOffset + (height - end) * stride;
        if (wideRows) {
            // One row, its pixels a piece at a time; its padding, zeroed, last.
            const int y = int(top);
            if (!sink.seek(at))
                return sink.status();
            for (std::uint64_t from = 0; from < width; from += pixelsPerPiece) {
                const std::uint64_t to = std::min(width, from + pixelsPerPiece);
                store(y, from, to, chunk.data());
                const std::size_t bytes = std::size_t((to - from) * storedPixelBytes);
                const std::size_t padding = to == width ? std::size_t(stride - width * storedPixelBytes) : 0;
                std::memset(chunk.data() + bytes, 0, padding);
                if (!sink.write(chunk.data(), bytes + padding))
                    return sink.status();
            }
            continue;
        }
        for (std::uint64_t done = 0; done < end - top; ++done)
            store(int(end - 1 - done), 0, width, chunk.data() + done * stride);
        if (!sink.seek(at) || !sink.write(chunk.data(), std::size_t((end - top) * stride)))
            return sink.status();
    }
    if (icc && !(sink.seek(pixelOffset + imageBytes) && sink.write(iccProfile.data(), iccProfile.size())))
        return sink.status();
    return sink.status();
}

}  // namespace

bool sniff(Bytes head)
{
    if (head.size() < kFileHeaderSize + 4 || head[0] != 'B' || head[1] != 'M')
        return false;
    return plausibleHeaderSize(le32(head.data() + kFileHeaderSize + kInfoSizeAt));
}

bool plausibleHeaderSize(std::uint32_t size)
{
    return size == kCoreHeaderSize || (size >= kMinOs2HeaderSize && size <= kMaxSniffedHeaderSize);
}

Status decodeDib(Bytes dib, const DibOptions& options, const DecodeRequest& request, Picture& out)
{
    // An icon moves on to its next entry when one fails, so running out of
    // memory here must come back as a status, not end the icon's decode.
    try {
        return decodeDibImpl(dib, options, request, out);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
}

Status readDibInfo(Bytes dib, bool icon, DibInfo& info)
{
    Layout l;
    if (Status s = parseHeader(dib, icon, l); s != Status::Ok)
        return s;
    info = DibInfo{l.width, l.height, l.bitCount, 0};
    // Compressed pixels take what the header's image size says; rows take
    // their padded stride, and an icon's AND mask follows them.
    const bool rows = l.encoding == Encoding::Rgb || l.encoding == Encoding::Bitfields;
    std::uint64_t pixels = rows ? strideFor(l.width, l.bitCount) * std::uint64_t(l.height) : l.sizeImage;
    if (rows && icon)
        pixels += strideFor(l.width, 1) * std::uint64_t(l.height);
    info.bytes = defaultPixelStart(l) + pixels;
    return Status::Ok;
}

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (data.size() >= 2 && (data[0] != 'B' || data[1] != 'M'))
        return Status::UnknownImageFormat;
    if (data.size() < kFileHeaderSize + 4)
        return Status::TruncatedData;
    const std::uint32_t offset = le32(data.data() + kPixelOffsetAt);
    DibOptions options;
    options.pixelOffset = offset >= kFileHeaderSize ? offset - kFileHeaderSize : 0;
    return decodeDib(data.subspan(kFileHeaderSize), options, request, out);
}

Status encode(const EncodeSource& source, ByteSink& sink)
{
    if (source.empty())
        return Status::EmptyObject;
    return encodeImpl(source, sink);
}

}  // namespace imaging::codecs::bmp
