#include "imaging/codecs/Tiff.h"

#include "imaging/codecs/DeflateCompressor.h"
#include "imaging/codecs/DeflateWriter.h"
#include "imaging/codecs/Indexed.h"
#include "imaging/codecs/TiffChunks.h"
#include "imaging/codecs/TiffSamples.h"

#include "imaging/core/Workers.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <tiffio.h>
#include <zlib.h>

namespace imaging::codecs::tiff {

namespace {

// ------------------------------------------------------------ settings

// Output: Deflate level 1 with the horizontal predictor, chosen by measuring
// none / LZW / Deflate 1..6 with and without the predictor on a 5120x2880
// photo. LZW was both slower and larger; higher Deflate levels bought 2-4 %
// for twice the time; no compression is faster to write but a third larger.
constexpr int kDeflateLevel = 1;
// Strips of about this many raw bytes (one row of a large photo): a reduced
// decode for a small cell then inflates only the rows it samples. Bigger
// strips saved under 4 % of the file and made that decode 3-5 times slower.
constexpr std::size_t kStripBytes = 8 * 1024;
// Parallel compression: a thread per this much raw picture, up to the
// worker threads there are. Each takes a group of strips at a time (one
// strip at a time, the threads would mostly wait for each other's hand-over
// of a few microseconds of work), and each keeps up to a few groups
// compressed ahead of the writer.
constexpr std::size_t kBytesPerThread = 2 * 1024 * 1024;
constexpr std::size_t kStripsPerGroup = 16;
constexpr std::size_t kGroupsAheadPerThread = 4;
// Compressed strips in flight, at most, beyond a single group.
constexpr std::size_t kGroupBytesInFlight = std::size_t{32} << 20;
// A strip of more raw bytes than this (a row of over a million pixels, the
// only thing that makes a strip so long) is deflated in segments of the
// second size on all threads, joined into the strip's one stream, instead
// of whole on one thread.
constexpr std::size_t kSegmentedStripBytes = std::size_t{4} << 20;
constexpr std::size_t kStripSegmentBytes = std::size_t{1} << 20;
constexpr std::size_t kSegmentsAheadPerThread = 2;

// Rows sampled per output row of a reduced decode (see readStripsReduced):
// two spread over the block cost 19 ms on the photo (from memory), one 10 ms
// with visibly more aliasing, four 38 ms.
constexpr std::uint32_t kReducedSampleRows = 2;

// A strip or tile buffer beyond this is not a picture we can hold anyway.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 30;
// What a strip buffer may take beyond the picture's own size: a strip
// larger (many samples a pixel, wide samples in one strip) is read a row at
// a time instead, so that no buffer of ours outgrows the picture.
constexpr std::uint64_t kStripBufferSlack = std::uint64_t{32} << 20;
// libtiff's own largest single allocation (strip buffers, tag arrays).
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{1} << 30;

// ------------------------------------------------------------ libtiff glue

int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void silenceGlobalHandlers()
{
    // Messages before a handle exists would otherwise go to stderr.
    static const bool done = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)done;
}

// Owns one TIFF handle and the options it was opened with.
class Handle {
public:
    Handle() = default;
    ~Handle()
    {
        if (tif_)
            TIFFClose(tif_);
        if (options_)
            TIFFOpenOptionsFree(options_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool open(const char* mode, thandle_t client, TIFFReadWriteProc readProc, TIFFReadWriteProc writeProc,
              TIFFSeekProc seekProc, TIFFCloseProc closeProc, TIFFSizeProc sizeProc, TIFFMapFileProc mapProc,
              TIFFUnmapFileProc unmapProc)
    {
        silenceGlobalHandlers();
        options_ = TIFFOpenOptionsAlloc();
        if (!options_)
            return false;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options_, kMaxLibtiffAlloc);
        TIFFOpenOptionsSetErrorHandlerExtR(options_, quietHandler, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, quietHandler, nullptr);
        tif_ = TIFFClientOpenExt("picture", mode, client, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                                 unmapProc, options_);
        return tif_ != nullptr;
    }
    // Closing flushes a file being written; the result says whether that worked.
    bool close()
    {
        if (!tif_)
            return true;
        const bool ok = TIFFFlush(tif_) == 1;
        TIFFClose(tif_);
        tif_ = nullptr;
        return ok;
    }
    TIFF* get() const { return tif_; }

private:
    TIFF* tif_ = nullptr;
    TIFFOpenOptions* options_ = nullptr;
};

struct MemoryFile {
    Bytes data;
    std::uint64_t position = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t size)
{
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0 || f->position >= f->data.size())
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), f->data.size() - f->position);
    std::memcpy(buf, f->data.data() + f->position, std::size_t(n));
    f->position += n;
    return tmsize_t(n);
}

tmsize_t memWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t memSeek(thandle_t h, toff_t offset, int whence)
{
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = f->position;
    else if (whence == SEEK_END)
        base = f->data.size();
    // Seeking past the end is allowed (reads there return nothing); an
    // overflow is not.
    if (offset > UINT64_MAX - base)
        return toff_t(-1);
    f->position = base + offset;
    return f->position;
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }

int memMap(thandle_t h, void** base, toff_t* size)
{
    // libtiff only reads through the mapping of a file opened for reading.
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<std::uint8_t*>(f->data.data());
    *size = f->data.size();
    return 1;
}

void memUnmap(thandle_t, void*, toff_t) {}

tmsize_t sinkRead(thandle_t h, void* buf, tmsize_t size)
{
    auto* sink = static_cast<ByteSink*>(h);
    if (size <= 0)
        return 0;
    const std::uint64_t at = sink->tell();
    const std::size_t n = sink->readAt(at, buf, std::size_t(size));
    sink->seek(at + n);
    return tmsize_t(n);
}

tmsize_t sinkWrite(thandle_t h, void* buf, tmsize_t size)
{
    auto* sink = static_cast<ByteSink*>(h);
    if (size < 0 || !sink->write(buf, std::size_t(size)))
        return -1;
    return size;
}

