#include "imaging/codecs/Png.h"

#include "imaging/codecs/DeflateJoin.h"

#include "imaging/core/Exif.h"
#include "imaging/core/Workers.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// libpng reports errors by longjmp. Every function below that calls setjmp
// touches only plain data reached through a pointer to an object made by its
// caller, so no destructor is ever skipped and no local is read after the
// jump. C++ containers are sized, and the encoder's threads run, outside
// those functions.

namespace imaging::codecs::png {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Our own pixel cap (kMaxPixels) is the limit that matters; libpng's
// per-dimension defaults would refuse legitimate panoramas.
constexpr png_uint_32 kDimensionLimit = PNG_UINT_31_MAX;
// Ancillary chunks are held in memory whole: ICC profiles of a few megabytes
// exist, anything beyond this is a bomb.
constexpr png_alloc_size_t kChunkLimit = png_alloc_size_t{16} << 20;
// No deflate stream expands by more than this; a header that needs more
// than the file can deliver is lying.
constexpr std::uint64_t kMaxInflateRatio = 1032;

struct PassGeometry {
    int x0, dx, y0, dy;
};
constexpr PassGeometry kAdam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
constexpr PassGeometry kWholeImage = {0, 1, 0, 1};
// After the first n+1 passes, every fx-th column of every fy-th row is known.
struct Grid {
    int fx, fy;
};
constexpr Grid kGridAfterPass[7] = {{8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}, {1, 1}};

int spanCount(std::uint32_t size, int start, int step)
{
    return size > std::uint32_t(start) ? int((size - std::uint32_t(start) + std::uint32_t(step) - 1) / std::uint32_t(step))
                                       : 0;
}

Status statusFromMessage(const char* message)
{
    if (!message)
        return Status::CorruptData;
    if (std::strstr(message, "memory") || std::strstr(message, "user limit"))
        return Status::OutOfMemory;
    if (std::strstr(message, "Not enough image data"))
        return Status::TruncatedData;
    return Status::CorruptData;
}

// libpng's error pointer, for the reader and the writer: the first failure
// wins.
[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    static_cast<FailureSlot*>(png_get_error_ptr(png))->fail(statusFromMessage(message));
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// ---------------------------------------------------------------- decoding

// How libpng hands us rows after our transforms.
enum class RowLayout { Gray, GrayAlpha, Rgb, Rgba, Index };

int layoutBytes(RowLayout layout)
{
    switch (layout) {
    case RowLayout::Gray: return 1;
    case RowLayout::GrayAlpha: return 2;
    case RowLayout::Rgb: return 3;
    case RowLayout::Rgba: return 4;
    case RowLayout::Index: return 1;
    }
    return 4;
}

struct Reader {
    FailureSlot error;  // libpng's error pointer
    Bytes data;
    std::size_t position = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool interlaced = false;
    RowLayout layout = RowLayout::Rgb;
    PixelFormat format = PixelFormat::Rgb24;
    bool greySource = false;
    std::uint8_t palette[256][4] = {};
    std::size_t rowBytes = 0;
    int orientation = 1;
    bool haveExif = false;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader()
    {
        if (png)
            png_destroy_read_struct(&png, &info, nullptr);
    }
};

void readBytes(png_structp png, png_bytep out, std::size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > reader->data.size() - reader->position) {
        reader->error.fail(Status::TruncatedData);
        png_error(png, "unexpected end of data");
    }
    std::memcpy(out, reader->data.data() + reader->position, length);
    reader->position += length;
}

Status failure(const Reader& reader) { return firstFailure(reader.error.status(), Status::CorruptData); }

void readExif(Reader& r)
{
    png_uint_32 length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(r.png, r.info, &length, &exif) && exif && length > 0) {
        r.orientation = exifOrientation(Bytes(exif, length));
        r.haveExif = true;
    }
}

// The orientation of an eXIf chunk anywhere in the file, or 1. The format
// lets eXIf follow the image data, where libpng reads it only after the
// last row, but a reduced decode plans its size in displayed orientation
// before the first, and one that reads only the first passes of an
// interlaced file never gets there. Only chunk headers are read on the way;
// a chunk with a wrong CRC counts as absent, as libpng drops it too.
int orientationAnywhere(Bytes data)
{
    constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
    std::size_t at = sizeof kSignature;
    while (data.size() - at >= kChunkOverhead) {
        const std::uint32_t length = be32(data.data() + at);
        if (length > PNG_UINT_31_MAX || length > data.size() - at - kChunkOverhead)
            return 1;
        const std::uint8_t* type = data.data() + at + 4;
        if (std::memcmp(type, "IEND", 4) == 0)
            return 1;
        if (std::memcmp(type, "eXIf", 4) == 0) {
            const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, uInt(4 + length));
            if (crc != be32(type + 4 + length))
                return 1;
            return exifOrientation(Bytes(type + 4, length));
        }
        at += kChunkOverhead + length;
    }
    return 1;
}

// Palette sources: the narrowest format the palette itself allows.
void choosePaletteFormat(Reader& r)
{
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(r.png, r.info, &colours, &count);
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    png_color_16p unused = nullptr;
    png_get_tRNS(r.png, r.info, &alpha, &alphaCount, &unused);
    bool grey = true, transparent = false;
    // Indices past the palette are a damaged file; they show as opaque black.
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* entry = r.palette[i];
        entry[0] = entry[1] = entry[2] = 0;
        entry[3] = 255;
        if (i < count && colours) {
            entry[0] = colours[i].red;
            entry[1] = colours[i].green;
            entry[2] = colours[i].blue;
            grey = grey && entry[0] == entry[1] && entry[1] == entry[2];
        }
        if (i < alphaCount && i < count && alpha) {
            entry[3] = alpha[i];
            transparent = transparent || alpha[i] != 255;
        }
    }
    r.format = transparent ? PixelFormat::Rgba32 : grey ? PixelFormat::Gray8 : PixelFormat::Rgb24;
    r.greySource = grey;
}

