#include "imaging/codecs/Png.h"

#include "imaging/codecs/PngShared.h"

#include "imaging/codecs/DeflateWriter.h"
#include "imaging/codecs/Indexed.h"

#include "imaging/core/Workers.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// libpng reports errors by longjmp. Every function below that calls setjmp
// touches only plain data reached through a pointer to an object made by its
// caller, so no destructor is ever skipped and no local is read after the
// jump. C++ containers are sized, and the encoder's threads run, outside
// those functions.

namespace imaging::codecs::png {

namespace {

using namespace detail;

// IDAT chunk size.
constexpr std::size_t kIdatBytes = std::size_t{128} << 10;
// A row's filter is chosen from at most this many of its first bytes: a row
// of a very wide picture, split over many segments, is then judged once
// per segment at the price of a few rows, not of the whole row each time.
constexpr std::size_t kFilterChoiceBytes = std::size_t{64} << 10;
// Segments of this many bytes of the filtered stream are deflated on their
// own threads; each sees the end of the one before as history, so they
// compress as one stream does.
constexpr std::size_t kSegmentBytes = std::size_t{256} << 10;
// A picture with a colour table that holds all its colours is written as
// indices from this many pixels up; a smaller one both ways, keeping the
// smaller file: its indices came out smaller by up to half, or larger by a
// third (a few hundred bytes of GIF animation frames).
constexpr std::uint64_t kIndexedAlwaysFromPixels = std::uint64_t{1} << 16;
// Segments compressed ahead of the writer, at most, per worker: with one, a
// worker that finished waits for the writer to take its segment.
constexpr std::size_t kSegmentsAheadPerWorker = 2;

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

// Filters positions [begin, end) of a row (the first pixel has no left
// neighbours: a and c are zero there).
void applyFilter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t begin, std::size_t end,
                 std::size_t bpp, std::uint8_t* out)
{
    std::size_t i = begin;
    for (; i < std::min(end, bpp); ++i, ++out) {
        const std::uint8_t b = f == kNone || f == kSub ? 0 : prev[i];
        const std::uint8_t predicted = f == kUp || f == kPaeth ? b : f == kAverage ? std::uint8_t(b >> 1) : 0;
        *out = std::uint8_t(cur[i] - predicted);
    }
    if (i >= end)
        return;
    const std::size_t rest = end - i;
    const std::uint8_t* x = cur + i;
    const std::uint8_t* a = cur + i - bpp;
    switch (f) {
    case kNone:
        std::memcpy(out, x, rest);
        return;
    case kSub:
        for (std::size_t k = 0; k < rest; ++k)
            out[k] = std::uint8_t(x[k] - a[k]);
        return;
    default: break;
    }
    const std::uint8_t* b = prev + i;
    const std::uint8_t* c = prev + i - bpp;
    switch (f) {
    case kUp:
        for (std::size_t k = 0; k < rest; ++k)
            out[k] = std::uint8_t(x[k] - b[k]);
        return;
    case kAverage:
        for (std::size_t k = 0; k < rest; ++k)
            out[k] = std::uint8_t(x[k] - averageOf(a[k], b[k]));
        return;
    default:
        for (std::size_t k = 0; k < rest; ++k)
            out[k] = std::uint8_t(x[k] - paethPredictor(a[k], b[k], c[k]));
        return;
    }
}

// The image data before compression, as one stream of bytes: each row a
// filter byte, then its residuals, the filter chosen by libpng's own
// heuristic (smallest sum of residuals taken as signed bytes) so that it
// can run on other threads ahead of the writer.
class FilteredStream {
public:
    FilteredStream(const PixelView& pixels, unsigned allowed)
        : pixels_(pixels), bpp_(std::size_t(pixels.bytesPerPixel())), rowBytes_(pixels.stride()),
          lineBytes_(rowBytes_ + 1), size_(std::uint64_t(lineBytes_) * std::uint64_t(pixels.height())),
          allowed_(allowed), zeros_(std::min(rowBytes_, kFilterChoiceBytes), 0)
    {
        // The first row has no row above: Up and Paeth are None and Sub
        // there, and neither reads it.
        if (pixels.width() == 1)
            allowed_ &= (1u << kNone) | (1u << kUp);
    }