toff_t sinkSeek(thandle_t h, toff_t offset, int whence)
{
    auto* sink = static_cast<ByteSink*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = sink->tell();
    else if (whence == SEEK_END)
        base = sink->size();
    if (offset > UINT64_MAX - base)
        return toff_t(-1);
    // libtiff seeks to where it already is before every strip; a buffered
    // sink would flush each time (one system call per strip).
    if (base + offset != sink->tell() && !sink->seek(base + offset))
        return toff_t(-1);
    return base + offset;
}

toff_t sinkSize(thandle_t h) { return static_cast<ByteSink*>(h)->size(); }
int noMap(thandle_t, void**, toff_t*) { return 0; }

// ------------------------------------------------------------ decoding

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t alpha = EXTRASAMPLE_UNSPECIFIED;  // kind of the first extra sample, if any
    bool hasAlphaSample = false;
    bool tiled = false;
    std::uint16_t inkSet = INKSET_CMYK;
    bool rangeDeclared = false;  // SMinSampleValue and SMaxSampleValue
    double minSample = 0;
    double maxSample = 0;
};

Status readLayout(TIFF* tif, Layout& layout)
{
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height))
        return Status::CorruptData;
    if (layout.width == 0 || layout.height == 0)
        return Status::CorruptData;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &layout.orientation);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric))
        layout.photometric = layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    std::uint16_t extraCount = 0;
    std::uint16_t* extras = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extras) && extraCount > 0 && extras) {
        layout.alpha = extras[0];
        layout.hasAlphaSample = extras[0] == EXTRASAMPLE_ASSOCALPHA || extras[0] == EXTRASAMPLE_UNASSALPHA;
    }
    layout.tiled = TIFFIsTiled(tif) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &layout.inkSet);
    layout.rangeDeclared = TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &layout.minSample) &&
                           TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &layout.maxSample);
    if (layout.samples == 0)
        return Status::CorruptData;
    return Status::Ok;
}

using detail::ChunkTable;
using detail::Losses;

using detail::ColourModel;
using detail::RowConverter;
using detail::SampleLayout;
using detail::SampleType;

// Which reader takes a layout. Ours (RowConverter) reads grey, RGB, CMYK and
// CIE L*a*b* in every sample type it knows, contiguous or in planes, with or
// without alpha, and is exact where libtiff's RGBA reader is not: that one
// reads 8 and 16 bits only, truncates CMYK, premultiplies alpha into 8 bits,
// converts L*a*b* to the wrong white and takes signed samples for unsigned.
// libtiff's reader keeps palette, bilevel and 2- and 4-bit grey without
// alpha, subsampled YCbCr and old-style JPEG, all of which it reads exactly.
enum class Reader { Own, Libtiff, Neither };

Reader chooseReader(TIFF* tif, const Layout& l, SampleLayout& out)
{
    if (l.compression == COMPRESSION_OJPEG)
        return Reader::Libtiff;
    // libjpeg as built here decodes 8-bit samples only.
    if (l.compression == COMPRESSION_JPEG && l.bits != 8)
        return Reader::Neither;
    SampleLayout s;
    switch (l.sampleFormat) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_VOID: s.type = SampleType::Unsigned; break;
    case SAMPLEFORMAT_INT: s.type = SampleType::Signed; break;
    case SAMPLEFORMAT_IEEEFP: s.type = SampleType::Float; break;
    default: return Reader::Neither;  // complex samples
    }
    const bool packedGrey = s.type == SampleType::Unsigned && (l.bits == 1 || l.bits == 2 || l.bits == 4);
    switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        if (packedGrey && !l.hasAlphaSample)
            return Reader::Libtiff;
        s.colour = l.photometric == PHOTOMETRIC_MINISBLACK ? ColourModel::Grey : ColourModel::MinIsWhite;
        break;
    case PHOTOMETRIC_RGB: s.colour = ColourModel::Rgb; break;
    case PHOTOMETRIC_SEPARATED:
        if (l.inkSet != INKSET_CMYK)
            return Reader::Libtiff;
        s.colour = ColourModel::Cmyk;
        break;
    case PHOTOMETRIC_CIELAB: s.colour = ColourModel::CieLab; break;
    case PHOTOMETRIC_ICCLAB: s.colour = ColourModel::IccLab; break;
    case PHOTOMETRIC_YCBCR:
        // libjpeg converts to RGB for us; other YCbCr is libtiff's.
        if (l.compression != COMPRESSION_JPEG || l.samples != 3 || l.planar != PLANARCONFIG_CONTIG ||
            !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return Reader::Libtiff;
        s.colour = ColourModel::Rgb;
        break;
    default: return Reader::Libtiff;
    }
    s.bits = l.bits;
    s.samples = l.samples;
    s.planar = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    s.alpha = l.samples > detail::colourSamples(s.colour) && l.hasAlphaSample;
    s.associated = l.alpha == EXTRASAMPLE_ASSOCALPHA;
    s.rangeDeclared = l.rangeDeclared;
    s.low = l.minSample;
    s.high = l.maxSample;
    if (!detail::readable(s))
        return Reader::Libtiff;
    out = s;
    return Reader::Own;
}

// Drops an alpha channel that is opaque everywhere: the picture has no
// transparency, and the narrower format is what every caller wants.
Status narrowOpaque(PixelBuffer& pixels, bool gray)
{
    if (pixels.format() != PixelFormat::Rgba32 || !isOpaque(pixels))
        return Status::Ok;
    PixelBuffer narrow;
    if (Status s = convertPixels(pixels, gray ? PixelFormat::Gray8 : PixelFormat::Rgb24, narrow); s != Status::Ok)
        return s;
    pixels = std::move(narrow);
    return Status::Ok;
}

struct MallocBuffer {
    std::uint8_t* data = nullptr;
    MallocBuffer() = default;
    ~MallocBuffer() { std::free(data); }
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    bool allocate(std::uint64_t bytes)
    {
        if (bytes == 0 || bytes > kMaxChunkBytes)
            return false;
        data = static_cast<std::uint8_t*>(std::malloc(std::size_t(bytes)));
        return data != nullptr;
    }
};

