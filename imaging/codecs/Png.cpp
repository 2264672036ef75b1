#include "imaging/codecs/Png.h"

#include "imaging/codecs/PngRows.h"
#include "imaging/codecs/PngShared.h"

#include "imaging/core/Exif.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

// libpng reports errors by longjmp. Every function below that calls setjmp
// touches only plain data reached through a pointer to an object made by its
// caller, so no destructor is ever skipped and no local is read after the
// jump. C++ containers are sized outside those functions. libpng reads the
// header and the chunks before the image data; the rows are read by
// PngRows.cpp.

namespace imaging::codecs::png {

namespace detail {

// libpng's messages are its own words, free to change between versions:
// no status is read from them. The step that failed has named its status
// already when it is ours to name (the data ran out, an allocation
// failed); anything else is libpng finding the content inconsistent.
[[noreturn]] void onError(png_structp png, png_const_charp)
{
    static_cast<FailureSlot*>(png_get_error_ptr(png))->fail(Status::CorruptData);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

png_voidp onAllocate(png_structp png, png_alloc_size_t size)
{
    void* block = std::malloc(size);
    if (!block)
        static_cast<FailureSlot*>(png_get_mem_ptr(png))->fail(Status::OutOfMemory);
    return block;
}

void onFree(png_structp, png_voidp block) { std::free(block); }

}  // namespace detail

namespace {

using namespace detail;

// Ancillary chunks are held in memory whole: ICC profiles of a few megabytes
// exist, anything beyond this is a bomb. This also bounds the profile's
// inflated size.
constexpr png_alloc_size_t kChunkLimit = png_alloc_size_t{16} << 20;
// No deflate stream expands by more than this.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// What any image data may expand to whatever its size: the zlib header and
// a last block.
constexpr std::uint64_t kInflateSlack = 4096;
// The only ancillary chunks we use; libpng reads (and inflates) no other,
// so fifty text chunks that each inflate to megabytes cost a CRC each.
constexpr png_byte kUsedChunks[] = "iCCP\0eXIf";
constexpr int kUsedChunkCount = 2;
// Rows box-averaged or scattered are turned into pixels this many at a
// time, so no buffer of ours but the stored row is as wide as the picture.
constexpr std::size_t kConvertPixels = 4096;

// After the first n+1 passes, every fx-th column of every fy-th row is known.
struct Grid {
    int fx, fy;
};
constexpr Grid kGridAfterPass[7] = {{8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}, {1, 1}};

struct Reader {
    FailureSlot error;  // libpng's error and memory pointer
    Bytes data;
    std::size_t position = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;

    StoredLayout layout;
    bool greySource = false;
    std::uint8_t palette[256][4] = {};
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
    r.layout.format = transparent ? PixelFormat::Rgba32 : grey ? PixelFormat::Gray8 : PixelFormat::Rgb24;
    r.layout.palette = r.palette;
    r.greySource = grey;
}

// A tRNS chunk on a grey or RGB picture: the one value that is transparent.
bool readKey(Reader& r)
{
    png_bytep unusedAlpha = nullptr;
    int unusedCount = 0;
    png_color_16p colour = nullptr;
    if (!png_get_tRNS(r.png, r.info, &unusedAlpha, &unusedCount, &colour) || !colour)
        return false;
    StoredLayout& l = r.layout;
    l.keyed = true;
    if (l.colourType == PNG_COLOR_TYPE_GRAY) {
        l.key[0] = colour->gray;
    } else {
        l.key[0] = colour->red;
        l.key[1] = colour->green;
        l.key[2] = colour->blue;
    }
    return true;
}

Status readHeader(Reader& r)
{
    if (setjmp(png_jmpbuf(r.png)))
        return failure(r);
    png_set_user_limits(r.png, kDimensionLimit, kDimensionLimit);
    png_set_chunk_malloc_max(r.png, kChunkLimit);
    png_set_benign_errors(r.png, 1);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kUsedChunks, kUsedChunkCount);
    png_read_info(r.png, r.info);

    StoredLayout& l = r.layout;
    int interlace = 0;
    png_get_IHDR(r.png, r.info, &l.width, &l.height, &l.depth, &l.colourType, &interlace, nullptr, nullptr);
    if (std::uint64_t(l.width) * l.height > kMaxPixels)
        return Status::OutOfMemory;
    l.interlaced = interlace == PNG_INTERLACE_ADAM7;
    // libpng stops at the first IDAT chunk, having read its length and type.
    if (r.position < 8 || std::memcmp(r.data.data() + r.position - 4, "IDAT", 4) != 0)
        return Status::CorruptData;
    const std::uint64_t passRows = l.interlaced ? 15 : 1;  // filter bytes: at most one a row of each pass
    const std::uint64_t storedBytes = l.rowBytes(l.width) * l.height + passRows * l.height;
    if (claimsBeyondData(storedBytes, r.data.size() - r.position, kMaxInflateRatio, kInflateSlack))
        return Status::TruncatedData;

