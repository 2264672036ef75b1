#include "imaging/codecs/PngRows.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace imaging::codecs::png::detail {

namespace {

constexpr std::size_t kChunkHeader = 8;  // length, type
constexpr std::size_t kCrcBytes = 4;
// Inflated data is unfiltered from a window of this size: narrow rows are
// then thousands to a call of inflate, and a row wider than the window is
// taken in pieces, so nothing but one row is ever the width of the picture.
constexpr std::size_t kWindowBytes = std::size_t{256} << 10;
constexpr int kMaxFilterStep = 8;  // 16-bit RGBA
// Pixels of a row handed over at once when a row comes in pieces.
constexpr std::size_t kPiecePixels = 4096;
// Rows done are told about once this many of their bytes.
constexpr std::size_t kRowsFinalBytes = std::size_t{64} << 10;

enum Filter : std::uint8_t { kNone = 0, kSub, kUp, kAverage, kPaeth, kFilterTypes };

// The predictor as the format defines it, written with the distances
// already simplified: p - left = up - upLeft, p - up = left - upLeft.
inline std::uint8_t paeth(int left, int up, int upLeft)
{
    const int pa = std::abs(up - upLeft);
    const int pb = std::abs(left - upLeft);
    const int pc = std::abs(left + up - 2 * upLeft);
    if (pa <= pb && pa <= pc)
        return std::uint8_t(left);
    return std::uint8_t(pb <= pc ? up : upLeft);
}

// Paeth looks at the byte above and to the left, which unfiltering in
// place has already overwritten: the bytes above of the last pixel are
// kept here, across the pieces a row arrives in.
struct FilterState {
    std::uint8_t upLeft[kMaxFilterStep] = {};
};

// Paeth one byte at a time, for the edges of a piece.
void paethBytes(const std::uint8_t* in, std::uint8_t* cur, const std::uint8_t* prior, std::size_t from,
                std::size_t end, std::size_t step, FilterState& state)
{
    for (std::size_t i = from; i < end; ++i) {
        const std::size_t k = i % step;
        const std::uint8_t up = prior[i];
        const std::uint8_t upLeft = state.upLeft[k];
        state.upLeft[k] = up;
        const std::uint8_t left = i >= step ? cur[i - step] : 0;
        cur[i] = std::uint8_t(in[i - from] + paeth(left, up, upLeft));
    }
}

// Paeth over whole pixels past the first, the bytes above-left kept in
// registers: most of a photo's rows are this.
template <std::size_t Step>
void paethPixels(const std::uint8_t* in, std::uint8_t* cur, const std::uint8_t* prior, std::size_t from,
                 std::size_t end, FilterState& state)
{
    std::uint8_t upLeft[Step];
    std::memcpy(upLeft, state.upLeft, Step);
    for (std::size_t i = from; i + Step <= end; i += Step) {
        for (std::size_t c = 0; c < Step; ++c) {
            const std::uint8_t up = prior[i + c];
            cur[i + c] = std::uint8_t(in[i - from + c] + paeth(cur[i + c - Step], up, upLeft[c]));
            upLeft[c] = up;
        }
    }
    std::memcpy(state.upLeft, upLeft, Step);
}

void paethRun(const std::uint8_t* in, std::uint8_t* cur, const std::uint8_t* prior, std::size_t from,
              std::size_t end, std::size_t step, FilterState& state)
{
    // Up to the first whole pixel that has one to its left, byte by byte.
    std::size_t i = std::max(from, step);
    i = std::min(end, i + (step - i % step) % step);
    paethBytes(in, cur, prior, from, i, step, state);
    const std::size_t whole = i + (end - i) / step * step;
    const std::uint8_t* at = in + (i - from);
    switch (step) {
    case 1: paethPixels<1>(at, cur, prior, i, whole, state); break;
    case 2: paethPixels<2>(at, cur, prior, i, whole, state); break;
    case 3: paethPixels<3>(at, cur, prior, i, whole, state); break;
    case 4: paethPixels<4>(at, cur, prior, i, whole, state); break;
    case 6: paethPixels<6>(at, cur, prior, i, whole, state); break;
    default: paethPixels<8>(at, cur, prior, i, whole, state); break;
    }
    paethBytes(in + (whole - from), cur, prior, whole, end, step, state);
}

// Bytes [from, from + count) of a row, filtered as `in`, into `cur`.
// `prior` is the row above (nullptr for a pass's first row, which the
// filters see as zeros); it may be `cur` itself.
void unfilter(std::uint8_t type, const std::uint8_t* in, std::uint8_t* cur, const std::uint8_t* prior,
              std::size_t from, std::size_t count, std::size_t step, FilterState& state)
{
    const std::size_t end = from + count;
    std::size_t i = from;
    if (!prior && (type == kUp || type == kPaeth))
        type = type == kUp ? kNone : kSub;  // with zeros above, Paeth picks the left byte
    switch (type) {
    case kNone:
        std::memcpy(cur + from, in, count);
        return;
    case kSub:
        for (; i < end && i < step; ++i)
            cur[i] = in[i - from];
        for (; i < end; ++i)
            cur[i] = std::uint8_t(in[i - from] + cur[i - step]);
        return;
    case kUp:
        for (; i < end; ++i)
            cur[i] = std::uint8_t(in[i - from] + prior[i]);
        return;
    case kAverage:
        for (; i < end && i < step; ++i)
            cur[i] = std::uint8_t(in[i - from] + (prior ? prior[i] >> 1 : 0));
        if (!prior) {
            for (; i < end; ++i)
                cur[i] = std::uint8_t(in[i - from] + (cur[i - step] >> 1));
            return;
        }
        for (; i < end; ++i)
            cur[i] = std::uint8_t(in[i - from] + ((cur[i - step] + prior[i]) >> 1));
        return;
    default:  // kPaeth
        paethRun(in, cur, prior, from, end, step, state);
        return;
    }
}

// The IDAT chunks one after another, each checked against its CRC before
// any of it is inflated: rows made from bytes that turned out damaged are
// never handed over.
class IdatChunks {
public:
    IdatChunks(Bytes data, std::size_t firstData) : data_(data), at_(firstData - kChunkHeader) {}