Status readHeader(Reader& r)
{
    if (setjmp(png_jmpbuf(r.png)))
        return failure(r);
    png_set_user_limits(r.png, kDimensionLimit, kDimensionLimit);
    png_set_chunk_malloc_max(r.png, kChunkLimit);
    png_set_benign_errors(r.png, 1);
    png_read_info(r.png, r.info);

    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &r.width, &r.height, &depth, &colourType, &interlace, nullptr, nullptr);
    if (std::uint64_t(r.width) * r.height > kMaxPixels)
        return Status::OutOfMemory;
    r.interlaced = interlace == PNG_INTERLACE_ADAM7;

    const int channels = png_get_channels(r.png, r.info);
    const std::uint64_t rawBytes =
        std::uint64_t(r.height) * (1 + (std::uint64_t(r.width) * std::uint64_t(channels * depth) + 7) / 8);
    if ((std::uint64_t(r.data.size() - r.position)) * kMaxInflateRatio + 4096 < rawBytes)
        return Status::TruncatedData;

    if (depth == 16)
        png_set_scale_16(r.png);
    const bool hasTrns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    switch (colourType) {
    case PNG_COLOR_TYPE_PALETTE:
        png_set_packing(r.png);
        r.layout = RowLayout::Index;
        choosePaletteFormat(r);
        break;
    case PNG_COLOR_TYPE_GRAY:
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(r.png);
        r.greySource = true;
        if (hasTrns) {
            png_set_tRNS_to_alpha(r.png);
            r.layout = RowLayout::GrayAlpha;
            r.format = PixelFormat::Rgba32;
        } else {
            r.layout = RowLayout::Gray;
            r.format = PixelFormat::Gray8;
        }
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        r.greySource = true;
        r.layout = RowLayout::GrayAlpha;
        r.format = PixelFormat::Rgba32;
        break;
    case PNG_COLOR_TYPE_RGB:
        if (hasTrns) {
            png_set_tRNS_to_alpha(r.png);
            r.layout = RowLayout::Rgba;
            r.format = PixelFormat::Rgba32;
        } else {
            r.layout = RowLayout::Rgb;
            r.format = PixelFormat::Rgb24;
        }
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        r.layout = RowLayout::Rgba;
        r.format = PixelFormat::Rgba32;
        break;
    default:
        return Status::CorruptData;
    }
    png_read_update_info(r.png, r.info);
    r.rowBytes = png_get_rowbytes(r.png, r.info);
    if (r.rowBytes < std::size_t(r.width) * std::size_t(layoutBytes(r.layout)))
        return Status::CorruptData;
    readExif(r);
    return Status::Ok;
}

// Where decoded rows go: straight into the picture, scattered onto the
// subsampled grid of the passes read so far, or box-averaged down.
struct RowSink {
    enum class Mode { Direct, Scatter, Box } mode = Mode::Direct;
    RowLayout layout = RowLayout::Rgb;
    PixelFormat format = PixelFormat::Rgb24;
    const std::uint8_t (*palette)[4] = nullptr;
    PixelBuffer* out = nullptr;
    std::uint8_t* pngRow = nullptr;     // what libpng fills: rowBytes
    std::uint8_t* converted = nullptr;  // one row in the output format, full width
    std::uint32_t* sums = nullptr;      // Box: one accumulator per output byte of a row
    int sourceWidth = 0;
    int sourceHeight = 0;
    int fx = 1, fy = 1;

    std::uint8_t* target(int y) const
    {
        return mode == Mode::Direct && layoutMatches() ? out->row(y) : pngRow;
    }
    bool layoutMatches() const
    {
        return (layout == RowLayout::Gray && format == PixelFormat::Gray8) ||
               (layout == RowLayout::Rgb && format == PixelFormat::Rgb24) ||
               (layout == RowLayout::Rgba && format == PixelFormat::Rgba32);
    }

    void convert(const std::uint8_t* src, std::uint8_t* dst, int count) const
    {
        switch (layout) {
        case RowLayout::Gray:
        case RowLayout::Rgb:
        case RowLayout::Rgba:
            std::memcpy(dst, src, std::size_t(count) * std::size_t(layoutBytes(layout)));
            return;
        case RowLayout::GrayAlpha:
            for (int x = 0; x < count; ++x) {
                dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = src[2 * x];
                dst[4 * x + 3] = src[2 * x + 1];
            }
            return;
        case RowLayout::Index: {
            const int bpp = bytesPerPixel(format);
            for (int x = 0; x < count; ++x)
                std::memcpy(dst + std::size_t(x) * bpp, palette[src[x]], std::size_t(bpp));
            return;
        }
        }
    }

    // Row `j` of a pass with this geometry has arrived in target(y).
    void put(const PassGeometry& g, int j, int columns)
    {
        const int y = g.y0 + j * g.dy;
        switch (mode) {
        case Mode::Direct:
            if (!layoutMatches())
                convert(pngRow, out->row(y), columns);
            return;
        case Mode::Scatter: {
            const std::uint8_t* src = pngRow;
            if (!layoutMatches()) {
                convert(pngRow, converted, columns);
                src = converted;
            }
            std::uint8_t* row = out->row(y / fy);
            const int step = g.dx / fx;
            switch (bytesPerPixel(format)) {
            case 1: scatter<1>(src, row + g.x0 / fx, step, columns); break;
            case 3: scatter<3>(src, row + std::size_t(g.x0 / fx) * 3, step, columns); break;
            default: scatter<4>(src, row + std::size_t(g.x0 / fx) * 4, step, columns); break;
            }
            return;
        }
        case Mode::Box:
            accumulate(y);
            return;
        }
    }