    switch (l.colourType) {
    case PNG_COLOR_TYPE_PALETTE:
        choosePaletteFormat(r);
        break;
    case PNG_COLOR_TYPE_GRAY:
        r.greySource = true;
        l.format = readKey(r) ? PixelFormat::Rgba32 : PixelFormat::Gray8;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        r.greySource = true;
        l.format = PixelFormat::Rgba32;
        break;
    case PNG_COLOR_TYPE_RGB:
        l.format = readKey(r) ? PixelFormat::Rgba32 : PixelFormat::Rgb24;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        l.format = PixelFormat::Rgba32;
        break;
    default:
        return Status::CorruptData;
    }
    readExif(r);
    return Status::Ok;
}

// Where decoded rows go: straight into the picture, scattered onto the
// subsampled grid of the passes read so far, or box-averaged down.
class PictureRows final : public RowSink {
public:
    enum class Mode { Direct, Scatter, Box };

    PictureRows(Mode mode, const StoredLayout& layout, PixelBuffer& out, int fx, int fy)
        : mode_(mode), layout_(layout), out_(out), bpp_(out.bytesPerPixel()), fx_(fx), fy_(fy)
    {
    }

    Status start()
    {
        try {
            converted_.resize(kConvertPixels * std::size_t(bpp_));
            if (mode_ == Mode::Box)
                sums_.assign(std::size_t(out_.width()) * std::size_t(bpp_), 0);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        return Status::Ok;
    }

    PixelBuffer* storedRows() override
    {
        return mode_ == Mode::Direct && layout_.storedAsPixels() ? &out_ : nullptr;
    }

    void put(const PassGeometry& g, int j, int columns, const std::uint8_t* stored) override
    {
        const int y = g.y0 + j * g.dy;
        switch (mode_) {
        case Mode::Direct:
            layout_.toPixels(stored, 0, std::size_t(columns), out_.row(y));
            return;
        case Mode::Scatter:
            scatter(g, y, columns, stored);
            return;
        case Mode::Box:
            accumulate(y, stored);
            return;
        }
    }

    bool takesPieces() const override { return mode_ == Mode::Direct; }

    void putPiece(const PassGeometry& g, int j, std::size_t first, std::size_t count,
                  const std::uint8_t* stored) override
    {
        layout_.toPixels(stored, 0, count, out_.row(g.y0 + j * g.dy) + first * std::size_t(bpp_));
    }

private:
    void scatter(const PassGeometry& g, int y, int columns, const std::uint8_t* stored)
    {
        const std::size_t step = std::size_t(g.dx / fx_) * std::size_t(bpp_);
        std::uint8_t* dst = out_.row(y / fy_) + std::size_t(g.x0 / fx_) * std::size_t(bpp_);
        for (std::size_t first = 0; first < std::size_t(columns); first += kConvertPixels) {
            const std::size_t n = std::min(kConvertPixels, std::size_t(columns) - first);
            layout_.toPixels(stored, first, n, converted_.data());
            const std::uint8_t* src = converted_.data();
            if (step == std::size_t(bpp_)) {
                std::memcpy(dst, src, n * std::size_t(bpp_));
                dst += n * std::size_t(bpp_);
                continue;
            }
            for (std::size_t i = 0; i < n; ++i, src += bpp_, dst += step)
                std::memcpy(dst, src, std::size_t(bpp_));
        }
    }

    template <int Bpp>
    static void addPixels(const std::uint8_t* p, std::size_t n, int fx, std::uint32_t*& sum, int& inBox)
    {
        for (std::size_t i = 0; i < n; ++i, p += Bpp) {
            for (int c = 0; c < Bpp; ++c)
                sum[c] += p[c];
            if (++inBox == fx) {
                inBox = 0;
                sum += Bpp;
            }
        }
    }

    void addPixels(const std::uint8_t* p, std::size_t n, std::uint32_t*& sum, int& inBox) const
    {
        switch (bpp_) {
        case 1: return addPixels<1>(p, n, fx_, sum, inBox);
        case 3: return addPixels<3>(p, n, fx_, sum, inBox);
        default: return addPixels<4>(p, n, fx_, sum, inBox);
        }
    }

    void accumulate(int y, const std::uint8_t* stored)
    {
        const std::size_t width = layout_.width;
        std::uint32_t* sum = sums_.data();
        int inBox = 0;
        if (layout_.storedAsPixels()) {
            addPixels(stored, width, sum, inBox);
        } else {
            for (std::size_t first = 0; first < width; first += kConvertPixels) {
                const std::size_t n = std::min(kConvertPixels, width - first);
                layout_.toPixels(stored, first, n, converted_.data());
                addPixels(converted_.data(), n, sum, inBox);
            }
        }
        const int height = int(layout_.height);
        if (y % fy_ != fy_ - 1 && y != height - 1)
            return;
        const int rows = y % fy_ + 1;
        std::uint8_t* row = out_.row(y / fy_);
        for (int ox = 0; ox < out_.width(); ++ox) {
            const std::uint32_t count = std::uint32_t(std::min(fx_, int(width) - ox * fx_) * rows);
            for (int c = 0; c < bpp_; ++c) {
                std::uint32_t& s = sums_[std::size_t(ox) * std::size_t(bpp_) + std::size_t(c)];
                row[std::size_t(ox) * std::size_t(bpp_) + std::size_t(c)] = std::uint8_t((s + count / 2) / count);
                s = 0;
            }
        }
    }

    Mode mode_;
    const StoredLayout& layout_;
    PixelBuffer& out_;
    int bpp_;
    int fx_, fy_;
    std::vector<std::uint8_t> converted_;
    std::vector<std::uint32_t> sums_;
};

struct Plan {
    PictureRows::Mode mode = PictureRows::Mode::Direct;
    int passes = 7;  // interlaced files: how many passes to read
    int fx = 1, fy = 1;
    int width = 0, height = 0;
};

// The cheapest way to get at least the requested size (in stored orientation).
Plan planDecode(const Reader& r, const DecodeRequest& request)
{
    const StoredLayout& l = r.layout;
    Plan plan;
    plan.width = int(l.width);
    plan.height = int(l.height);
    plan.passes = l.interlaced ? 7 : 1;
    // Interlaced rows arrive pass by pass and are always scattered.
    plan.mode = l.interlaced ? PictureRows::Mode::Scatter : PictureRows::Mode::Direct;
    if (!request.reduced())
        return plan;
    int tw = request.targetWidth, th = request.targetHeight;
    if (r.orientation >= 5)
        std::swap(tw, th);
    if (l.interlaced) {
        for (int pass = 0; pass < 6; ++pass) {
            const Grid grid = kGridAfterPass[pass];
            if (ceilDiv(plan.width, grid.fx) >= tw && ceilDiv(plan.height, grid.fy) >= th) {
                plan.passes = pass + 1;
                plan.fx = grid.fx;
                plan.fy = grid.fy;
                plan.width = ceilDiv(int(l.width), grid.fx);
                plan.height = ceilDiv(int(l.height), grid.fy);
                return plan;
            }
        }
        return plan;
    }
    const int fx = std::max(1, int(l.width) / std::max(1, tw));
    const int fy = std::max(1, int(l.height) / std::max(1, th));
    if (fx > 1 || fy > 1) {
        plan.mode = PictureRows::Mode::Box;
        plan.fx = fx;
        plan.fy = fy;
        plan.width = ceilDiv(int(l.width), fx);
        plan.height = ceilDiv(int(l.height), fy);
    }
    return plan;
}

// The rows that arrived before the data ended or turned bad, and nothing
// made up for the rest: a picture that is not interlaced keeps its first
// rows, an interlaced one the passes that arrived, each known pixel shown
// over the cell its pass stands for. Fails with `stopped` when not even a
// row arrived.
Status keepWhatArrived(const StoredLayout& l, const Plan& plan, const RowProgress& progress, Status stopped,
                       Picture& picture)
{
    const int outHeight = picture.height();
    const double total = double(l.width) * double(l.height);
    if (!l.interlaced) {
        const int rows = progress.rowsDone;
        if (rows == 0)
            return stopped;
        const int shown = plan.mode == PictureRows::Mode::Box ? rows / plan.fy : rows;
        return markRowsMissing(picture, shown, outHeight - shown, progress.stop, double(rows) / double(l.height));
    }
    const int passes = progress.passesDone;
    if (passes == 0 && progress.rowsDone == 0)
        return stopped;
    double known = 0;
    for (int pass = 0; pass <= passes && pass < 7; ++pass) {
        const PassGeometry& g = kAdam7[pass];
        const double rows = pass < passes ? spanCount(l.height, g.y0, g.dy) : progress.rowsDone;
        known += rows * spanCount(l.width, g.x0, g.dx);
    }
    const Grid grid = passes > 0 ? kGridAfterPass[passes - 1] : kGridAfterPass[0];
    // The first pass's rows each stand for the eight picture rows below them.
    const int knownRows =
        passes > 0 ? outHeight
                   : std::min(outHeight, ceilDiv(kGridAfterPass[0].fy * progress.rowsDone, plan.fy));
    fillFromCellCorners(picture.pixels, std::max(1, grid.fx / plan.fx), std::max(1, grid.fy / plan.fy), knownRows);
    return markRowsMissing(picture, knownRows, outHeight - knownRows, progress.stop, known / total);
}

Status decodeInto(Bytes data, const DecodeRequest& request, Picture& out)
{
    Reader r;
    r.data = data;
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r.error, onError, onWarning, &r.error, onAllocate,
                                     onFree);
    if (!r.png)
        return Status::OutOfMemory;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return Status::OutOfMemory;
    png_set_read_fn(r.png, &r, readBytes);
    if (Status s = readHeader(r); s != Status::Ok)
        return s;
    if (!r.haveExif) {
        r.orientation = orientationAnywhere(data);
        r.haveExif = r.orientation != 1;
    }