    // The next chunk's data; TruncatedData when the image data ended (the
    // file, or the run of IDAT chunks), CorruptData when a chunk is bad.
    // A chunk the file cuts off is handed over for what arrived of it,
    // unchecked, and is the last.
    Status next(Bytes& out)
    {
        if (ended_)
            return Status::TruncatedData;
        if (data_.size() - at_ < kChunkHeader)
            return Status::TruncatedData;
        const std::uint32_t length = be32(data_.data() + at_);
        const std::uint8_t* type = data_.data() + at_ + 4;
        if (std::memcmp(type, "IDAT", 4) != 0)
            return Status::TruncatedData;
        if (length > PNG_UINT_31_MAX)
            return Status::CorruptData;
        const std::size_t start = at_ + kChunkHeader;
        const std::size_t left = data_.size() - start;
        if (left < std::uint64_t(length) + kCrcBytes) {
            out = data_.subspan(start, std::min<std::size_t>(left, length));
            ended_ = true;
            return Status::Ok;
        }
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, uInt(4 + length));
        if (crc != be32(data_.data() + start + length))
            return Status::CorruptData;
        out = data_.subspan(start, length);
        at_ = start + length + kCrcBytes;
        return Status::Ok;
    }

private:
    Bytes data_;
    std::size_t at_;
    bool ended_ = false;
};

// The inflated image data, a window at a time.
class Inflated {
public:
    Inflated(Bytes data, std::size_t firstData) : chunks_(data, firstData) {}
    ~Inflated()
    {
        if (started_)
            inflateEnd(&z_);
    }
    Inflated(const Inflated&) = delete;
    Inflated& operator=(const Inflated&) = delete;