// One decoded strip or tile of each plane the converter reads (one plane
// when the samples are contiguous), all together within kMaxChunkBytes.
class Chunk {
public:
    bool allocate(int planes, std::uint64_t bytesPerPlane)
    {
        if (planes < 1 || planes > kMaxPlanes || bytesPerPlane > kMaxChunkBytes / std::uint64_t(planes))
            return false;
        planes_ = planes;
        for (int p = 0; p < planes; ++p)
            if (!buffers_[p].allocate(bytesPerPlane))
                return false;
        return true;
    }
    int planes() const { return planes_; }
    std::uint8_t* plane(int p) { return buffers_[p].data; }
    // Where the bytes at `offset` of each plane are.
    const std::uint8_t* const* at(std::uint64_t offset)
    {
        for (int p = 0; p < planes_; ++p)
            rows_[p] = buffers_[p].data + offset;
        return rows_;
    }

private:
    static constexpr int kMaxPlanes = detail::kMaxUsedSamples;
    MallocBuffer buffers_[kMaxPlanes];
    const std::uint8_t* rows_[kMaxPlanes] = {};
    int planes_ = 0;
};

// The bytes of one row of `columns` pixels in one plane.
std::uint64_t planeRowBytes(const SampleLayout& samples, std::uint32_t columns)
{
    return (std::uint64_t(columns) * std::uint64_t(detail::planeBitsPerPixel(samples)) + 7) / 8;
}

// Rows per strip, brought into 1 to the height, and the bytes of one
// decoded row of one plane; false when those bytes are not what the layout
// says.
bool readStripLayout(TIFF* tif, const Layout& l, const SampleLayout& samples, std::uint32_t& rowsPerStrip,
                     std::uint64_t& lineBytes)
{
    rowsPerStrip = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, l.height);
    lineBytes = TIFFScanlineSize64(tif);
    return lineBytes == planeRowBytes(samples, l.width);
}

// Decodes the strip holding row y0 in every plane the converter reads;
// false, with how it was lost, when one did not arrive or did not decode.
bool readStripBand(TIFF* tif, const ChunkTable& chunks, std::uint32_t y0, tmsize_t want, Chunk& chunk,
                   Shortfall& lost)
{
    for (int p = 0; p < chunk.planes(); ++p) {
        const std::uint32_t strip = TIFFComputeStrip(tif, y0, std::uint16_t(p));
        if (!chunks.inFile(strip) || TIFFReadEncodedStrip(tif, strip, chunk.plane(p), want) != want) {
            lost = detail::lossOf(chunks, strip);
            return false;
        }
    }
    return true;
}

// The file's rows, in increasing order, through a buffer of one strip of
// each plane, or of one row where a strip would outgrow the picture (then
// libtiff decodes each strip a row at a time). A row is null when its strip
// is lost.
class StripRows {
public:
    StripRows(TIFF* tif, const Layout& l, const ChunkTable& chunks, std::uint32_t rowsPerStrip,
              std::uint64_t lineBytes)
        : tif_(tif), l_(l), chunks_(chunks), rowsPerStrip_(rowsPerStrip), lineBytes_(lineBytes)
    {
    }

    Status start(int planes, const PixelBuffer& pixels)
    {
        const std::uint64_t pictureBytes = std::uint64_t(pixels.width()) * std::uint64_t(pixels.height()) * 4;
        byRow_ = lineBytes_ * rowsPerStrip_ * std::uint64_t(planes) > pictureBytes + kStripBufferSlack;
        return buffer_.allocate(planes, byRow_ ? lineBytes_ : lineBytes_ * rowsPerStrip_) ? Status::Ok
                                                                                            : Status::OutOfMemory;
    }

    // Row `y` of each plane, or null; `why` says how a lost strip was lost.
    const std::uint8_t* const* row(std::uint32_t y, Shortfall& why)
    {
        const std::uint32_t strip = y / rowsPerStrip_;
        if (strip == lostStrip_) {
            why = lostWhy_;
            return nullptr;
        }
        if (byRow_) {
            bool read = true;
            for (int p = 0; p < buffer_.planes() && read; ++p)
                read = chunks_.inFile(TIFFComputeStrip(tif_, y, std::uint16_t(p))) &&
                       TIFFReadScanline(tif_, buffer_.plane(p), y, std::uint16_t(p)) == 1;
            if (read)
                return buffer_.at(0);
            lostWhy_ = detail::lossOf(chunks_, TIFFComputeStrip(tif_, y, 0));
        } else {
            if (strip == loaded_)
                return buffer_.at(lineBytes_ * (y - strip * rowsPerStrip_));
            const std::uint32_t rows = std::min(rowsPerStrip_, l_.height - strip * rowsPerStrip_);
            if (readStripBand(tif_, chunks_, strip * rowsPerStrip_, tmsize_t(lineBytes_ * rows), buffer_, lostWhy_)) {
                loaded_ = strip;
                return buffer_.at(lineBytes_ * (y - strip * rowsPerStrip_));
            }
        }
        loaded_ = UINT32_MAX;
        lostStrip_ = strip;
        why = lostWhy_;
        return nullptr;
    }

private:
    TIFF* tif_;
    const Layout& l_;
    const ChunkTable& chunks_;
    std::uint32_t rowsPerStrip_;
    std::uint64_t lineBytes_;
    bool byRow_ = false;
    Chunk buffer_;
    std::uint32_t loaded_ = UINT32_MAX;
    std::uint32_t lostStrip_ = UINT32_MAX;
    Shortfall lostWhy_ = Shortfall::None;
};

Status readStrips(TIFF* tif, const Layout& l, const SampleLayout& samples, const RowConverter& converter,
                  const ChunkTable& chunks, PixelBuffer& pixels, Losses& losses, const RowsFinalFn& rowsFinal)
{
    std::uint32_t rowsPerStrip = 0;
    std::uint64_t lineBytes = 0;
    if (!readStripLayout(tif, l, samples, rowsPerStrip, lineBytes))
        return Status::CorruptData;
    const int width = int(l.width);
    // File rows that match our format exactly decode straight into the picture.
    if (converter.direct()) {
        for (std::uint32_t y0 = 0; y0 < l.height; y0 += rowsPerStrip) {
            const std::uint32_t rows = std::min(rowsPerStrip, l.height - y0);
            const tmsize_t want = tmsize_t(lineBytes * rows);
            const std::uint32_t strip = TIFFComputeStrip(tif, y0, 0);
            if (!chunks.inFile(strip) || TIFFReadEncodedStrip(tif, strip, pixels.row(int(y0)), want) != want)
                losses.lose(0, int(y0), width, int(rows), detail::lossOf(chunks, strip));
            // Rows are final as long as none before them was lost.
            if (!losses.any())
                rowsFinal(int(y0 + rows));
        }
        return Status::Ok;
    }
    StripRows rows(tif, l, chunks, rowsPerStrip, lineBytes);
    if (Status s = rows.start(converter.planes(), pixels); s != Status::Ok)
        return s;
    for (std::uint32_t y = 0; y < l.height; ++y) {
        Shortfall why = Shortfall::None;
        if (const std::uint8_t* const* row = rows.row(y, why))
            converter.convert(row, pixels.row(int(y)), width);
        else
            losses.lose(0, int(y), width, 1, why);
        if (!losses.any() && ((y + 1) % rowsPerStrip == 0 || y + 1 == l.height))
            rowsFinal(int(y + 1));
    }
    return Status::Ok;
}