    template <int Bpp>
    static void scatter(const std::uint8_t* src, std::uint8_t* dst, int step, int count)
    {
        if (step == 1) {
            std::memcpy(dst, src, std::size_t(count) * Bpp);
            return;
        }
        const std::size_t stride = std::size_t(step) * Bpp;
        for (int i = 0; i < count; ++i, src += Bpp, dst += stride)
            std::memcpy(dst, src, Bpp);
    }

    template <int Bpp>
    static void addRow(const std::uint8_t* p, std::uint32_t* sums, int width, int fx)
    {
        for (int x = 0; x < width; sums += Bpp) {
            const int end = std::min(width, x + fx);
            for (; x < end; ++x, p += Bpp)
                for (int c = 0; c < Bpp; ++c)
                    sums[c] += p[c];
        }
    }

    void accumulate(int y)
    {
        const int bpp = bytesPerPixel(format);
        const int outWidth = out->width();
        const std::uint8_t* src = pngRow;
        if (!layoutMatches()) {
            convert(pngRow, converted, sourceWidth);
            src = converted;
        }
        switch (bpp) {
        case 1: addRow<1>(src, sums, sourceWidth, fx); break;
        case 3: addRow<3>(src, sums, sourceWidth, fx); break;
        default: addRow<4>(src, sums, sourceWidth, fx); break;
        }
        if (y % fy != fy - 1 && y != sourceHeight - 1)
            return;
        const int rows = y % fy + 1;
        std::uint8_t* row = out->row(y / fy);
        for (int ox = 0; ox < outWidth; ++ox) {
            const std::uint32_t count = std::uint32_t(std::min(fx, sourceWidth - ox * fx) * rows);
            for (int c = 0; c < bpp; ++c) {
                std::uint32_t& sum = sums[std::size_t(ox) * bpp + c];
                row[std::size_t(ox) * bpp + c] = std::uint8_t((sum + count / 2) / count);
                sum = 0;
            }
        }
    }
};

Status readRows(Reader& r, RowSink& sink, int passes)
{
    if (setjmp(png_jmpbuf(r.png)))
        return failure(r);
    for (int pass = 0; pass < (r.interlaced ? passes : 1); ++pass) {
        const PassGeometry& g = r.interlaced ? kAdam7[pass] : kWholeImage;
        const int columns = spanCount(r.width, g.x0, g.dx);
        const int rows = spanCount(r.height, g.y0, g.dy);
        if (columns == 0 || rows == 0)
            continue;  // libpng skips empty passes too
        for (int j = 0; j < rows; ++j) {
            png_read_row(r.png, sink.target(g.y0 + j * g.dy), nullptr);
            sink.put(g, j, columns);
        }
    }
    return Status::Ok;
}

// The picture is complete; what follows may still carry an eXIf chunk.
// Damage after the last row costs nothing already decoded.
void readTrailer(Reader& r)
{
    if (setjmp(png_jmpbuf(r.png)))
        return;
    png_read_end(r.png, r.info);
    if (!r.haveExif)
        readExif(r);
}

struct Plan {
    RowSink::Mode mode = RowSink::Mode::Direct;
    int passes = 7;  // interlaced files: how many passes to read
    int fx = 1, fy = 1;
    int width = 0, height = 0;
};

// The cheapest way to get at least the requested size (in stored orientation).
Plan planDecode(const Reader& r, const DecodeRequest& request)
{
    Plan plan;
    plan.width = int(r.width);
    plan.height = int(r.height);
    plan.passes = r.interlaced ? 7 : 1;
    // Interlaced rows arrive pass by pass and are always scattered.
    plan.mode = r.interlaced ? RowSink::Mode::Scatter : RowSink::Mode::Direct;
    if (!request.reduced())
        return plan;
    int tw = request.targetWidth, th = request.targetHeight;
    if (r.orientation >= 5)
        std::swap(tw, th);
    if (r.interlaced) {
        for (int pass = 0; pass < 6; ++pass) {
            const Grid grid = kGridAfterPass[pass];
            if (ceilDiv(plan.width, grid.fx) >= tw && ceilDiv(plan.height, grid.fy) >= th) {
                plan.mode = RowSink::Mode::Scatter;
                plan.passes = pass + 1;
                plan.fx = grid.fx;
                plan.fy = grid.fy;
                plan.width = ceilDiv(int(r.width), grid.fx);
                plan.height = ceilDiv(int(r.height), grid.fy);
                return plan;
            }
        }
        return plan;
    }
    const int fx = std::max(1, int(r.width) / std::max(1, tw));
    const int fy = std::max(1, int(r.height) / std::max(1, th));
    if (fx > 1 || fy > 1) {
        plan.mode = RowSink::Mode::Box;
        plan.fx = fx;
        plan.fy = fy;
        plan.width = ceilDiv(int(r.width), fx);
        plan.height = ceilDiv(int(r.height), fy);
    }
    return plan;
}