    Status start()
    {
        try {
            window_.reset(new std::uint8_t[kWindowBytes]);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        const int result = inflateInit(&z_);
        if (result != Z_OK)
            return result == Z_MEM_ERROR ? Status::OutOfMemory : Status::CorruptData;
        started_ = true;
        return Status::Ok;
    }

    // The inflated bytes not yet taken (at least one), valid until the
    // next call.
    Status available(const std::uint8_t*& out, std::size_t& count)
    {
        if (pos_ == end_)
            if (Status s = refill(); s != Status::Ok)
                return s;
        out = window_.get() + pos_;
        count = end_ - pos_;
        return Status::Ok;
    }
    void consume(std::size_t count) { pos_ += count; }

private:
    // Output inflated before a failure is still handed over; the failure
    // comes when more is asked for.
    Status refill()
    {
        pos_ = end_ = 0;
        z_.next_out = window_.get();
        z_.avail_out = uInt(kWindowBytes);
        while (z_.avail_out == kWindowBytes && pending_ == Status::Ok) {
            if (z_.avail_in == 0) {
                Bytes chunk;
                if (Status s = chunks_.next(chunk); s != Status::Ok) {
                    pending_ = s;
                    break;
                }
                z_.next_in = const_cast<Bytef*>(chunk.data());
                z_.avail_in = uInt(chunk.size());
                continue;
            }
            switch (inflate(&z_, Z_NO_FLUSH)) {
            case Z_OK:
            case Z_BUF_ERROR:  // wants more input
                break;
            case Z_STREAM_END:
                // The stream ended with rows still to come.
                pending_ = Status::CorruptData;
                break;
            case Z_MEM_ERROR:
                pending_ = Status::OutOfMemory;
                break;
            default:  // a data error, a dictionary the format never uses
                pending_ = Status::CorruptData;
                break;
            }
        }
        end_ = kWindowBytes - z_.avail_out;
        return end_ > 0 ? Status::Ok : pending_;
    }

    IdatChunks chunks_;
    z_stream z_{};
    bool started_ = false;
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    Status pending_ = Status::Ok;
};

std::uint8_t sampleAt(const std::uint8_t* row, std::size_t index, int depth)
{
    const std::size_t bit = index * std::size_t(depth);
    const int shift = 8 - depth - int(bit % 8);
    return std::uint8_t((row[bit / 8] >> shift) & ((1 << depth) - 1));
}

// 16-bit samples to 8 bits, rounded, as libpng's scaling does.
std::uint8_t scale16(const std::uint8_t* p)
{
    return std::uint8_t(((std::uint32_t{p[0]} << 8 | p[1]) * 255u + 32767u) / 65535u);
}

std::uint16_t stored16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

}  // namespace

int StoredLayout::channels() const { return channelsOf(colourType); }

std::uint64_t StoredLayout::rowBytes(std::uint32_t columns) const
{
    return (std::uint64_t(columns) * std::uint64_t(channels() * depth) + 7) / 8;
}

int StoredLayout::filterStep() const { return std::max(1, channels() * depth / 8); }

bool StoredLayout::storedAsPixels() const
{
    if (depth != 8 || keyed)
        return false;
    return (colourType == PNG_COLOR_TYPE_GRAY && format == PixelFormat::Gray8) ||
           (colourType == PNG_COLOR_TYPE_RGB && format == PixelFormat::Rgb24) ||
           (colourType == PNG_COLOR_TYPE_RGB_ALPHA && format == PixelFormat::Rgba32);
}