Status readTiles(TIFF* tif, const Layout& l, const SampleLayout& samples, const RowConverter& converter,
                 const ChunkTable& chunks, PixelBuffer& pixels, Losses& losses)
{
    std::uint32_t tileW = 0, tileH = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileW) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileH) ||
        tileW == 0 || tileH == 0)
        return Status::CorruptData;
    const std::uint64_t tileBytes = TIFFTileSize64(tif);
    const std::uint64_t tileLine = planeRowBytes(samples, tileW);
    if (tileBytes != tileLine * tileH)
        return Status::CorruptData;
    // Tiles as wide as the picture whose rows are our pixels decode straight
    // into it: a picture in one tile then needs no second copy of itself.
    const bool direct = tileW == l.width && converter.direct();
    Chunk tile;
    if (!direct && !tile.allocate(converter.planes(), tileBytes))
        return Status::OutOfMemory;
    const std::size_t outBpp = std::size_t(pixels.bytesPerPixel());
    for (std::uint32_t ty = 0; ty < l.height; ty += tileH) {
        const std::uint32_t rows = std::min(tileH, l.height - ty);
        for (std::uint32_t tx = 0; tx < l.width; tx += tileW) {
            const std::uint32_t cols = std::min(tileW, l.width - tx);
            bool read = true;
            std::uint32_t index = 0;
            // A tile below the picture's last row is decoded only as far as
            // the picture goes.
            const tmsize_t want = direct ? tmsize_t(tileLine * rows) : tmsize_t(tileBytes);
            for (int p = 0; p < (direct ? 1 : tile.planes()) && read; ++p) {
                index = TIFFComputeTile(tif, tx, ty, 0, std::uint16_t(p));
                std::uint8_t* target = direct ? pixels.row(int(ty)) : tile.plane(p);
                read = chunks.inFile(index) && TIFFReadEncodedTile(tif, index, target, want) == want;
            }
            if (!read) {
                losses.lose(int(tx), int(ty), int(cols), int(rows), detail::lossOf(chunks, index));
                continue;
            }
            if (!direct)
                for (std::uint32_t r = 0; r < rows; ++r)
                    converter.convert(tile.at(tileLine * r),
                                      pixels.row(int(ty + r)) + std::size_t(tx) * outBpp, int(cols));
        }
    }
    return Status::Ok;
}

// The largest factor k with ceil(size / k) still >= want.
int sampleFactor(std::uint32_t size, int want)
{
    if (want <= 0 || std::uint32_t(want) >= size)
        return 1;
    int k = int(size / std::uint32_t(want));
    while (k > 1 && ceilDiv(size, std::uint32_t(k)) < std::uint32_t(want))
        --k;
    return std::max(k, 1);
}

// A k x k block of the picture becomes one pixel: the average of all k
// columns of a few rows spread over the block. Only the strips holding those
// rows are decoded, which is what makes a small cell of a large picture
// cheap; more sample rows would mostly cost time without a visible gain.
Status readStripsReduced(TIFF* tif, const Layout& l, const SampleLayout& samples, const RowConverter& converter,
                         const ChunkTable& chunks, int k, PixelBuffer& pixels, Losses& losses)
{
    std::uint32_t rowsPerStrip = 0;
    std::uint64_t lineBytes = 0;
    if (!readStripLayout(tif, l, samples, rowsPerStrip, lineBytes))
        return Status::CorruptData;
    const std::size_t outBpp = std::size_t(pixels.bytesPerPixel());
    const int outW = pixels.width();
    const std::size_t accCount = std::size_t(outW) * outBpp;
    StripRows rows(tif, l, chunks, rowsPerStrip, lineBytes);
    if (Status s = rows.start(converter.planes(), pixels); s != Status::Ok)
        return s;
    MallocBuffer sums, converted;
    if (!sums.allocate(accCount * sizeof(std::uint32_t)) ||
        !converted.allocate(std::uint64_t(l.width) * std::uint64_t(outBpp)))
        return Status::OutOfMemory;
    auto* acc = reinterpret_cast<std::uint32_t*>(sums.data);
    const std::uint32_t step = std::uint32_t(k);
    for (int oy = 0; oy < pixels.height(); ++oy) {
        const std::uint32_t y0 = std::uint32_t(oy) * step;
        const std::uint32_t span = std::min(step, l.height - y0);
        const std::uint32_t sampled = std::min<std::uint32_t>(span, kReducedSampleRows);
        std::fill(acc, acc + accCount, 0u);
        Shortfall lost = Shortfall::None;
        for (std::uint32_t i = 0; i < sampled; ++i) {
            const std::uint32_t y = y0 + (2 * i + 1) * span / (2 * sampled);
            const std::uint8_t* const* row = rows.row(y, lost);
            if (!row)
                break;
            converter.convert(row, converted.data, int(l.width));
            const std::uint8_t* p = converted.data;
            for (std::uint32_t x = 0; x < l.width; ++x)
                for (std::size_t c = 0; c < outBpp; ++c)
                    acc[std::size_t(x / step) * outBpp + c] += p[std::size_t(x) * outBpp + c];
        }
        if (lost != Shortfall::None) {
            losses.lose(0, oy, outW, 1, lost);
            continue;
        }
        std::uint8_t* d = pixels.row(oy);
        for (int ox = 0; ox < outW; ++ox) {
            const std::uint32_t x0 = std::uint32_t(ox) * step;
            const std::uint32_t count = (std::min(l.width, x0 + step) - x0) * sampled;
            for (std::size_t c = 0; c < outBpp; ++c)
                d[std::size_t(ox) * outBpp + c] = std::uint8_t((acc[std::size_t(ox) * outBpp + c] + count / 2) / count);
        }
    }
    return Status::Ok;
}