Status decodeInto(Bytes data, const DecodeRequest& request, Picture& out)
{
    Reader r;
    r.data = data;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, onError, onWarning);
    if (!r.png)
        return Status::OutOfMemory;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return Status::OutOfMemory;
    png_set_read_fn(r.png, &r, readBytes);
    if (Status s = readHeader(r); s != Status::Ok)
        return s;
    if (request.reduced() && !r.haveExif) {
        r.orientation = orientationAnywhere(data);
        r.haveExif = r.orientation != 1;
    }

    const Plan plan = planDecode(r, request);
    Picture picture;
    if (Status s = PixelBuffer::allocate(plan.width, plan.height, r.format, picture.pixels); s != Status::Ok)
        return s;
    // Statuses rather than exceptions from here: an icon whose PNG entry
    // fails moves on to its next entry.
    std::vector<std::uint8_t> pngRow, converted;
    std::vector<std::uint32_t> sums;
    try {
        pngRow.resize(r.rowBytes);
        converted.resize(std::size_t(r.width) * 4);
        if (plan.mode == RowSink::Mode::Box)
            sums.assign(std::size_t(plan.width) * 4, 0);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    RowSink sink;
    sink.mode = plan.mode;
    sink.layout = r.layout;
    sink.format = r.format;
    sink.palette = r.palette;
    sink.out = &picture.pixels;
    sink.pngRow = pngRow.data();
    sink.converted = converted.data();
    sink.sums = sums.data();
    sink.sourceWidth = int(r.width);
    sink.sourceHeight = int(r.height);
    sink.fx = plan.fx;
    sink.fy = plan.fy;
    if (Status s = readRows(r, sink, plan.passes); s != Status::Ok)
        return s;
    if (!r.interlaced || plan.passes == 7)
        readTrailer(r);

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &profileLength) && profile && profileLength) {
        try {
            picture.iccProfile.assign(profile, profile + profileLength);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
    }

    // A file that stores alpha without using it is an opaque picture.
    if (picture.pixels.format() == PixelFormat::Rgba32 && isOpaque(picture.pixels)) {
        PixelBuffer narrow;
        if (Status s = convertPixels(picture.pixels, r.greySource ? PixelFormat::Gray8 : PixelFormat::Rgb24, narrow);
            s != Status::Ok)
            return s;
        picture.pixels = std::move(narrow);
    }
    if (Status s = applyOrientation(picture.pixels, r.orientation); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

// ---------------------------------------------------------------- encoding

// Photo-like pictures from about a megapixel up are written Adam7-interlaced:
// a cell-sized drawing then reads only the first pass (1/64 of the data).
// Measured on a 5120x2880 photo: 4.7 % larger (11 % on a photo scaled up to
// 6000x4000), for a cell-sized decode in 4 ms instead of about 250 ms.
// Graphics are never interlaced: the passes break up the repeats LZ77 lives
// on, and a 2560x1440 screenshot came out 28 % larger.
constexpr std::uint64_t kInterlaceFromPixels = 1u << 20;
// IDAT chunk size.
constexpr std::size_t kIdatBytes = std::size_t{128} << 10;
// Rows compressed on trial to tell photos from graphics.
constexpr int kSampleRows = 16;
// Photos: after filtering, LZ77 matching buys 5 to 8 % over Huffman coding
// alone; graphics (flat areas, repeats, text) compress to a third.
// Below this ratio the picture counts as graphics.
constexpr double kLzWorthRatio = 0.85;
// libdeflate levels. Photos: level 1 came out 3 to 5 % smaller than zlib's
// Huffman-only coding, and faster; higher levels bought under 1 % at 1.5
// times the time. Graphics: level 6 was 8 % smaller than level 1 on a
// screenshot at 1.2 times its time; level 8 bought 3 % more at 2.5 times.
constexpr int kPhotoLevel = 1;
constexpr int kGraphicsLevel = 6;

enum Filter : std::uint8_t { kNone, kSub, kUp, kAverage, kPaeth };
constexpr int kFilterCount = 5;
constexpr unsigned kAllFilters = (1u << kFilterCount) - 1;

// Everything below works on bytes in 8-bit arithmetic, with no branch a
// compiler cannot turn into a select, so the loops over a row vectorise.

// A residual's size as libpng's heuristic counts it: the byte taken as signed.
inline std::uint8_t magnitude(std::uint8_t v)
{
    const std::uint8_t negated = std::uint8_t(0 - v);
    return v < negated ? v : negated;
}

inline std::uint8_t averageOf(std::uint8_t a, std::uint8_t b)
{
    return std::uint8_t((a >> 1) + (b >> 1) + (a & b & 1));
}

// Paeth's predictor without 16-bit intermediates. With p = a + b - c:
// |p - a| = |b - c|, |p - b| = |a - c|, and |p - c| = |(b - c) + (a - c)|,
// which is the sum of the two when the differences have the same sign and
// their difference otherwise. A sum that saturates at 255 still compares the
// same: it is then no smaller than either.
inline std::uint8_t paethPredictor(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    const std::uint8_t pa = b > c ? std::uint8_t(b - c) : std::uint8_t(c - b);
    const std::uint8_t pb = a > c ? std::uint8_t(a - c) : std::uint8_t(c - a);
    std::uint8_t sum = std::uint8_t(pa + pb);
    sum = sum < pa ? std::uint8_t(255) : sum;
    const std::uint8_t difference = pa > pb ? std::uint8_t(pa - pb) : std::uint8_t(pb - pa);
    const std::uint8_t pc = (b >= c) == (a >= c) ? sum : difference;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Residual sums are gathered in 16 bits over this many bytes (at most 128
// each), then added up in 32.
constexpr std::size_t kSumChunk = 256;

// libpng's own heuristic (smallest sum of residuals taken as signed bytes),
// computed here so that it can run on other threads ahead of the writer.
// The first pixel of a row has no left neighbours: a and c are zero there.
Filter chooseFilter(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                    unsigned allowed)
{
    std::uint32_t sums[kFilterCount] = {};
    const std::size_t lead = std::min(n, bpp);
    for (std::size_t i = 0; i < lead; ++i) {
        const std::uint8_t x = cur[i], b = prev[i];
        sums[kNone] += magnitude(x);
        sums[kSub] += magnitude(x);
        sums[kUp] += magnitude(std::uint8_t(x - b));
        sums[kAverage] += magnitude(std::uint8_t(x - (b >> 1)));
        sums[kPaeth] += magnitude(std::uint8_t(x - b));
    }
    const std::uint8_t* x = cur + lead;
    const std::uint8_t* b = prev + lead;
    const std::uint8_t* a = cur;
    const std::uint8_t* c = prev;
    const std::size_t rest = n - lead;
    for (std::size_t at = 0; at < rest; at += kSumChunk) {
        const std::size_t end = std::min(rest, at + kSumChunk);
        std::uint16_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
        for (std::size_t i = at; i < end; ++i) {
            none = std::uint16_t(none + magnitude(x[i]));
            sub = std::uint16_t(sub + magnitude(std::uint8_t(x[i] - a[i])));
            up = std::uint16_t(up + magnitude(std::uint8_t(x[i] - b[i])));
            average = std::uint16_t(average + magnitude(std::uint8_t(x[i] - averageOf(a[i], b[i]))));
            paeth = std::uint16_t(paeth + magnitude(std::uint8_t(x[i] - paethPredictor(a[i], b[i], c[i]))));
        }
        sums[kNone] += none;
        sums[kSub] += sub;
        sums[kUp] += up;
        sums[kAverage] += average;
        sums[kPaeth] += paeth;
    }
    Filter best = kNone;
    for (int f = kNone; f <= kPaeth; ++f)
        if ((allowed >> f & 1) && (!(allowed >> best & 1) || sums[f] < sums[best]))
            best = Filter(f);
    return best;
}

void applyFilter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                 std::uint8_t* out)
{
    const std::size_t lead = std::min(n, bpp);
    for (std::size_t i = 0; i < lead; ++i) {
        const std::uint8_t b = prev[i];
        const std::uint8_t predicted = f == kUp || f == kPaeth ? b : f == kAverage ? std::uint8_t(b >> 1) : 0;
        out[i] = std::uint8_t(cur[i] - predicted);
    }
    const std::uint8_t* x = cur + lead;
    const std::uint8_t* b = prev + lead;
    const std::uint8_t* a = cur;
    const std::uint8_t* c = prev;
    std::uint8_t* o = out + lead;
    const std::size_t rest = n - lead;
    switch (f) {
    case kNone:
        std::memcpy(o, x, rest);
        return;
    case kSub:
        for (std::size_t i = 0; i < rest; ++i)
            o[i] = std::uint8_t(x[i] - a[i]);
        return;
    case kUp:
        for (std::size_t i = 0; i < rest; ++i)
            o[i] = std::uint8_t(x[i] - b[i]);
        return;
    case kAverage:
        for (std::size_t i = 0; i < rest; ++i)
            o[i] = std::uint8_t(x[i] - averageOf(a[i], b[i]));
        return;
    case kPaeth:
        for (std::size_t i = 0; i < rest; ++i)
            o[i] = std::uint8_t(x[i] - paethPredictor(a[i], b[i], c[i]));
        return;
    }
}

// The pixels of one pass row: every dx-th pixel from x0.
template <int Bpp>
void gatherPixels(const std::uint8_t* src, int x0, int dx, int columns, std::uint8_t* out)
{
    src += std::size_t(x0) * Bpp;
    const std::size_t step = std::size_t(dx) * Bpp;
    for (int i = 0; i < columns; ++i, src += step, out += Bpp)
        for (int k = 0; k < Bpp; ++k)
            out[k] = src[k];
}

void gatherPixels(const std::uint8_t* src, int bpp, int x0, int dx, int columns, std::uint8_t* out)
{
    switch (bpp) {
    case 1: gatherPixels<1>(src, x0, dx, columns, out); return;
    case 3: gatherPixels<3>(src, x0, dx, columns, out); return;
    default: gatherPixels<4>(src, x0, dx, columns, out); return;
    }
}

// One row buffer set per thread for pulling pass rows out of the picture.
struct Scratch {
    std::vector<std::uint8_t> cur, prev, zero;
    void allocate(std::size_t bytes)
    {
        cur.resize(bytes);
        prev.resize(bytes);
        zero.assign(bytes, 0);
    }
};

// The rows of the image data in emission order (pass by pass when
// interlaced), each filtered with libpng's own heuristic: smallest sum of
// residuals taken as signed bytes.
class FilterPlan {
public:
    FilterPlan(const PixelBuffer& pixels, bool interlaced) : pixels_(pixels), interlaced_(interlaced) {}
    FilterPlan(const FilterPlan&) = delete;
    FilterPlan& operator=(const FilterPlan&) = delete;

    void prepare()
    {
        std::size_t total = 0;
        for (int pass = 0; pass < passes(); ++pass) {
            passStart_[pass] = total;
            const PassGeometry& g = geometry(pass);
            const int columns = spanCount(std::uint32_t(pixels_.width()), g.x0, g.dx);
            const int rows = spanCount(std::uint32_t(pixels_.height()), g.y0, g.dy);
            if (columns > 0 && rows > 0)
                total += std::size_t(rows);
        }
        passStart_[passes()] = total;
        jobs_ = total;
        allowed_ = kAllFilters;
        if (pixels_.width() == 1)
            allowed_ &= (1u << kNone) | (1u << kUp);
        if (pixels_.height() == 1)
            allowed_ &= (1u << kNone) | (1u << kSub);
        own_.allocate(pixels_.stride());
    }

    std::size_t jobs() const { return jobs_; }
    // Bytes of the row a job emits, without its filter byte.
    std::size_t rowBytes(std::size_t job) const
    {
        const PassGeometry& g = geometry(passOf(job));
        return std::size_t(spanCount(std::uint32_t(pixels_.width()), g.x0, g.dx)) * pixels_.bytesPerPixel();
    }
    std::size_t rowBytesMax() const { return pixels_.stride(); }

    // The row as it goes into the compressed stream: filter byte, then the
    // filtered bytes. Safe to call from several threads, each with its own
    // scratch rows.
    void filteredRow(std::size_t job, std::vector<std::uint8_t>& out) { filteredRow(job, own_, out); }
    void filteredRow(std::size_t job, Scratch& scratch, std::vector<std::uint8_t>& out) const
    {
        const Rows rows = fetch(job, scratch);
        const std::size_t bpp = std::size_t(pixels_.bytesPerPixel());
        const Filter f = chooseFilter(rows.cur, rows.prev, rows.bytes, bpp, allowed_);
        const std::size_t at = out.size();
        out.resize(at + 1 + rows.bytes);
        out[at] = std::uint8_t(f);
        applyFilter(f, rows.cur, rows.prev, rows.bytes, bpp, out.data() + at + 1);
    }

private:
    struct Rows {
        const std::uint8_t* cur;
        const std::uint8_t* prev;
        std::size_t bytes;
    };

    int passes() const { return interlaced_ ? 7 : 1; }
    const PassGeometry& geometry(int pass) const { return interlaced_ ? kAdam7[pass] : kWholeImage; }
    int passOf(std::size_t job) const
    {
        int pass = 0;
        while (job >= passStart_[pass + 1])
            ++pass;
        return pass;
    }

    Rows fetch(std::size_t job, Scratch& scratch) const
    {
        const int pass = passOf(job);
        const PassGeometry& g = geometry(pass);
        const int row = int(job - passStart_[pass]);
        const int y = g.y0 + row * g.dy;
        const int columns = spanCount(std::uint32_t(pixels_.width()), g.x0, g.dx);
        const int bpp = pixels_.bytesPerPixel();
        const std::size_t bytes = std::size_t(columns) * std::size_t(bpp);
        auto extract = [&](int sourceY, std::vector<std::uint8_t>& into) -> const std::uint8_t* {
            const std::uint8_t* src = pixels_.row(sourceY);
            if (g.dx == 1)
                return src;
            gatherPixels(src, bpp, g.x0, g.dx, columns, into.data());
            return into.data();
        };
        const std::uint8_t* cur = extract(y, scratch.cur);
        // libpng starts every pass from a zero row.
        const std::uint8_t* prev = row > 0 ? extract(y - g.dy, scratch.prev) : scratch.zero.data();
        return {cur, prev, bytes};
    }

    const PixelBuffer& pixels_;
    const bool interlaced_;
    std::size_t passStart_[8] = {};
    std::size_t jobs_ = 0;
    unsigned allowed_ = kAllFilters;
    Scratch own_;
};

// What Huffman coding alone would make of these bytes, near enough: their
// order-0 entropy, with no byte below the one bit a Huffman code needs.
double huffmanBytes(const std::vector<std::uint8_t>& data)
{
    std::uint32_t counts[256] = {};
    for (std::uint8_t v : data)
        ++counts[v];
    double bits = 0;
    const double total = double(data.size());
    for (std::uint32_t count : counts)
        if (count)
            bits += double(count) * std::max(1.0, -std::log2(double(count) / total));
    return bits / 8;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

struct Settings {
    bool interlaced = false;
    int level = kPhotoLevel;
};

// Compresses a spread of filtered rows and compares the result with what
// Huffman coding alone would give: LZ77 pays off on graphics, which are
// then compressed harder and not interlaced.
Settings chooseSettings(const PixelBuffer& pixels)
{
    Settings settings;
    const bool large = std::uint64_t(pixels.width()) * std::uint64_t(pixels.height()) >= kInterlaceFromPixels;
    settings.interlaced = large;
    std::vector<std::uint8_t> sample, deflated;
    try {
        FilterPlan rows(pixels, false);
        rows.prepare();
        const std::size_t jobs = rows.jobs();
        const std::size_t count = std::min<std::size_t>(jobs, kSampleRows);
        sample.reserve(count * (pixels.stride() + 1));
        for (std::size_t i = 0; i < count; ++i)
            rows.filteredRow(i * jobs / count, sample);
    } catch (const std::bad_alloc&) {
        return settings;
    }
    const Compressor compressor(libdeflate_alloc_compressor(kPhotoLevel));
    if (!compressor)
        return settings;
    try {
        deflated.resize(libdeflate_deflate_compress_bound(compressor.get(), sample.size()));
    } catch (const std::bad_alloc&) {
        return settings;
    }
    const std::size_t lz = libdeflate_deflate_compress(compressor.get(), sample.data(), sample.size(),
                                                       deflated.data(), deflated.size());
    if (lz > 0 && double(lz) < kLzWorthRatio * huffmanBytes(sample)) {
        settings.interlaced = false;
        settings.level = kGraphicsLevel;
    }
    return settings;
}

struct Writer {
    FailureSlot error;  // libpng's error pointer
    ByteSink* sink = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;

    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer()
    {
        if (png)
            png_destroy_write_struct(&png, &info);
    }
};

void writeBytes(png_structp png, png_bytep data, std::size_t length)
{
    // No png_error here: the failure is recorded, later writes are dropped,
    // and the writer checks the record after each chunk.
    auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
    if (writer->error.failed())
        return;
    if (!writer->sink->write(data, length))
        writer->error.fail(firstFailure(writer->sink->status(), Status::WriteFailed));
}

void flushBytes(png_structp) {}

int colourTypeOf(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Gray8: return PNG_COLOR_TYPE_GRAY;
    case PixelFormat::Rgb24: return PNG_COLOR_TYPE_RGB;
    case PixelFormat::Rgba32: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
    return PNG_COLOR_TYPE_RGB_ALPHA;
}

// About this many filtered bytes per independently deflated segment: large
// enough that starting each without the previous bytes as a dictionary
// costs under 0.3 %, small enough that all cores get work and the segments
// in flight stay small.
constexpr std::size_t kSegmentBytes = std::size_t{256} << 10;
// Segments compressed ahead of the writer, at most, per worker: with one, a
// worker that finished waits for the writer to take its segment.
constexpr std::size_t kSegmentsAheadPerWorker = 2;

struct Segment {
    std::size_t firstJob = 0;
    std::size_t endJob = 0;
    std::vector<std::uint8_t> deflated;
    std::uint32_t adler = 1;
    std::size_t filteredBytes = 0;
    Status status = Status::Ok;
};

// Per thread: rows, the filtered segment and a compressor at the chosen level.
struct SegmentScratch {
    Scratch rows;
    std::vector<std::uint8_t> filtered;
    Compressor compressor;

    bool allocate(const FilterPlan& plan, int level)
    {
        try {
            rows.allocate(plan.rowBytesMax());
        } catch (const std::bad_alloc&) {
            return false;
        }
        compressor.reset(libdeflate_alloc_compressor(level));
        return compressor != nullptr;
    }
};

// One raw-deflate segment of the zlib stream, ending on a byte boundary
// unless it is the last, which finishes the stream.
Status deflateSegment(const FilterPlan& plan, bool last, SegmentScratch& scratch, Segment& segment)
{
    try {
        std::vector<std::uint8_t>& filtered = scratch.filtered;
        filtered.clear();
        for (std::size_t j = segment.firstJob; j < segment.endJob; ++j)
            plan.filteredRow(j, scratch.rows, filtered);
        segment.filteredBytes = filtered.size();
        segment.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
        segment.deflated.resize(libdeflate_deflate_compress_bound(scratch.compressor.get(), filtered.size()));
        const std::size_t size = libdeflate_deflate_compress(scratch.compressor.get(), filtered.data(),
                                                             filtered.size(), segment.deflated.data(),
                                                             segment.deflated.size());
        if (size == 0)
            return Status::GenericError;
        segment.deflated.resize(size);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    if (!last && !deflate::makeJoinable(segment.deflated))
        return Status::GenericError;
    return Status::Ok;
}

// Workers compress segments a bounded distance ahead of the writer, which
// takes them in order, so the file is the same for any number of threads.
class SegmentPipeline {
public:
    SegmentPipeline(const FilterPlan& plan, const Settings& settings) : plan_(plan), settings_(settings)
    {
        std::size_t job = 0;
        const std::size_t jobs = plan.jobs();
        while (job < jobs) {
            Segment segment;
            segment.firstJob = job;
            std::size_t bytes = 0;
            while (job < jobs && (bytes == 0 || bytes < kSegmentBytes))
                bytes += plan.rowBytes(job++) + 1;
            segment.endJob = job;
            segments_.push_back(std::move(segment));
        }
        done_ = std::make_unique<std::atomic<bool>[]>(segments_.size());
        for (std::size_t i = 0; i < segments_.size(); ++i)
            done_[i].store(false);
    }
    ~SegmentPipeline()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        workers_.join();
    }
    SegmentPipeline(const SegmentPipeline&) = delete;
    SegmentPipeline& operator=(const SegmentPipeline&) = delete;

    std::size_t size() const { return segments_.size(); }

    Status start()
    {
        if (!own_.allocate(plan_, settings_.level))
            return Status::OutOfMemory;
        // One helper per core: the writer mostly waits for them, and a
        // writer that compressed only the segment it waits for would leave
        // a core idle while a helper finishes that one.
        const unsigned count = segments_.size() > 1 ? workerThreads() : 0u;
        ahead_ = std::max<std::size_t>(1, std::size_t(count) * kSegmentsAheadPerWorker);
        // Fewer workers than asked for: the writer compresses what is left.
        workers_.start(count, [this] { work(); });
        return Status::Ok;
    }

    // Segment i, compressed by a worker or, if none has taken it, here.
    Segment& take(std::size_t i)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_ = i;
        }
        wake_.notify_all();
        if (claim(i))
            compress(i, own_);
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return done_[i].load(); });
        return segments_[i];
    }

    // Move-assigned, not assigned from {}: that would keep the capacity, and
    // every segment written would stay allocated to the end.
    void release(std::size_t i) { segments_[i].deflated = std::vector<std::uint8_t>(); }

private:
    bool claim(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < next_)
            return false;
        next_ = i + 1;
        return true;
    }

    void compress(std::size_t i, SegmentScratch& scratch)
    {
        Segment& segment = segments_[i];
        segment.status = deflateSegment(plan_, i + 1 == segments_.size(), scratch, segment);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_[i].store(true);
        }
        ready_.notify_all();
    }

    void work()
    {
        SegmentScratch scratch;
        if (!scratch.allocate(plan_, settings_.level))
            return;
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || next_ >= segments_.size() || next_ < written_ + ahead_; });
                if (stop_ || next_ >= segments_.size())
                    return;
                i = next_++;
            }
            compress(i, scratch);
        }
    }

    const FilterPlan& plan_;
    const Settings& settings_;
    std::vector<Segment> segments_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::mutex mutex_;
    std::condition_variable wake_;   // workers: room to run ahead, or stop
    std::condition_variable ready_;  // writer: a segment is done
    std::size_t next_ = 0;           // first segment nobody has claimed
    std::size_t written_ = 0;        // segment the writer is at
    std::size_t ahead_ = 1;
    bool stop_ = false;
    WorkerGroup workers_;
    SegmentScratch own_;
};

