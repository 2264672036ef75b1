#pragma once

#include "imaging/core/Status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

// Byte order in memory, 8 bits per channel. Alpha is straight (not
// premultiplied), as every file format we write stores it.
enum class PixelFormat : std::uint8_t {
    Gray8,   // one byte: luminance
    Rgb24,   // R, G, B
    Rgba32,  // R, G, B, A
};

int bytesPerPixel(PixelFormat format);

// How many groups of `group` cover `count`: the pixels of a reduced row, the
// strips of a picture, the bands of a job.
template <typename T>
constexpr T ceilDiv(T count, T group)
{
    return (count + group - 1) / group;
}

// Pictures above this many pixels are refused with OutOfMemory before any
// allocation: a 100-megapixel photo fits comfortably, a header that claims
// 65535 x 65535 does not.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
// What a decode may hold at once for the picture itself, whatever form it
// takes on the way (pixels, a codec's coefficients): the largest picture we
// accept in 8-bit RGBA.
inline constexpr std::uint64_t kMaxPictureBytes = kMaxPixels * 4;

// One owned, uninitialised block of pixel rows. Movable, not copyable. Its
// memory may be retained beyond the buffer (retain()), for readers of a
// picture a decode is still handing over row by row (RowStream).
class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(PixelBuffer&&) noexcept = default;
    PixelBuffer& operator=(PixelBuffer&&) noexcept = default;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    // Fails with InvalidParameter for non-positive sizes and OutOfMemory
    // above kMaxPixels or when the allocation fails; never throws.
    static Status allocate(int width, int height, PixelFormat format, PixelBuffer& out);

    bool empty() const { return !data_; }
    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int bytesPerPixel() const { return imaging::bytesPerPixel(format_); }
    std::size_t stride() const { return stride_; }
    std::size_t byteSize() const { return stride_ * static_cast<std::size_t>(height_); }
    std::uint8_t* row(int y) { return data_.get() + stride_ * static_cast<std::size_t>(y); }
    const std::uint8_t* row(int y) const { return data_.get() + stride_ * static_cast<std::size_t>(y); }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    // A share of the memory: it stays allocated while the share lives, even
    // after the buffer is destroyed or moved from.
    std::shared_ptr<const std::uint8_t[]> retain() const { return data_; }

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const;
    };
    std::shared_ptr<std::uint8_t[]> data_;
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    PixelFormat format_ = PixelFormat::Rgb24;
};

// Rows of pixels owned elsewhere: what the encoders read, from a whole
// picture or from one still being decoded.
class PixelView {
public:
    PixelView() = default;
    PixelView(const PixelBuffer& buffer) noexcept  // NOLINT: a buffer is a view of itself
        : data_(buffer.data()), width_(buffer.width()), height_(buffer.height()), stride_(buffer.stride()),
          format_(buffer.format())
    {
    }

    bool empty() const { return !data_; }
    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int bytesPerPixel() const { return imaging::bytesPerPixel(format_); }
    std::size_t stride() const { return stride_; }
    std::size_t byteSize() const { return stride_ * static_cast<std::size_t>(height_); }
    const std::uint8_t* row(int y) const { return data_ + stride_ * static_cast<std::size_t>(y); }
    const std::uint8_t* data() const { return data_; }
    // Rows [top, top + count) of these, as a picture of their own.
    PixelView rows(int top, int count) const
    {
        PixelView band = *this;
        band.data_ = row(top);
        band.height_ = count;
        return band;
    }

private:
    const std::uint8_t* data_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    PixelFormat format_ = PixelFormat::Rgb24;
};

// Why a picture holds less than its file describes. A decoder whose data
// ends, or turns bad, after part of the picture has arrived hands over that
// part with the rest left transparent; a metafile whose drawing would take
// too long hands over what was drawn. Either way the picture is written and
// shown, and the user is told.
enum class Shortfall : std::uint8_t {
    None,
    CutShort,   // the data ended early
    Damaged,    // the data turned bad part-way
    OutOfTime,  // drawing stopped: the rest would have taken too long
};

struct Completeness {
    Shortfall shortfall = Shortfall::None;
    // The share of the picture that arrived, 0..1: of its rows, or of its
    // scans or passes where the data comes in those.
    double arrived = 1;

    bool complete() const { return shortfall == Shortfall::None; }
    friend bool operator==(const Completeness&, const Completeness&) = default;
};

// A header may claim any size, and a picture cut short is shown for what
// arrived; but data that could not make even this share of what its header
// claims, however well it were compressed, is a lie (or so little that
// there is nothing to show), and a decoder refuses it as cut short before
// it allocates the picture. 1/10: a cut photo still shows its first tenth,
// a few bytes cannot claim gigapixels.
inline constexpr std::uint64_t kLeastShownShare = 10;