    std::uint64_t size() const { return size_; }
    // The source rows the bytes [0, end) are made from.
    int rowsFor(std::uint64_t end) const { return int(ceilDiv<std::uint64_t>(end, lineBytes_)); }

    // Bytes [begin, end) of the stream into `out`, which has room.
    void bytes(std::uint64_t begin, std::uint64_t end, std::uint8_t* out) const
    {
        int y = int(begin / lineBytes_);
        std::size_t at = std::size_t(begin - std::uint64_t(y) * lineBytes_);
        const std::size_t choice = std::min(rowBytes_, kFilterChoiceBytes);
        const unsigned firstRow = allowed_ & ((1u << kNone) | (1u << kSub));
        for (; begin < end; ++y, at = 0) {
            const std::size_t stop = std::size_t(std::min<std::uint64_t>(lineBytes_, at + (end - begin)));
            const std::uint8_t* cur = pixels_.row(y);
            const std::uint8_t* prev = y > 0 ? pixels_.row(y - 1) : zeros_.data();
            const unsigned allowed = y > 0 ? allowed_ : firstRow;
            const Filter f = chooseFilter(cur, prev, choice, bpp_, allowed ? allowed : 1u << kNone);
            std::size_t from = at;
            if (from == 0) {
                *out++ = std::uint8_t(f);
                from = 1;
            }
            applyFilter(f, cur, prev, from - 1, stop - 1, bpp_, out);
            out += stop - from;
            begin += stop - at;
        }
    }

private:
    const PixelView pixels_;
    const std::size_t bpp_;
    const std::size_t rowBytes_;
    const std::size_t lineBytes_;
    const std::uint64_t size_;
    unsigned allowed_;
    const std::vector<std::uint8_t> zeros_;  // the row above the first
};

// How a segment is deflated: graphics (long flat runs, repeats, text) by
// hash chains, photos by one candidate a position. A segment counts as graphics
// when a quarter of its residuals are zero: in a photo's they are spread
// around zero, in a drawing's mostly zero.
constexpr double kGraphicsZeroShare = 0.25;

// A small photo affords a deep search: its few segments cost little
// however deep they are searched.
constexpr std::uint64_t kSmallPhotoBytes = std::uint64_t{4} << 20;

using Search = WrittenWith::Search;
// The writer's settings for each way of searching, as the record names them.
constexpr std::array<const deflate::MatchSettings*, WrittenWith::kSearches> kSearchSettings = {
    &deflate::kPhotoMatches, &deflate::kSmallPhotoMatches, &deflate::kGraphicsMatches};

Search searchFor(const std::uint8_t* data, std::size_t size, std::uint64_t streamBytes)
{
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < size; ++i)
        zeros += data[i] == 0;
    const bool graphics = double(zeros) >= kGraphicsZeroShare * double(size);
    return graphics ? WrittenWith::kGraphicsSearch
                    : streamBytes <= kSmallPhotoBytes ? WrittenWith::kSmallPhotoSearch : WrittenWith::kPhotoSearch;
}

// One segment as compressed, and what the stream's checksum needs of it.
struct Deflated {
    std::vector<std::uint8_t> bytes;
    std::uint32_t adler = 1;
    std::size_t filteredBytes = 0;
    Search search = WrittenWith::kPhotoSearch;
};

// The filtered bytes each way of searching compressed.
using SearchedBytes = std::array<std::uint64_t, WrittenWith::kSearches>;

// Per thread: the filtered history and segment, and the compressor.
struct SegmentScratch {
    std::vector<std::uint8_t> filtered;
    std::unique_ptr<deflate::DeflateWriter> writer;
};