// What a jump out of libpng's writer means: the sink's failure when there
// was one; anything else is libpng refusing what it was given.
Status writeFailure(const Writer& w)
{
    const Status s = w.error.status();
    return s != Status::Ok && s != Status::CorruptData ? s : Status::GenericError;
}

// Everything before the image data.
Status writeHeader(Writer& w, const Picture& picture, const Settings& settings)
{
    if (setjmp(png_jmpbuf(w.png)))
        return writeFailure(w);
    const PixelBuffer& pixels = picture.pixels;
    png_set_write_fn(w.png, &w, writeBytes, flushBytes);
    // A profile libpng finds inconsistent with the pixels is left out with a
    // warning rather than failing the save.
    png_set_benign_errors(w.png, 1);
    // libpng refuses more than a million pixels a side by default, a limit
    // of its own: the format stores 31 bits.
    png_set_user_limits(w.png, kDimensionLimit, kDimensionLimit);
    png_set_IHDR(w.png, w.info, png_uint_32(pixels.width()), png_uint_32(pixels.height()), 8,
                 colourTypeOf(pixels.format()), settings.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!picture.iccProfile.empty())
        png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, picture.iccProfile.data(),
                     png_uint_32(picture.iccProfile.size()));
    png_write_info(w.png, w.info);
    return w.error.status();
}