namespace {

// Writes one pixel in a format of `Bpp` bytes: grey, RGB or RGBA.
template <int Bpp>
inline void putPixel(std::uint8_t* out, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    out[0] = r;
    if constexpr (Bpp >= 3) {
        out[1] = g;
        out[2] = b;
    }
    if constexpr (Bpp == 4)
        out[3] = a;
}

template <int Bpp>
void storedToPixels(const StoredLayout& l, const std::uint8_t* stored, std::size_t first, std::size_t count,
                    std::uint8_t* out)
{
    const std::size_t end = first + count;
    const int depth = l.depth;
    // Grey samples below 8 bits widen to full range: 1, 2 and 4 bits times
    // 255, 85 and 17.
    const int widen = depth < 8 ? 255 / ((1 << depth) - 1) : 1;
    switch (l.colourType) {
    case PNG_COLOR_TYPE_GRAY:
        for (std::size_t x = first; x < end; ++x, out += Bpp) {
            std::uint16_t raw;
            std::uint8_t v;
            if (depth == 16) {
                raw = stored16(stored + 2 * x);
                v = scale16(stored + 2 * x);
            } else {
                raw = depth == 8 ? stored[x] : sampleAt(stored, x, depth);
                v = std::uint8_t(raw * widen);
            }
            putPixel<Bpp>(out, v, v, v, l.keyed && raw == l.key[0] ? 0 : 255);
        }
        return;
    case PNG_COLOR_TYPE_RGB:
        if (depth == 16) {
            for (std::size_t x = first; x < end; ++x, out += Bpp) {
                const std::uint8_t* p = stored + 6 * x;
                const bool clear = l.keyed && stored16(p) == l.key[0] && stored16(p + 2) == l.key[1] &&
                                   stored16(p + 4) == l.key[2];
                putPixel<Bpp>(out, scale16(p), scale16(p + 2), scale16(p + 4), clear ? 0 : 255);
            }
            return;
        }
        for (std::size_t x = first; x < end; ++x, out += Bpp) {
            const std::uint8_t* p = stored + 3 * x;
            const bool clear = l.keyed && p[0] == l.key[0] && p[1] == l.key[1] && p[2] == l.key[2];
            putPixel<Bpp>(out, p[0], p[1], p[2], clear ? 0 : 255);
        }
        return;
    case PNG_COLOR_TYPE_PALETTE:
        for (std::size_t x = first; x < end; ++x, out += Bpp) {
            const std::uint8_t* c = l.palette[depth == 8 ? stored[x] : sampleAt(stored, x, depth)];
            putPixel<Bpp>(out, c[0], c[1], c[2], c[3]);
        }
        return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        if (depth == 16) {
            for (std::size_t x = first; x < end; ++x, out += Bpp) {
                const std::uint8_t v = scale16(stored + 4 * x);
                putPixel<Bpp>(out, v, v, v, scale16(stored + 4 * x + 2));
            }
            return;
        }
        for (std::size_t x = first; x < end; ++x, out += Bpp)
            putPixel<Bpp>(out, stored[2 * x], stored[2 * x], stored[2 * x], stored[2 * x + 1]);
        return;
    default:  // RGBA
        if (depth == 8) {
            std::memcpy(out, stored + 4 * first, 4 * count);
            return;
        }
        for (std::size_t x = first; x < end; ++x, out += Bpp) {
            const std::uint8_t* p = stored + 8 * x;
            putPixel<Bpp>(out, scale16(p), scale16(p + 2), scale16(p + 4), scale16(p + 6));
        }
        return;
    }
}

}  // namespace

void StoredLayout::toPixels(const std::uint8_t* stored, std::size_t first, std::size_t count,
                            std::uint8_t* out) const
{
    switch (format) {
    case PixelFormat::Gray8: return storedToPixels<1>(*this, stored, first, count, out);
    case PixelFormat::Rgb24: return storedToPixels<3>(*this, stored, first, count, out);
    case PixelFormat::Rgba32: return storedToPixels<4>(*this, stored, first, count, out);
    }
}