// libtiff's RGBA reader, ended however the read goes: begun, it says the
// reader takes the layout.
class RgbaImage {
public:
    RgbaImage() = default;
    ~RgbaImage()
    {
        if (begun_)
            TIFFRGBAImageEnd(&image_);
    }
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;
    // False when libtiff has no reader for the layout.
    bool begin(TIFF* tif)
    {
        char message[1024] = {};
        begun_ = TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&image_, tif, 1, message);
        return begun_;
    }

private:
    TIFFRGBAImage image_{};
    bool begun_ = false;
};

// libtiff's RGBA reader hands a chunk over with its rows bottom up; row `r`
// of the chunk's rows that lie in the picture, top down, is raster row
// `rasterRows - 1 - r`.
struct RgbaChunk {
    std::uint32_t x = 0, y = 0;           // where it lies in the picture
    std::uint32_t columns = 0, rows = 0;  // how much of it does
    std::uint32_t rasterWidth = 0, rasterRows = 0;
};

// One chunk's RGBA into the picture in its format; alpha straightened, as
// libtiff premultiplies unassociated alpha too.
void putRgba(std::uint32_t* raster, const RgbaChunk& c, PixelBuffer& out)
{
    // The packed ABGR words are R, G, B, A bytes on a little-endian machine.
    static_assert(std::endian::native == std::endian::little, "RGBA raster byte order");
    for (std::uint32_t r = 0; r < c.rows; ++r) {
        auto* src = reinterpret_cast<std::uint8_t*>(raster + std::size_t(c.rasterRows - 1 - r) * c.rasterWidth);
        if (out.format() == PixelFormat::Rgba32)
            detail::unpremultiplyRow(src, int(c.columns));
        std::uint8_t* dst = out.row(int(c.y + r)) + std::size_t(c.x) * std::size_t(out.bytesPerPixel());
        convertRow(src, PixelFormat::Rgba32, dst, out.format(), int(c.columns));
    }
}

// The layouts chooseReader leaves to libtiff, through its RGBA reader, a
// strip or tile at a time: one that did not arrive, or does not decode, is
// lost alone.
Status readGeneral(TIFF* tif, const Layout& l, const ChunkTable& chunks, PixelBuffer& out, Losses& losses)
{
    // Each chunk's read begins a reader of its own.
    if (!RgbaImage().begin(tif))
        return Status::UnsupportedFeature;
    const bool gray = l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE;
    const PixelFormat format = l.hasAlphaSample ? PixelFormat::Rgba32 : gray ? PixelFormat::Gray8 : PixelFormat::Rgb24;
    PixelBuffer pixels;
    if (Status s = PixelBuffer::allocate(int(l.width), int(l.height), format, pixels); s != Status::Ok)
        return s;
    // Read in stored order; the orientation is applied afterwards for all
    // eight values (libtiff's reader only knows the flips).
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    std::uint32_t chunkW = l.width, chunkH = l.height;
    if (l.tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunkW) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunkH) ||
            chunkW == 0 || chunkH == 0)
            return Status::CorruptData;
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunkH);
        chunkH = std::clamp<std::uint32_t>(chunkH, 1, l.height);
    }
    // As a picture's pixels are: a raster of a large strip, touched whole,
    // costs a few hundred page faults so rather than a quarter million.
    PixelBuffer raster;
    if (Status s = PixelBuffer::allocate(int(chunkW), int(chunkH), PixelFormat::Rgba32, raster); s != Status::Ok)
        return s;
    auto* words = reinterpret_cast<std::uint32_t*>(raster.data());
    for (std::uint32_t y = 0; y < l.height; y += chunkH) {
        for (std::uint32_t x = 0; x < l.width; x += chunkW) {
            RgbaChunk c{x, y, std::min(chunkW, l.width - x), std::min(chunkH, l.height - y), chunkW, chunkH};
            const std::uint32_t index = l.tiled ? TIFFComputeTile(tif, x, y, 0, 0) : TIFFComputeStrip(tif, y, 0);
            // A strip's raster holds only its rows; a tile's is whole, its
            // rows in the picture at the bottom.
            bool read = false;
            if (chunks.inFile(index)) {
                if (l.tiled) {
                    read = TIFFReadRGBATileExt(tif, x, y, words, 1) != 0;
                } else {
                    c.rasterRows = c.rows;
                    read = TIFFReadRGBAStripExt(tif, y, words, 1) != 0;
                }
            }
            if (!read) {
                losses.lose(int(x), int(y), int(c.columns), int(c.rows), detail::lossOf(chunks, index));
                continue;
            }
            putRgba(words, c, pixels);
        }
    }
    out = std::move(pixels);
    return Status::Ok;
}

// The layouts chooseReader takes, through RowConverter: a reduced request
// samples the strips it needs, tiles and full requests read everything.
Status readOwn(TIFF* tif, const Layout& l, const SampleLayout& samples, const DecodeRequest& request,
               const ChunkTable& chunks, PixelBuffer& pixels, Losses& losses, const RowsFinalFn& rowsFinal)
{
    int k = 1;
    if (request.reduced() && !l.tiled) {
        const bool swap = l.orientation >= 5 && l.orientation <= 8;
        const int wantW = swap ? request.targetHeight : request.targetWidth;
        const int wantH = swap ? request.targetWidth : request.targetHeight;
        // One factor for both directions keeps the aspect ratio.
        k = std::min(sampleFactor(l.width, wantW), sampleFactor(l.height, wantH));
    }
    const int w = int(ceilDiv(l.width, std::uint32_t(k)));
    const int h = int(ceilDiv(l.height, std::uint32_t(k)));
    // A reduced decode converts a few whole rows for each row it gives.
    const std::uint64_t rowsConverted = k > 1 ? std::uint64_t(h) * kReducedSampleRows : l.height;
    const RowConverter converter(samples, rowsConverted * l.width);
    if (Status s = PixelBuffer::allocate(w, h, converter.format(), pixels); s != Status::Ok)
        return s;
    return k > 1     ? readStripsReduced(tif, l, samples, converter, chunks, k, pixels, losses)
           : l.tiled ? readTiles(tif, l, samples, converter, chunks, pixels, losses)
                     : readStrips(tif, l, samples, converter, chunks, pixels, losses, rowsFinal);
}