// One chunk through libpng's chunk writer.
Status writeChunk(Writer& w, const char* type, const std::uint8_t* data, std::size_t size)
{
    if (setjmp(png_jmpbuf(w.png)))
        return writeFailure(w);
    png_write_chunk(w.png, reinterpret_cast<png_const_bytep>(type), data, size);
    return w.error.status();
}

Status writeIdatChunks(Writer& w, const std::uint8_t* data, std::size_t size)
{
    while (size > 0 && !w.error.failed()) {
        const std::size_t n = std::min(size, kIdatBytes);
        if (Status s = writeChunk(w, "IDAT", data, n); s != Status::Ok)
            return s;
        data += n;
        size -= n;
    }
    return w.error.status();
}

// The zlib header: deflate with a 32 KB window, no preset dictionary, and
// the level's class (informational: fastest, or default).
std::array<std::uint8_t, 2> zlibHeader(int level)
{
    constexpr std::uint8_t kDeflate32K = 0x78;
    constexpr std::uint8_t kFastest = 0x01;
    constexpr std::uint8_t kDefault = 0x9C;
    return {kDeflate32K, level <= kPhotoLevel ? kFastest : kDefault};
}

// The image data: filtered and deflated in segments on all cores, then
// written in order as IDAT chunks through libpng's chunk writer. libpng
// itself would compress on one thread, which for a large photo is most of
// the conversion's time.
Status writeIdat(Writer& w, const FilterPlan& plan, const Settings& settings)
{
    SegmentPipeline pipeline(plan, settings);
    if (Status s = pipeline.start(); s != Status::Ok)
        return s;
    const std::array<std::uint8_t, 2> header = zlibHeader(settings.level);
    std::vector<std::uint8_t> pending(header.begin(), header.end());
    uLong adler = adler32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
        Segment& segment = pipeline.take(i);
        if (segment.status != Status::Ok)
            return segment.status;
        adler = adler32_combine(adler, segment.adler, z_off_t(segment.filteredBytes));
        pending.insert(pending.end(), segment.deflated.begin(), segment.deflated.end());
        pipeline.release(i);
        if (pending.size() >= kIdatBytes) {
            const std::size_t whole = pending.size() / kIdatBytes * kIdatBytes;
            if (Status s = writeIdatChunks(w, pending.data(), whole); s != Status::Ok)
                return s;
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(whole));
        }
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        pending.push_back(std::uint8_t(adler >> shift));
    return writeIdatChunks(w, pending.data(), pending.size());
}

}  // namespace