namespace {

// One row: its filter byte and `bytes` filtered bytes into `cur`. Rows that
// lie whole in the window, as narrow rows nearly always do, take one call;
// others are unfiltered piece by piece as the window refills.
Status readRow(Inflated& inflated, std::uint8_t* cur, const std::uint8_t* prior, std::size_t bytes,
               std::size_t step)
{
    const std::uint8_t* in = nullptr;
    std::size_t count = 0;
    if (Status s = inflated.available(in, count); s != Status::Ok)
        return s;
    const std::uint8_t filter = in[0];
    if (filter >= kFilterTypes)
        return Status::CorruptData;
    FilterState state;
    if (count > bytes) {
        unfilter(filter, in + 1, cur, prior, 0, bytes, step, state);
        inflated.consume(1 + bytes);
        return Status::Ok;
    }
    inflated.consume(1);
    for (std::size_t at = 0; at < bytes;) {
        if (Status s = inflated.available(in, count); s != Status::Ok)
            return s;
        count = std::min(count, bytes - at);
        unfilter(filter, in, cur, prior, at, count, step, state);
        inflated.consume(count);
        at += count;
    }
    return Status::Ok;
}

// The filter byte that starts a row; CorruptData for a type the format
// does not have.
Status filterOfRow(Inflated& inflated, std::uint8_t& filter)
{
    const std::uint8_t* in = nullptr;
    std::size_t count = 0;
    if (Status s = inflated.available(in, count); s != Status::Ok)
        return s;
    filter = in[0];
    if (filter >= kFilterTypes)
        return Status::CorruptData;
    inflated.consume(1);
    return Status::Ok;
}

// A pass's only row, `bytes` of whole pixels of `step` bytes each, handed
// over a piece at a time. With no row above, the filters look only at the
// pixel to the left: each piece is unfiltered after the last pixel of the
// one before (zeros before the first, as the format has it).
Status readRowInPieces(Inflated& inflated, std::size_t bytes, std::size_t step, RowSink& sink,
                       const PassGeometry& g)
{
    std::uint8_t filter = kNone;
    if (Status s = filterOfRow(inflated, filter); s != Status::Ok)
        return s;
    const std::size_t pieceBytes = kPiecePixels * step;
    std::vector<std::uint8_t> piece;
    try {
        piece.assign(step + pieceBytes, 0);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    FilterState state;
    for (std::size_t at = 0; at < bytes;) {
        const std::size_t n = std::min(pieceBytes, bytes - at);
        for (std::size_t filled = 0; filled < n;) {
            const std::uint8_t* in = nullptr;
            std::size_t count = 0;
            if (Status s = inflated.available(in, count); s != Status::Ok)
                return s;
            count = std::min(count, n - filled);
            unfilter(filter, in, piece.data(), nullptr, step + filled, count, step, state);
            inflated.consume(count);
            filled += count;
        }
        sink.putPiece(g, 0, at / step, n / step, piece.data() + step);
        std::memcpy(piece.data(), piece.data() + n, step);  // the piece's last pixel, left of the next
        at += n;
    }
    return Status::Ok;
}

Shortfall shortfallFor(Status s)
{
    switch (s) {
    case Status::TruncatedData: return Shortfall::CutShort;
    case Status::CorruptData: return Shortfall::Damaged;
    default: return Shortfall::None;
    }
}

}  // namespace

Status readImageData(Bytes data, std::size_t idatData, const StoredLayout& layout, int passes, RowSink& sink,
                     const RowsFinalFn& rowsFinal, RowProgress& progress)
{
    progress = {};
    Inflated inflated(data, idatData);
    if (Status s = inflated.start(); s != Status::Ok)
        return s;
    const std::size_t step = std::size_t(layout.filterStep());
    PixelBuffer* lent = sink.storedRows();
    // A picture of one row wider than the window: its stored row, up to
    // twice the picture, is never held whole.
    const bool inPieces = !lent && !layout.interlaced && layout.height == 1 && layout.depth >= 8 &&
                          layout.rowBytes(layout.width) > kWindowBytes && sink.takesPieces();
    std::vector<std::uint8_t> own;  // the row unfiltered in place, when the sink lends none
    if (!lent && !inPieces) {
        try {
            own.resize(std::size_t(layout.rowBytes(layout.width)));
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
    }
    for (int pass = 0; pass < passes; ++pass, ++progress.passesDone, progress.rowsDone = 0) {
        const PassGeometry& g = layout.interlaced ? kAdam7[pass] : kWholeImage;
        const int columns = spanCount(layout.width, g.x0, g.dx);
        const int rows = spanCount(layout.height, g.y0, g.dy);
        if (columns == 0 || rows == 0)
            continue;  // empty passes have no rows at all, not even filter bytes
        const std::size_t bytes = std::size_t(layout.rowBytes(std::uint32_t(columns)));
        // Done rows are told a band at a time: narrow rows are millions.
        const int band = int(std::clamp<std::size_t>(kRowsFinalBytes / std::max<std::size_t>(bytes, 1), 1, std::size_t(rows)));
        if (inPieces) {
            if (Status s = readRowInPieces(inflated, bytes, step, sink, g); s != Status::Ok) {
                progress.stop = shortfallFor(s);
                return s;
            }
            progress.rowsDone = 1;
            rowsFinal(1);
            continue;
        }
        for (int j = 0; j < rows; ++j) {
            std::uint8_t* cur = lent ? lent->row(g.y0 + j * g.dy) : own.data();
            const std::uint8_t* prior = j == 0 ? nullptr : lent ? lent->row(g.y0 + (j - 1) * g.dy) : cur;
            if (Status s = readRow(inflated, cur, prior, bytes, step); s != Status::Ok) {
                progress.stop = shortfallFor(s);
                return s;
            }
            if (!lent)
                sink.put(g, j, columns, cur);
            progress.rowsDone = j + 1;
            if (!layout.interlaced && (progress.rowsDone % band == 0 || progress.rowsDone == rows))
                rowsFinal(progress.rowsDone);
        }
    }
    return Status::Ok;
}

}  // namespace imaging::codecs::png::detail