// The profile travels with the pixels into the outputs and is never
// applied: no colour management beyond what a format's pixels state (CMYK
// and L*a*b* samples become sRGB by their own definitions, not a profile's).
void readIcc(TIFF* tif, std::vector<std::uint8_t>& out)
{
    std::uint32_t size = 0;
    void* data = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data) || !data || size == 0)
        return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.assign(bytes, bytes + size);
}

// Why libtiff could not read the header or first directory: a directory
// that would extend past the end of the data means the file was cut short.
Status openFailure(Bytes data)
{
    if (data.size() < 8)
        return Status::TruncatedData;
    const bool little = data[0] == 'I';
    auto u16 = [&](std::size_t at) { return imaging::u16(data.data() + at, little); };
    auto u32 = [&](std::size_t at) { return imaging::u32(data.data() + at, little); };
    if (u16(2) != 42)
        return Status::CorruptData;  // BigTIFF: no cheap diagnosis
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > data.size())
        return Status::TruncatedData;
    const std::uint32_t entries = u16(std::size_t(ifd));
    const std::uint64_t end = ifd + 2 + 12 * std::uint64_t(entries) + 4;
    if (end > data.size())
        return Status::TruncatedData;
    // Values too large for an entry live elsewhere; one past the end means
    // the file lost its tail (libtiff writes them after the directory).
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t at = std::size_t(ifd) + 2 + 12 * std::size_t(i);
        const int size = TIFFDataWidth(TIFFDataType(u16(at + 2)));
        const std::uint64_t bytes = std::uint64_t(size) * u32(at + 4);
        if (size > 0 && bytes > 4 && std::uint64_t(u32(at + 8)) + bytes > data.size())
            return Status::TruncatedData;
    }
    return Status::CorruptData;
}

}  // namespace

bool sniff(Bytes head)
{
    if (head.size() < 4)
        return false;
    const bool little = head[0] == 'I' && head[1] == 'I';
    const bool big = head[0] == 'M' && head[1] == 'M';
    if (!little && !big)
        return false;
    const int magic = u16(head.data() + 2, little);
    return magic == 42 || magic == 43;  // classic and BigTIFF
}

// The first directory is the picture, whatever pages follow: our choice,
// as for a GIF's first frame.
Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (data.empty())
        return Status::TruncatedData;
    if (!sniff(data.first(std::min<std::size_t>(data.size(), 4))))
        return Status::UnknownImageFormat;
    MemoryFile file{data};
    Handle handle;
    if (!handle.open("r", &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap))
        return openFailure(data);
    TIFF* tif = handle.get();
    Layout layout;
    if (Status s = readLayout(tif, layout); s != Status::Ok)
        return s;
    if (std::uint64_t(layout.width) * layout.height > kMaxPixels)
        return Status::OutOfMemory;
    if (!TIFFIsCODECConfigured(layout.compression))
        return Status::UnsupportedFeature;
    ChunkTable chunks;
    if (Status s = chunks.read(tif, data.size()); s != Status::Ok)
        return s;

    Picture picture;
    readIcc(tif, picture.iccProfile);
    SampleLayout samples;
    Losses losses;
    const Reader reader = chooseReader(tif, layout, samples);
    // Rows are final as read unless the picture is narrowed or reoriented
    // at the end, or a strip before them was lost.
    const RowsFinalFn rowsFinal = [&](int rows) {
        if (!samples.alpha && layout.orientation <= 1)
            request.rowsFinal(picture, rows);
    };
    const Status read = reader == Reader::Own
                            ? readOwn(tif, layout, samples, request, chunks, picture.pixels, losses, rowsFinal)
                        : reader == Reader::Libtiff ? readGeneral(tif, layout, chunks, picture.pixels, losses)
                                                    : Status::UnsupportedFeature;
    if (read != Status::Ok)
        return read;
    // Strips or tiles that did not arrive, or did not decode, are
    // transparent; when none did, nothing arrived.
    if (losses.all(picture.pixels))
        return losses.failure();
    if (Status s = losses.apply(picture); s != Status::Ok)
        return s;
    // An alpha channel opaque everywhere says nothing (a lost part is not).
    const bool alpha = reader == Reader::Own ? samples.alpha : layout.hasAlphaSample;
    const bool gray = reader == Reader::Own
                          ? detail::colourSamples(samples.colour) == 1
                          : layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
    if (alpha && picture.completeness.complete())
        if (Status s = narrowOpaque(picture.pixels, gray); s != Status::Ok)
            return s;
    if (Status s = applyOrientation(picture.pixels, layout.orientation); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

// ------------------------------------------------------------ encoding

namespace {

std::uint32_t rowsPerStripFor(const PixelView& px)
{
    const std::size_t rows = ceilDiv(kStripBytes, px.stride());
    return std::uint32_t(std::clamp<std::size_t>(rows, 1, std::size_t(px.height())));
}

// A colour table as TIFF's ColorMap holds it: all 256 entries of each
// channel, 16 bits each. Its 1.5 KB outweigh what indices save on small
// pictures: only from this many pixels up are they stored so.
constexpr std::uint64_t kIndexedFromPixels = std::uint64_t{1} << 16;
constexpr int kColourMapEntries = 256;
constexpr std::uint16_t kEightTo16Bits = 257;

// `indexed`: the picture goes as indices into its colour table, without
// the horizontal predictor (indices are no samples to predict).
Status writeTags(TIFF* tif, const EncodeSource& source, const Indexed* indexed, std::uint32_t rowsPerStrip)
{
    const PixelView& px = source.pixels();
    const std::vector<std::uint8_t>& iccProfile = source.iccProfile();
    const int photometric = indexed ? PHOTOMETRIC_PALETTE
                            : px.format() == PixelFormat::Gray8 ? PHOTOMETRIC_MINISBLACK
                                                                : PHOTOMETRIC_RGB;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(px.width())) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(px.height())) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, indexed ? 1 : px.bytesPerPixel()) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, indexed ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0f) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0f) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (ok && indexed) {
        std::uint16_t red[kColourMapEntries] = {}, green[kColourMapEntries] = {}, blue[kColourMapEntries] = {};
        for (std::size_t i = 0; i < indexed->palette.size(); ++i) {
            red[i] = std::uint16_t(indexed->palette[i].r * kEightTo16Bits);
            green[i] = std::uint16_t(indexed->palette[i].g * kEightTo16Bits);
            blue[i] = std::uint16_t(indexed->palette[i].b * kEightTo16Bits);
        }
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue);
    }
    if (ok && px.format() == PixelFormat::Rgba32) {
        const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (ok && !iccProfile.empty())
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(iccProfile.size()), iccProfile.data());
    return ok ? Status::Ok : Status::GenericError;
}