    const Plan plan = planDecode(r, request);
    Picture picture;
    if (Status s = PixelBuffer::allocate(plan.width, plan.height, r.layout.format, picture.pixels); s != Status::Ok)
        return s;
    // The profile comes before the image data, and goes with its rows.
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    // Carried into the outputs, never applied: no colour management beyond
    // what a format's pixels state.
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &profileLength) && profile && profileLength) {
        try {
            picture.iccProfile.assign(profile, profile + profileLength);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
    }
    // Rows decoded straight into the picture are final at once, unless an
    // unused alpha channel or an orientation makes the picture anew at the
    // end; rows a cut or damage ends are final too, the rest lies in a
    // picture made anew.
    const RowsFinalFn rowsFinal = [&](int rows) {
        if (plan.mode == PictureRows::Mode::Direct && r.layout.format != PixelFormat::Rgba32 && r.orientation <= 1)
            request.rowsFinal(picture, rows);
    };
    {
        PictureRows rows(plan.mode, r.layout, picture.pixels, plan.fx, plan.fy);
        if (Status s = rows.start(); s != Status::Ok)
            return s;
        RowProgress progress;
        const Status s = readImageData(data, r.position, r.layout, plan.passes, rows, rowsFinal, progress);
        if (s != Status::Ok) {
            if (progress.stop == Shortfall::None)
                return s;
            if (Status kept = keepWhatArrived(r.layout, plan, progress, s, picture); kept != Status::Ok)
                return kept;
        }
    }

    // A file that stores alpha without using it is an opaque picture.
    if (picture.completeness.complete() && picture.pixels.format() == PixelFormat::Rgba32 &&
        isOpaque(picture.pixels)) {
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

}  // namespace

bool sniff(Bytes head) { return head.size() >= 8 && std::memcmp(head.data(), kSignature, 8) == 0; }

int Info::channels() const { return channelsOf(colourType); }

Status readInfo(Bytes data, Info& info)
{
    constexpr std::uint8_t kHeaderType[4] = {'I', 'H', 'D', 'R'};
    constexpr std::size_t kMethodBytes = 3;  // compression, filter, interlace: the header's last fields
    ByteCursor in(data);
    const Bytes signature = in.take(sizeof kSignature);
    std::uint32_t length = 0;
    in.be32(length);
    const Bytes type = in.take(sizeof kHeaderType);
    Info read;
    std::uint8_t depth = 0, colourType = 0;
    in.be32(read.width);
    in.be32(read.height);
    in.u8(depth);
    in.u8(colourType);
    in.skip(kMethodBytes);
    if (in.failed())
        return Status::TruncatedData;
    if (std::memcmp(signature.data(), kSignature, sizeof kSignature) != 0 ||
        std::memcmp(type.data(), kHeaderType, sizeof kHeaderType) != 0)
        return Status::CorruptData;
    if (read.width == 0 || read.height == 0 || read.width > kDimensionLimit || read.height > kDimensionLimit)
        return Status::CorruptData;
    read.bitDepth = depth;
    read.colourType = colourType;
    info = read;
    return Status::Ok;
}

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (!sniff(data))
        return data.size() < 8 ? Status::TruncatedData : Status::UnknownImageFormat;
    return decodeInto(data, request, out);
}

}  // namespace imaging::codecs::png