Status deflateSegment(const EncodeSource& source, const FilteredStream& stream, std::uint64_t begin,
                      std::uint64_t end, SegmentScratch& scratch, Deflated& out)
{
    if (Status s = source.rowsReady(stream.rowsFor(end)); s != Status::Ok)
        return s;
    try {
        if (!scratch.writer)
            scratch.writer = std::make_unique<deflate::DeflateWriter>();
        const std::uint64_t from = begin - std::min<std::uint64_t>(begin, deflate::DeflateWriter::kHistoryBytes);
        const std::size_t history = std::size_t(begin - from);
        const std::size_t size = std::size_t(end - begin);
        scratch.filtered.resize(history + size);
        stream.bytes(from, end, scratch.filtered.data());
        const std::uint8_t* data = scratch.filtered.data() + history;
        out.filteredBytes = size;
        out.adler = libdeflate_adler32(1, data, size);
        out.bytes.clear();
        out.search = searchFor(data, size, stream.size());
        scratch.writer->compress(data, size, history, *kSearchSettings[out.search], end == stream.size(), out.bytes);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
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

// What a jump out of libpng's writer means: the sink's failure when there
// was one; anything else is libpng refusing what it was given.
Status writeFailure(const Writer& w)
{
    const Status s = w.error.status();
    return s != Status::Ok && s != Status::CorruptData ? s : Status::GenericError;
}

// Everything before the image data. Never interlaced: the passes break up
// the repeats deflate lives on, and a photo came out 5 to 29 % larger.
// With `indexed`, the picture goes as indices into its colour table, the
// table's alpha in a tRNS chunk as far as an entry is not opaque.
Status writeHeader(Writer& w, const EncodeSource& source, const Indexed* indexed)
{
    if (setjmp(png_jmpbuf(w.png)))
        return writeFailure(w);
    const PixelView& pixels = source.pixels();
    const std::vector<std::uint8_t>& iccProfile = source.iccProfile();
    png_set_write_fn(w.png, &w, writeBytes, flushBytes);
    // A profile libpng finds inconsistent with the pixels is left out with a
    // warning rather than failing the save.
    png_set_benign_errors(w.png, 1);
    // libpng refuses more than a million pixels a side by default, a limit
    // of its own: the format stores 31 bits.
    png_set_user_limits(w.png, kDimensionLimit, kDimensionLimit);
    png_set_IHDR(w.png, w.info, png_uint_32(pixels.width()), png_uint_32(pixels.height()), 8,
                 indexed ? PNG_COLOR_TYPE_PALETTE : colourTypeOf(pixels.format()), PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (indexed) {
        png_color colours[PNG_MAX_PALETTE_LENGTH];
        png_byte alpha[PNG_MAX_PALETTE_LENGTH];
        int alphaCount = 0;
        const int count = int(indexed->palette.size());
        for (int i = 0; i < count; ++i) {
            const PaletteColour& c = indexed->palette[std::size_t(i)];
            colours[i] = png_color{c.r, c.g, c.b};
            alpha[i] = c.a;
            if (c.a != 255)
                alphaCount = i + 1;
        }
        png_set_PLTE(w.png, w.info, colours, count);
        if (alphaCount > 0)
            png_set_tRNS(w.png, w.info, alpha, alphaCount, nullptr);
    }
    if (!iccProfile.empty())
        png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, iccProfile.data(),
                     png_uint_32(iccProfile.size()));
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

// The image data: filtered and deflated in segments on all cores as the
// rows arrive, then written in order as IDAT chunks through libpng's chunk
// writer. libpng itself would compress on one thread, which for a large
// photo is most of the conversion's time.
Status writeIdat(Writer& w, const EncodeSource& source, const Indexed* indexed, SearchedBytes& searched)
{
    // Indices are filtered like samples: the format advises against it,
    // but a GIF's colour tables are often ordered, and its pictures came
    // out 10 to 40 % smaller so than unfiltered.
    const FilteredStream stream(indexed ? PixelView(indexed->indices) : source.pixels(), kAllFilters);
    std::vector<Deflated> slots;
    std::vector<SegmentScratch> scratch;
    OrderedChunks chunks;
    try {
        chunks.count = std::size_t(ceilDiv<std::uint64_t>(stream.size(), kSegmentBytes));
        // One helper per core: the writer mostly waits for them, and a
        // writer that compressed only the segment it waits for would leave
        // a core idle while a helper finishes that one.
        chunks.helpers = chunks.count > 1 ? workerThreads() : 0u;
        chunks.window = std::max<std::size_t>(1, std::size_t(chunks.helpers) * kSegmentsAheadPerWorker);
        slots.resize(chunks.window);
        scratch.resize(std::size_t(chunks.helpers) + 1);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    std::vector<std::uint8_t> pending(deflate::kZlibHeader.begin(), deflate::kZlibHeader.end());
    uLong adler = adler32(0L, Z_NULL, 0);
    auto compress = [&](unsigned worker, std::size_t i, std::size_t slot) {
        const std::uint64_t begin = std::uint64_t(i) * kSegmentBytes;
        const std::uint64_t end = std::min(stream.size(), begin + kSegmentBytes);
        return deflateSegment(source, stream, begin, end, scratch[worker], slots[slot]);
    };
    auto write = [&](std::size_t, std::size_t slot) {
        const Deflated& segment = slots[slot];
        adler = adler32_combine(adler, segment.adler, z_off_t(segment.filteredBytes));
        searched[segment.search] += segment.filteredBytes;
        try {
            pending.insert(pending.end(), segment.bytes.begin(), segment.bytes.end());
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        if (pending.size() >= kIdatBytes) {
            const std::size_t whole = pending.size() / kIdatBytes * kIdatBytes;
            if (Status s = writeIdatChunks(w, pending.data(), whole); s != Status::Ok)
                return s;
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(whole));
        }
        return Status::Ok;
    };
    if (Status s = compressInOrder(chunks, compress, write); s != Status::Ok)
        return s;
    for (int shift = 24; shift >= 0; shift -= 8)
        pending.push_back(std::uint8_t(adler >> shift));
    return writeIdatChunks(w, pending.data(), pending.size());
}

// The whole file, its pixels as they are or, with `indexed`, as indices.
Status writeFile(const EncodeSource& source, const Indexed* indexed, ByteSink& sink, SearchedBytes& searched)
{
    Writer w;
    w.sink = &sink;
    w.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &w.error, onError, onWarning, &w.error, onAllocate,
                                      onFree);
    if (!w.png)
        return Status::OutOfMemory;
    w.info = png_create_info_struct(w.png);
    if (!w.info)
        return Status::OutOfMemory;
    // libpng's calls, each under its error jump, and the threaded image
    // data between them, outside any.
    if (Status s = writeHeader(w, source, indexed); s != Status::Ok)
        return s;
    if (Status s = writeIdat(w, source, indexed, searched); s != Status::Ok)
        return s;
    if (Status s = writeChunk(w, "IEND", nullptr, 0); s != Status::Ok)
        return s;
    return sink.status();
}

// Says how the image data was compressed, where asked.
Status recorded(const EncodeSource& source, const SearchedBytes& searched, Status written)
{
    if (EncodeRecord* record = source.record(); record && written == Status::Ok)
        for (std::size_t i = 0; i < searched.size(); ++i) {
            const deflate::MatchSettings& settings = *kSearchSettings[i];
            record->writtenWith.searches[i] = {settings.minMatch, settings.chainDepth, settings.lazy, searched[i]};
        }
    return written;
}

}  // namespace

Status encode(const EncodeSource& source, ByteSink& sink)
{
    if (source.empty())
        return Status::EmptyObject;
    if (source.iccProfile().size() > PNG_UINT_31_MAX)
        return Status::InvalidParameter;
    Indexed indexed;
    bool asIndices = false;
    if (Status s = indexedForm(source, false, indexed, asIndices); s != Status::Ok)
        return s;
    SearchedBytes searched{};
    if (!asIndices)
        return recorded(source, searched, writeFile(source, nullptr, sink, searched));
    if (std::uint64_t(source.width()) * std::uint64_t(source.height()) >= kIndexedAlwaysFromPixels)
        return recorded(source, searched, writeFile(source, &indexed, sink, searched));
    // A small picture is written both ways, and the smaller kept.
    MemorySink asColours, asIndexes;
    SearchedBytes searchedColours{};
    if (Status s = writeFile(source, nullptr, asColours, searchedColours); s != Status::Ok)
        return s;
    if (Status s = writeFile(source, &indexed, asIndexes, searched); s != Status::Ok)
        return s;
    const bool indexes = asIndexes.bytes().size() <= asColours.bytes().size();
    const std::vector<std::uint8_t>& smaller = indexes ? asIndexes.bytes() : asColours.bytes();
    const Status written =
        sink.write(smaller.data(), smaller.size()) ? sink.status() : firstFailure(sink.status(), Status::WriteFailed);
    return recorded(source, indexes ? searched : searchedColours, written);
}

}  // namespace imaging::codecs::png