bool sniff(Bytes head) { return head.size() >= 8 && std::memcmp(head.data(), kSignature, 8) == 0; }

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (!sniff(data))
        return data.size() < 8 ? Status::TruncatedData : Status::UnknownImageFormat;
    return decodeInto(data, request, out);
}

Status encode(const Picture& picture, ByteSink& sink)
{
    if (picture.empty())
        return Status::EmptyObject;
    const PixelBuffer& pixels = picture.pixels;
    if (picture.iccProfile.size() > PNG_UINT_31_MAX)
        return Status::InvalidParameter;
    const Settings settings = chooseSettings(pixels);
    FilterPlan plan(pixels, settings.interlaced);
    plan.prepare();

    Writer w;
    w.sink = &sink;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.error, onError, onWarning);
    if (!w.png)
        return Status::OutOfMemory;
    w.info = png_create_info_struct(w.png);
    if (!w.info)
        return Status::OutOfMemory;
    // libpng's calls, each under its error jump, and the threaded image
    // data between them, outside any.
    if (Status s = writeHeader(w, picture, settings); s != Status::Ok)
        return s;
    if (Status s = writeIdat(w, plan, settings); s != Status::Ok)
        return s;
    if (Status s = writeChunk(w, "IEND", nullptr, 0); s != Status::Ok)
        return s;
    return sink.status();
}

}  // namespace imaging::codecs::png