// Deflate is the slow part of a TIFF save, and strips are independent zlib
// streams, so they are compressed on several threads, a group of strips at
// a time, and written in order (the file is the same whatever the thread
// count).
class StripCompressor {
public:
    // The strips of `px`, the source's pixels or its indices (`predict`:
    // with horizontal differencing).
    StripCompressor(TIFF* tif, const EncodeSource& source, const PixelView& px, bool predict, std::uint32_t rowsPerStrip)
        : tif_(tif), source_(source), px_(px), predict_(predict), rowsPerStrip_(rowsPerStrip),
          strips_(TIFFNumberOfStrips(tif))
    {
    }
    StripCompressor(const StripCompressor&) = delete;
    StripCompressor& operator=(const StripCompressor&) = delete;

    Status run();

private:
    // A group of strips, compressed one after another into one buffer.
    struct Group {
        // Not zeroed: only what a strip compresses to is ever touched.
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t sizes[kStripsPerGroup] = {};
    };
    struct Scratch {
        deflate::Compressor compressor;
        std::vector<std::uint8_t> differenced;
    };

    Status compressGroup(Scratch& scratch, std::size_t group, Group& out) const;
    Status writeGroup(std::size_t group, const Group& in) const;
    Status runSegmented(unsigned threads) const;
    Status writeSegmentedStrip(std::uint32_t strip, unsigned threads) const;
    // Bytes [from, to) of the strip starting at row y0, as it is stored.
    void stripBytes(int y0, std::uint64_t from, std::uint64_t to, std::uint8_t* out) const;
    std::uint32_t firstStrip(std::size_t group) const { return std::uint32_t(group * kStripsPerGroup); }
    std::uint32_t endStrip(std::size_t group) const
    {
        return std::uint32_t(std::min<std::size_t>(strips_, (group + 1) * kStripsPerGroup));
    }

    TIFF* tif_;
    const EncodeSource& source_;
    const PixelView px_;
    const bool predict_;
    std::uint32_t rowsPerStrip_;
    std::uint32_t strips_;
    std::size_t bound_ = 0;
};

void StripCompressor::stripBytes(int y0, std::uint64_t from, std::uint64_t to, std::uint8_t* out) const
{
    const std::size_t stride = px_.stride();
    const std::size_t bpp = std::size_t(px_.bytesPerPixel());
    while (from < to) {
        const std::uint8_t* in = px_.row(y0 + int(from / stride));
        const std::size_t offset = std::size_t(from % stride);
        const std::size_t end = offset + std::size_t(std::min<std::uint64_t>(to - from, stride - offset));
        std::size_t i = offset;
        // Horizontal differencing, as TIFF's predictor 2 undoes it.
        if (predict_)
            for (; i < std::min(end, bpp); ++i)
                *out++ = in[i];
        if (predict_)
            for (; i < end; ++i)
                *out++ = std::uint8_t(in[i] - in[i - bpp]);
        else
            out = std::copy(in + offset, in + end, out);
        from += end - offset;
    }
}

Status StripCompressor::compressGroup(Scratch& scratch, std::size_t group, Group& out) const
{
    const std::size_t stride = px_.stride();
    const int lastRow = std::min(px_.height(), int(endStrip(group) * rowsPerStrip_));
    if (Status s = source_.rowsReady(lastRow); s != Status::Ok)
        return s;
    std::uint8_t* written = out.data.get();
    for (std::uint32_t strip = firstStrip(group); strip < endStrip(group); ++strip) {
        const int y0 = int(strip * rowsPerStrip_);
        const int rows = std::min(int(rowsPerStrip_), px_.height() - y0);
        const std::uint8_t* raw = px_.row(y0);
        if (predict_) {
            stripBytes(y0, 0, stride * std::size_t(rows), scratch.differenced.data());
            raw = scratch.differenced.data();
        }
        const std::size_t size =
            libdeflate_zlib_compress(scratch.compressor.get(), raw, stride * std::size_t(rows), written, bound_);
        if (size == 0)
            return Status::WriteFailed;
        out.sizes[strip - firstStrip(group)] = size;
        written += size;
    }
    return Status::Ok;
}

Status StripCompressor::writeGroup(std::size_t group, const Group& in) const
{
    const std::uint8_t* data = in.data.get();
    for (std::uint32_t strip = firstStrip(group); strip < endStrip(group); ++strip) {
        const std::size_t size = in.sizes[strip - firstStrip(group)];
        if (TIFFWriteRawStrip(tif_, strip, const_cast<std::uint8_t*>(data), tmsize_t(size)) != tmsize_t(size))
            return Status::WriteFailed;
        data += size;
    }
    return Status::Ok;
}