// True when `claimed` units (pixels, bytes, blocks) are more than
// kLeastShownShare times what `dataBytes` can make at `unitsPerByte` at
// best, plus `slack` units that any amount of data may make.
constexpr bool claimsBeyondData(std::uint64_t claimed, std::uint64_t dataBytes, std::uint64_t unitsPerByte,
                                std::uint64_t slack = 0)
{
    // The claim divided rather than the reach multiplied: a claim near 2^64
    // cannot wrap. (The data is a file's size, the ratio a few thousand.)
    return ceilDiv(claimed, kLeastShownShare) > dataBytes * unitsPerByte + slack;
}

// A colour of a colour table, with straight alpha.
struct PaletteColour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const PaletteColour&, const PaletteColour&) = default;
};

// Records of one kind a metafile holds that its player did not draw, and
// how many. `kind` names the record type (EMR_EXTFLOODFILL, WMR_DRAWTEXT,
// PMR_STROKEFILLPATH), or, for a type the player knows no kind for, the
// format and its number (EMR #122); empty for the rest of the kinds
// counted together, past those told apart.
struct RecordsLeftOut {
    std::string kind;
    std::uint64_t count = 0;
    friend bool operator==(const RecordsLeftOut&, const RecordsLeftOut&) = default;
};

// A decoded picture: pixels plus what travels with them into the outputs.
struct Picture {
    PixelBuffer pixels;
    std::vector<std::uint8_t> iccProfile;  // embedded colour profile, carried, never applied
    Completeness completeness;
    // The colour table the pixels were painted from (a GIF's), when the
    // decoder had one, at most 256 entries: an encoder that stores indices
    // may store them instead of the colours, once indexByPalette has found
    // every pixel in it. Empty when there was none.
    std::vector<PaletteColour> palette;
    // Of a metafile: the records its player did not draw, the most
    // numerous kind first; empty when it drew every record it holds.
    std::vector<RecordsLeftOut> leftOut;

    bool empty() const { return pixels.empty(); }
    int width() const { return pixels.width(); }
    int height() const { return pixels.height(); }
    bool hasAlpha() const { return pixels.format() == PixelFormat::Rgba32; }
};

// Converts one row of `width` pixels. Gray widens to equal channels, colour to
// gray uses integer Rec. 601 weights, missing alpha becomes opaque, dropped
// alpha is discarded (flattening is the encoder's business).
void convertRow(const std::uint8_t* src, PixelFormat from, std::uint8_t* dst, PixelFormat to, int width);

// Whole-buffer conversion into a freshly allocated buffer.
Status convertPixels(const PixelBuffer& src, PixelFormat to, PixelBuffer& out);

// The pixels as indices into the entries of `palette` they use (the first
// of equal entries, in the palette's order), into `indices` (Gray8, the
// pixels' size) and `used`: false, and both unusable, as soon as a pixel's
// colour is not in the palette. Throws bad_alloc.
bool indexByPalette(const PixelView& pixels, const std::vector<PaletteColour>& palette, PixelBuffer& indices,
                    std::vector<PaletteColour>& used);

// True when every alpha value is 255 (always true without an alpha channel).
bool isOpaque(const PixelView& pixels);

// EXIF orientation 1..8; values outside that range leave the picture alone.
// Orientations 5..8 swap width and height.
Status applyOrientation(PixelBuffer& pixels, int orientation);

// Box-filter reduction by an integer factor in each direction (factor >= 1),
// used by decoders that can only cheaply produce full resolution.
Status reduceByFactor(const PixelBuffer& src, int factorX, int factorY, PixelBuffer& out);

// What a decoder does with the part of a picture that never arrived: the
// picture widened to Rgba32 (where it is narrower) so that part can be
// transparent, which every output but JPEG keeps and JPEG shows as white,
// never a colour the file did not have.
Status allowTransparency(PixelBuffer& pixels);
// The rectangle set to transparent black; the picture must be Rgba32.
void clearToTransparent(PixelBuffer& pixels, int x, int y, int width, int height);
// An interlaced picture of which only the first passes arrived, known at
// the corner of each `cellWidth` x `cellHeight` cell of its first `rows`
// rows: every pixel of those rows takes its cell's known one, as viewers
// show such a picture while it loads.
void fillFromCellCorners(PixelBuffer& pixels, int cellWidth, int cellHeight, int rows);
// Rows [firstRow, firstRow + rowCount) did not arrive: they become
// transparent and the picture records `why` and the share that `arrived`.
Status markRowsMissing(Picture& picture, int firstRow, int rowCount, Shortfall why, double arrived);

}  // namespace imaging