// One strip's stream in segments: each sees the end of the one before as
// history, so they compress as one stream does, and the last ends it.
Status StripCompressor::writeSegmentedStrip(std::uint32_t strip, unsigned threads) const
{
    const int y0 = int(strip * rowsPerStrip_);
    const int rows = std::min(int(rowsPerStrip_), px_.height() - y0);
    const std::uint64_t bytes = std::uint64_t(px_.stride()) * std::uint64_t(rows);
    if (Status s = source_.rowsReady(y0 + rows); s != Status::Ok)
        return s;
    struct Segment {
        std::vector<std::uint8_t> bytes;
        std::uint32_t adler = 1;
        std::size_t rawBytes = 0;
    };
    struct SegmentScratch {
        std::vector<std::uint8_t> raw;  // the history, then the segment
        std::unique_ptr<deflate::DeflateWriter> writer;
    };
    OrderedChunks chunks;
    chunks.count = std::size_t(ceilDiv<std::uint64_t>(bytes, kStripSegmentBytes));
    chunks.helpers = threads - 1;
    chunks.window = std::size_t(threads) * kSegmentsAheadPerThread;
    std::vector<Segment> slots;
    std::vector<SegmentScratch> scratch;
    try {
        slots.resize(chunks.window);
        scratch.resize(threads);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    auto compress = [&](unsigned worker, std::size_t i, std::size_t slot) {
        const std::uint64_t begin = std::uint64_t(i) * kStripSegmentBytes;
        const std::uint64_t end = std::min(bytes, begin + kStripSegmentBytes);
        const std::uint64_t from = begin - std::min<std::uint64_t>(begin, deflate::DeflateWriter::kHistoryBytes);
        SegmentScratch& own = scratch[worker];
        Segment& out = slots[slot];
        try {
            if (!own.writer)
                own.writer = std::make_unique<deflate::DeflateWriter>();
            own.raw.resize(std::size_t(end - from));
            stripBytes(y0, from, end, own.raw.data());
            const std::size_t history = std::size_t(begin - from);
            out.rawBytes = std::size_t(end - begin);
            out.adler = libdeflate_adler32(1, own.raw.data() + history, out.rawBytes);
            out.bytes.clear();
            own.writer->compress(own.raw.data() + history, out.rawBytes, history, deflate::kPhotoMatches,
                                 end == bytes, out.bytes);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        return Status::Ok;
    };
    uLong adler = adler32(0L, Z_NULL, 0);
    auto append = [&](const std::uint8_t* data, std::size_t size) {
        return TIFFWriteRawStrip(tif_, strip, const_cast<std::uint8_t*>(data), tmsize_t(size)) == tmsize_t(size)
                   ? Status::Ok
                   : Status::WriteFailed;
    };
    auto write = [&](std::size_t i, std::size_t slot) {
        const Segment& segment = slots[slot];
        if (i == 0)
            if (Status s = append(deflate::kZlibHeader.data(), deflate::kZlibHeader.size()); s != Status::Ok)
                return s;
        adler = adler32_combine(adler, segment.adler, z_off_t(segment.rawBytes));
        return append(segment.bytes.data(), segment.bytes.size());
    };
    if (Status s = compressInOrder(chunks, compress, write); s != Status::Ok)
        return s;
    const std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                     std::uint8_t(adler)};
    return append(trailer, sizeof trailer);
}

Status StripCompressor::runSegmented(unsigned threads) const
{
    for (std::uint32_t strip = 0; strip < strips_; ++strip)
        if (Status s = writeSegmentedStrip(strip, threads); s != Status::Ok)
            return s;
    return Status::Ok;
}

Status StripCompressor::run()
{
    const std::size_t stripBytes = px_.stride() * rowsPerStrip_;
    // Small pictures are done before a thread would have started.
    const unsigned threads =
        unsigned(std::clamp<std::size_t>(px_.byteSize() / kBytesPerThread, 1, workerThreads()));
    if (stripBytes > kSegmentedStripBytes)
        return runSegmented(threads);
    {
        const deflate::Compressor probe(libdeflate_alloc_compressor(kDeflateLevel));
        if (!probe)
            return Status::OutOfMemory;
        bound_ = libdeflate_zlib_compress_bound(probe.get(), stripBytes);
    }
    // Rows of a very wide picture make strips of megabytes: the groups in
    // flight are held to a budget, down to one.
    const std::size_t groupBytes = bound_ * std::min<std::size_t>(kStripsPerGroup, strips_);
    OrderedChunks chunks;
    chunks.count = ceilDiv<std::size_t>(strips_, kStripsPerGroup);
    chunks.helpers = threads - 1;
    chunks.window = std::clamp<std::size_t>(kGroupBytesInFlight / groupBytes, 1,
                                            std::size_t(threads) * kGroupsAheadPerThread);
    std::vector<Group> groups;
    std::vector<Scratch> scratch;
    try {
        groups.resize(chunks.window);
        for (Group& group : groups)
            group.data.reset(new std::uint8_t[groupBytes]);
        scratch.resize(threads);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    auto compress = [&](unsigned worker, std::size_t group, std::size_t slot) {
        Scratch& own = scratch[worker];
        if (!own.compressor) {
            own.compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
            if (!own.compressor)
                return Status::OutOfMemory;
            try {
                own.differenced.resize(stripBytes);
            } catch (const std::bad_alloc&) {
                return Status::OutOfMemory;
            }
        }
        return compressGroup(own, group, groups[slot]);
    };
    auto write = [&](std::size_t group, std::size_t slot) { return writeGroup(group, groups[slot]); };
    return compressInOrder(chunks, compress, write);
}

}  // namespace

Status encode(const EncodeSource& source, ByteSink& sink)
{
    if (source.empty())
        return Status::EmptyObject;
    Indexed indexed;
    bool asIndices = false;
    if (std::uint64_t(source.width()) * std::uint64_t(source.height()) >= kIndexedFromPixels)
        if (Status s = indexedForm(source, true, indexed, asIndices); s != Status::Ok)
            return s;
    const PixelView px = asIndices ? PixelView(indexed.indices) : source.pixels();
    Handle handle;
    // A failing sink knows best why (a full disk, say).
    auto failure = [&sink](Status fallback) { return firstFailure(sink.status(), fallback); };
    if (!handle.open("w", &sink, sinkRead, sinkWrite, sinkSeek, memClose, sinkSize, noMap, memUnmap))
        return failure(Status::WriteFailed);
    TIFF* tif = handle.get();
    const std::uint32_t rowsPerStrip = rowsPerStripFor(px);
    if (Status s = writeTags(tif, source, asIndices ? &indexed : nullptr, rowsPerStrip); s != Status::Ok)
        return s;
    StripCompressor compressor(tif, source, px, !asIndices, rowsPerStrip);
    if (Status s = compressor.run(); s != Status::Ok)
        return s == Status::WriteFailed ? failure(s) : s;
    if (!handle.close())
        return failure(Status::WriteFailed);
    return sink.status();
}

}  // namespace imaging::codecs::tiff
