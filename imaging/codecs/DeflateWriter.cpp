#include "imaging/codecs/DeflateWriter.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Pixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace imaging::codecs::deflate {

namespace {

constexpr int kWindowBits = 15;
constexpr std::uint32_t kWindow = 1u << kWindowBits;
constexpr std::uint32_t kWindowMask = kWindow - 1;
constexpr int kHashBits = 15;
constexpr int kMinLength = 3;
constexpr int kMaxLength = 258;
// A match this long ends the search along the chain: longer ones save
// little more, and in long repeats every candidate is that long, so
// searching on costs the whole chain at every position (a repeating row of
// 2^28 pixels took 11 s).
constexpr int kNiceLength = 128;
// Lazy matching stops looking one byte further for a match this long: the
// next can hardly be longer by enough to pay.
constexpr int kLazyEnough = 32;
// Items (literals and matches) per block: each block has codes of its own,
// so the codes follow the picture as it changes, and its code tables cost
// bits. Filtered photo rows change little: a grey 5120x2880 photo came out
// 1.2, 0.4 and 0.1 % larger with 8 K, 16 K and 32 K items than with 64 K,
// and 128 K bought nothing more.
constexpr std::size_t kBlockItems = 65536;
// The largest stored block.
constexpr std::size_t kMaxStored = 65535;
// Bytes a block may take beyond its input, at most: a stored piece's
// header and lengths, or a dynamic block no larger than that, and the
// padding to a byte.
constexpr std::size_t kBlockSlack = 16;

constexpr int kLitLenSymbols = 286;
constexpr int kDistanceSymbols = 30;
constexpr int kPrecodeSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxPrecodeBits = 7;
constexpr std::uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4, 12, 3, 13, 2, 14, 1, 15};
// Code-length codes: repeat the previous length 3-6 times, zeros 3-10
// times, zeros 11-138 times.
constexpr int kRepeatPrevious = 16, kRepeatZeros = 17, kRepeatManyZeros = 18;

// Block types as the header's two bits say them.
constexpr unsigned kStoredBlock = 0;
constexpr unsigned kDynamicBlock = 2;

// Sixteenths of a bit, the unit of the cost model.
constexpr int kCostScale = 16;
// A symbol the codes so far never used is expected to cost this much.
constexpr int kUnseenSymbolBits = 12;
// Bytes of the segment's start whose histogram prices the first block.
constexpr std::size_t kPricedBytes = std::size_t{64} << 10;

// A match item: flag, length - 3 in bits 16-23, distance - 1 in bits 0-14.
constexpr std::uint32_t kMatchFlag = 0x80000000u;

struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extraBits;
    std::uint16_t base;
};

// The deflate format's length and distance codes, computed once.
struct Codes {
    LengthCode length[kMaxLength + 1];
    std::uint8_t distanceSymbol[512];  // distance - 1 below 256, then (distance - 1) >> 7
    std::uint16_t distanceBase[kDistanceSymbols];
    std::uint8_t distanceExtra[kDistanceSymbols];

    Codes()
    {
        static constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int code = 0; code < 29; ++code) {
            const int end = code == 28 ? kMaxLength + 1 : kLengthBase[code + 1];
            for (int len = kLengthBase[code]; len < end && len <= kMaxLength; ++len)
                length[len] = {std::uint16_t(257 + code), kLengthExtra[code], kLengthBase[code]};
        }
        std::uint32_t base = 1;
        for (int code = 0; code < kDistanceSymbols; ++code) {
            distanceBase[code] = std::uint16_t(base);
            distanceExtra[code] = std::uint8_t(code < 4 ? 0 : code / 2 - 1);
            base += 1u << distanceExtra[code];
        }
        for (int code = 0; code < kDistanceSymbols; ++code) {
            const std::uint32_t first = distanceBase[code] - 1u;
            const std::uint32_t last = first + (1u << distanceExtra[code]) - 1u;
            for (std::uint32_t d = first; d <= last; ++d) {
                if (d < 256)
                    distanceSymbol[d] = std::uint8_t(code);
                else
                    distanceSymbol[256 + (d >> 7)] = std::uint8_t(code);
            }
        }
    }
    int distanceCode(std::uint32_t distanceMinusOne) const
    {
        return distanceMinusOne < 256 ? distanceSymbol[distanceMinusOne] : distanceSymbol[256 + (distanceMinusOne >> 7)];
    }
};

const Codes& codes()
{
    static const Codes table;
    return table;
}

// Huffman code lengths of at most `limit` bits for `count` symbols, the
// most frequent shortest. A code with one symbol gets a second, unused one
// of the same length, so that every decoder finds a complete code.
void codeLengths(const std::uint32_t* freq, int count, int limit, std::uint8_t* lengths)
{
    std::fill(lengths, lengths + count, std::uint8_t(0));
    std::array<int, kLitLenSymbols> symbols;
    int used = 0;
    for (int s = 0; s < count; ++s)
        if (freq[s])
            symbols[std::size_t(used++)] = s;
    if (used <= 1) {
        const int only = used ? symbols[0] : 0;
        lengths[only] = 1;
        lengths[only == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(symbols.begin(), symbols.begin() + used,
              [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    // Two queues: the sorted leaves, and the inner nodes, made in order of
    // weight.
    std::array<std::uint64_t, 2 * kLitLenSymbols> weight;
    std::array<int, 2 * kLitLenSymbols> parent;
    for (int i = 0; i < used; ++i)
        weight[std::size_t(i)] = freq[symbols[std::size_t(i)]];
    int leaf = 0, inner = used, made = used;
    auto take = [&] {
        const bool fromLeaves = leaf < used && (inner >= made || weight[std::size_t(leaf)] <= weight[std::size_t(inner)]);
        return fromLeaves ? leaf++ : inner++;
    };
    for (; made < 2 * used - 1; ++made) {
        const int a = take(), b = take();
        weight[std::size_t(made)] = weight[std::size_t(a)] + weight[std::size_t(b)];
        parent[std::size_t(a)] = parent[std::size_t(b)] = made;
    }
    std::array<int, 2 * kLitLenSymbols> depth;
    depth[std::size_t(made - 1)] = 0;
    for (int i = made - 2; i >= 0; --i)
        depth[std::size_t(i)] = depth[std::size_t(parent[std::size_t(i)])] + 1;
    // Too long codes are brought to the limit, and codes split further up
    // until the lengths describe a complete code again.
    std::array<std::uint32_t, kMaxCodeBits + 2> perLength{};
    for (int i = 0; i < used; ++i)
        ++perLength[std::size_t(std::min(depth[std::size_t(i)], limit))];
    std::uint64_t kraft = 0;
    for (int len = 1; len <= limit; ++len)
        kraft += std::uint64_t(perLength[std::size_t(len)]) << (limit - len);
    while (kraft > (std::uint64_t{1} << limit)) {
        --perLength[std::size_t(limit)];
        for (int len = limit - 1; len > 0; --len)
            if (perLength[std::size_t(len)]) {
                --perLength[std::size_t(len)];
                perLength[std::size_t(len) + 1] += 2;
                break;
            }
        --kraft;
    }
    // The least frequent take the longest.
    int next = 0;
    for (int len = limit; len > 0; --len)
        for (std::uint32_t k = 0; k < perLength[std::size_t(len)]; ++k)
            lengths[symbols[std::size_t(next++)]] = std::uint8_t(len);
}

// Canonical codes for the lengths, bit-reversed: deflate sends codes from
// their first bit, and the writer puts bits least significant first.
void canonicalCodes(const std::uint8_t* lengths, int count, std::uint16_t* out)
{
    std::array<std::uint16_t, kMaxCodeBits + 1> perLength{};
    for (int s = 0; s < count; ++s)
        ++perLength[lengths[s]];
    perLength[0] = 0;
    std::array<std::uint16_t, kMaxCodeBits + 2> next{};
    for (int len = 1, code = 0; len <= kMaxCodeBits; ++len) {
        code = (code + perLength[std::size_t(len) - 1]) << 1;
        next[std::size_t(len)] = std::uint16_t(code);
    }
    for (int s = 0; s < count; ++s) {
        const int len = lengths[s];
        if (!len)
            continue;
        unsigned code = next[std::size_t(len)]++, reversed = 0;
        for (int i = 0; i < len; ++i, code >>= 1)
            reversed = reversed << 1 | (code & 1);
        out[s] = std::uint16_t(reversed);
    }
}

// Bytes the bit writer stores beyond what it has written.
constexpr std::size_t kWriteAhead = 8;

// Bits least significant first into bytes reserved ahead, and kWriteAhead
// more. Every put stores all 64 pending bits and keeps the few of an
// unfinished byte: a store each time costs less than a test each time
// whether a word is full, which a photo's literals of 2 to 12 bits make a
// coin toss.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : start_(out), out_(out) {}
    // At most 32 bits, onto at most 7 pending.
    void put(std::uint32_t value, int bits)
    {
        pending_ |= std::uint64_t(value) << count_;
        count_ += bits;
        putLe64(out_, pending_);
        out_ += count_ >> 3;
        pending_ >>= count_ & ~7;
        count_ &= 7;
    }
    void alignToByte()
    {
        while (count_ > 0) {
            *out_++ = std::uint8_t(pending_);
            pending_ >>= 8;
            count_ = std::max(0, count_ - 8);
        }
        pending_ = 0;
    }
    void bytes(const std::uint8_t* data, std::size_t size)
    {
        if (size == 0)
            return;  // an empty stored block: no bytes, maybe no buffer
        std::memcpy(out_, data, size);
        out_ += size;
    }
    std::size_t written() const { return std::size_t(out_ - start_); }

private:
    std::uint8_t* start_;
    std::uint8_t* out_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

// The code-length codes of one dynamic block header.
struct Header {
    int litLenCount = 0, distanceCount = 0, precodeCount = 0;
    std::uint8_t precodeLengths[kPrecodeSymbols] = {};
    std::uint16_t precodeCodes[kPrecodeSymbols] = {};
    std::uint8_t items[kLitLenSymbols + kDistanceSymbols];  // precode symbols
    std::uint8_t extra[kLitLenSymbols + kDistanceSymbols];  // their repeat counts
    int itemCount = 0;
    std::uint64_t bits = 0;
};

void makeHeader(const std::uint8_t* litLen, const std::uint8_t* distance, Header& h)
{
    h.litLenCount = kLitLenSymbols;
    while (h.litLenCount > 257 && litLen[h.litLenCount - 1] == 0)
        --h.litLenCount;
    h.distanceCount = kDistanceSymbols;
    while (h.distanceCount > 1 && distance[h.distanceCount - 1] == 0)
        --h.distanceCount;
    std::uint8_t all[kLitLenSymbols + kDistanceSymbols];
    std::copy(litLen, litLen + h.litLenCount, all);
    std::copy(distance, distance + h.distanceCount, all + h.litLenCount);
    const int total = h.litLenCount + h.distanceCount;
    std::uint32_t freq[kPrecodeSymbols] = {};
    auto item = [&](int symbol, int repeat) {
        h.items[h.itemCount] = std::uint8_t(symbol);
        h.extra[h.itemCount++] = std::uint8_t(repeat);
        ++freq[symbol];
    };
    for (int i = 0; i < total;) {
        const std::uint8_t value = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == value)
            ++run;
        i += run;
        if (value == 0) {
            for (; run >= 11; run -= std::min(run, 138))
                item(kRepeatManyZeros, std::min(run, 138) - 11);
            if (run >= 3) {
                item(kRepeatZeros, run - 3);
                run = 0;
            }
        } else {
            item(value, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6))
                item(kRepeatPrevious, std::min(run, 6) - 3);
        }
        for (; run > 0; --run)
            item(value, 0);
    }
    codeLengths(freq, kPrecodeSymbols, kMaxPrecodeBits, h.precodeLengths);
    canonicalCodes(h.precodeLengths, kPrecodeSymbols, h.precodeCodes);
    h.precodeCount = kPrecodeSymbols;
    while (h.precodeCount > 4 && h.precodeLengths[kPrecodeOrder[h.precodeCount - 1]] == 0)
        --h.precodeCount;
    constexpr int kRepeatBits[3] = {2, 3, 7};
    h.bits = 5 + 5 + 4 + 3 * std::uint64_t(h.precodeCount);
    for (int s = 0; s < kPrecodeSymbols; ++s) {
        const int symbolBits = h.precodeLengths[s] + (s >= kRepeatPrevious ? kRepeatBits[s - kRepeatPrevious] : 0);
        h.bits += std::uint64_t(freq[s]) * std::uint64_t(symbolBits);
    }
}

void writeHeader(BitWriter& w, const Header& h)
{
    constexpr int kRepeatBits[3] = {2, 3, 7};
    w.put(unsigned(h.litLenCount - 257), 5);
    w.put(unsigned(h.distanceCount - 1), 5);
    w.put(unsigned(h.precodeCount - 4), 4);
    for (int i = 0; i < h.precodeCount; ++i)
        w.put(h.precodeLengths[kPrecodeOrder[i]], 3);
    for (int i = 0; i < h.itemCount; ++i) {
        const int s = h.items[i];
        w.put(h.precodeCodes[s], h.precodeLengths[s]);
        if (s >= kRepeatPrevious)
            w.put(h.extra[i], kRepeatBits[s - kRepeatPrevious]);
    }
}

}  // namespace

struct DeflateWriter::State {
    // Positions count on across segments, so that one segment's entries
    // are out of reach of the next without clearing the tables.
    std::uint32_t base = 0;
    std::uint32_t head[1u << kHashBits];
    std::uint32_t previous[kWindow];
    std::uint32_t items[kBlockItems];
    std::size_t itemCount = 0;
    std::uint32_t litLenFreq[kLitLenSymbols];
    std::uint32_t distanceFreq[kDistanceSymbols];
    std::uint64_t extraBits = 0;
    // What each symbol is expected to cost, in sixteenths of a bit: from a
    // histogram of the segment's start, then from each block's codes for
    // the next.
    std::uint16_t literalCost[256];
    std::uint16_t lengthCost[kLitLenSymbols - 257];
    std::uint16_t distanceCost[kDistanceSymbols];

    State() { std::fill(std::begin(head), std::end(head), 0u); }
};

DeflateWriter::DeflateWriter() : state_(std::make_unique<State>()) {}

DeflateWriter::~DeflateWriter() = default;

namespace {

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint16_t bitsOf(std::uint8_t length)
{
    return std::uint16_t((length ? length : kUnseenSymbolBits) * kCostScale);
}

// Prices from a block's code lengths, for the block after it.
void priceFromCodes(const std::uint8_t* litLen, const std::uint8_t* distance, DeflateWriter::State& st)
{
    for (int s = 0; s < 256; ++s)
        st.literalCost[s] = bitsOf(litLen[s]);
    for (int s = 257; s < kLitLenSymbols; ++s)
        st.lengthCost[s - 257] = bitsOf(litLen[s]);
    for (int s = 0; s < kDistanceSymbols; ++s)
        st.distanceCost[s] = bitsOf(distance[s]);
}

// Literal prices from the entropy of the first bytes; lengths and
// distances, unseen yet, at a middling price.
void priceFromHistogram(const std::uint8_t* data, std::size_t size, DeflateWriter::State& st)
{
    constexpr int kFirstLengthBits = 7, kFirstDistanceBits = 6;
    std::uint32_t counts[256] = {};
    for (std::size_t i = 0; i < size; ++i)
        ++counts[data[i]];
    for (int s = 0; s < 256; ++s) {
        const double bits = counts[s] ? std::log2(double(size) / counts[s]) : kUnseenSymbolBits;
        st.literalCost[s] = std::uint16_t(std::clamp(bits, 1.0, double(kMaxCodeBits)) * kCostScale);
    }
    std::fill(std::begin(st.lengthCost), std::end(st.lengthCost), std::uint16_t(kFirstLengthBits * kCostScale));
    std::fill(std::begin(st.distanceCost), std::end(st.distanceCost), std::uint16_t(kFirstDistanceBits * kCostScale));
}

// Adds the literals among `items` to `freq`. Four counts per value, added
// up at the end: a photo's residuals are mostly a few values, and a single
// count each would make every increment wait for the one before.
void countLiterals(const std::uint32_t* items, std::size_t count, std::uint32_t* freq)
{
    std::uint32_t partial[4][256] = {};
    std::size_t i = 0;
    auto add = [&](int lane, std::uint32_t item) { partial[lane][item & 0xFF] += item < 256 ? 1u : 0u; };
    for (; i + 4 <= count; i += 4) {
        add(0, items[i]);
        add(1, items[i + 1]);
        add(2, items[i + 2]);
        add(3, items[i + 3]);
    }
    for (; i < count; ++i)
        add(0, items[i]);
    for (int v = 0; v < 256; ++v)
        freq[v] += partial[0][v] + partial[1][v] + partial[2][v] + partial[3][v];
}

inline std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline int matchLength(const std::uint8_t* a, const std::uint8_t* b, int limit)
{
    int len = 0;
    while (len + 8 <= limit) {
        const std::uint64_t x = load64(a + len) ^ load64(b + len);
        if (x)
            return len + std::countr_zero(x) / 8;
        len += 8;
    }
    while (len < limit && a[len] == b[len])
        ++len;
    return len;
}

}  // namespace

void DeflateWriter::compress(const std::uint8_t* input, std::size_t inputSize, std::size_t history,
                             const MatchSettings& settings, bool last, std::vector<std::uint8_t>& out)
{
    State& st = *state_;
    // One buffer: the history, matched into but not written, then the input.
    const std::uint8_t* const data = input - history;
    const std::size_t size = history + inputSize;
    const Codes& table = codes();
    // Room for the worst case: every block stored (a block holds at least
    // as many bytes as items) or no larger than stored, plus the empty
    // stored block that ends a segment.
    const std::size_t at = out.size();
    out.resize(at + inputSize + (inputSize / kBlockItems + 2) * kBlockSlack + kWriteAhead);
    BitWriter w(out.data() + at);

    // Positions restart far enough on that nothing of the last segment is
    // within the window; far enough from overflowing, the tables start over.
    if (st.base > (std::uint32_t{1} << 31)) {
        st.base = 0;
        std::fill(std::begin(st.head), std::end(st.head), 0u);
    }
    const std::uint32_t base = st.base + kWindow + 1;
    st.base = base + std::uint32_t(size);
    if (st.base > (std::uint32_t{1} << 31) + (std::uint32_t{1} << 30))
        throw std::bad_alloc();  // a segment of gigabytes: not one we make

    const int hashBytes = settings.minMatch >= 8 ? 8 : settings.minMatch >= 4 ? 4 : 3;
    const int shift = 64 - kHashBits;
    // The hashed bytes as a mask, chosen once rather than at every position.
    const std::uint64_t keyMask = hashBytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * hashBytes)) - 1;
    auto hashAt = [&](std::size_t p) -> std::uint32_t {
        return std::uint32_t(((load64(data + p) & keyMask) * 0x9E3779B97F4A7C15ull) >> shift);
    };
    // Hashing loads 8 bytes: the last few positions are never matched from.
    const std::size_t hashable = size >= 8 ? size - 7 : 0;
    std::size_t inserted = 0;  // positions below this are in the tables
    auto insert = [&](std::size_t p) {
        const std::uint32_t h = hashAt(p);
        st.previous[(base + p) & kWindowMask] = st.head[h];
        st.head[h] = base + std::uint32_t(p);
    };
    auto insertUpTo = [&](std::size_t end) {
        for (end = std::min(end, hashable); inserted < end; ++inserted)
            insert(inserted);
    };
    struct Match {
        int length = 0;
        std::uint32_t distance = 0;
    };
    // The longest match at p among earlier positions with its hash.
    auto longest = [&](std::size_t p) {
        Match best;
        if (p >= hashable)
            return best;
        insertUpTo(p);
        const std::uint32_t here = base + std::uint32_t(p);
        std::uint32_t candidate = st.head[hashAt(p)];
        const int limit = int(std::min<std::size_t>(kMaxLength, size - p));
        for (int depth = 0; depth < settings.chainDepth; ++depth) {
            if (candidate < base || here - candidate > kWindow)
                break;
            const std::uint8_t* from = data + (candidate - base);
            if (from[best.length] == data[p + std::size_t(best.length)]) {
                const int len = matchLength(from, data + p, limit);
                if (len > best.length) {
                    best.length = len;
                    best.distance = here - candidate;
                    if (len >= std::min(limit, kNiceLength))
                        break;
                }
            }
            candidate = st.previous[candidate & kWindowMask];
        }
        insert(p);
        inserted = p + 1;
        return best;
    };

    std::size_t blockStart = history;
    auto resetCounts = [&] {
        st.itemCount = 0;
        std::fill(std::begin(st.litLenFreq), std::end(st.litLenFreq), 0u);
        std::fill(std::begin(st.distanceFreq), std::end(st.distanceFreq), 0u);
        st.extraBits = 0;
    };
    auto stored = [&](std::size_t from, std::size_t to, bool final) {
        do {
            const std::size_t n = std::min(kMaxStored, to - from);
            const bool lastPiece = from + n == to;
            w.put(final && lastPiece ? 1u : 0u, 1);
            w.put(kStoredBlock, 2);
            w.alignToByte();
            const std::uint8_t lengths[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n),
                                             std::uint8_t(~n >> 8)};
            w.bytes(lengths, 4);
            w.bytes(data + from, n);
            from += n;
        } while (from < to);
    };
    // The block of items since blockStart, up to `end`, as a dynamic block
    // or, when that would be larger, stored.
    auto flushBlock = [&](std::size_t end, bool final) {
        countLiterals(st.items, st.itemCount, st.litLenFreq);
        ++st.litLenFreq[kEndOfBlock];
        std::uint8_t litLenLengths[kLitLenSymbols], distanceLengths[kDistanceSymbols];
        codeLengths(st.litLenFreq, kLitLenSymbols, kMaxCodeBits, litLenLengths);
        codeLengths(st.distanceFreq, kDistanceSymbols, kMaxCodeBits, distanceLengths);
        Header header;
        makeHeader(litLenLengths, distanceLengths, header);
        std::uint64_t bits = 3 + header.bits + st.extraBits;
        for (int s = 0; s < kLitLenSymbols; ++s)
            bits += std::uint64_t(st.litLenFreq[s]) * litLenLengths[s];
        for (int s = 0; s < kDistanceSymbols; ++s)
            bits += std::uint64_t(st.distanceFreq[s]) * distanceLengths[s];
        // Stored: each piece's header and its padding to a byte, its
        // lengths, its bytes.
        const std::uint64_t pieces = std::max<std::uint64_t>(1, ceilDiv<std::uint64_t>(end - blockStart, kMaxStored));
        const std::uint64_t storedBits = 8 * (std::uint64_t(end - blockStart) + 5 * pieces) + 10;
        if (storedBits < bits) {
            stored(blockStart, end, final);
        } else {
            std::uint16_t litLenCodes[kLitLenSymbols] = {}, distanceCodes[kDistanceSymbols] = {};
            canonicalCodes(litLenLengths, kLitLenSymbols, litLenCodes);
            canonicalCodes(distanceLengths, kDistanceSymbols, distanceCodes);
            w.put(final ? 1u : 0u, 1);
            w.put(kDynamicBlock, 2);
            writeHeader(w, header);
            // A copy of the writer, whose fields can stay in registers: the
            // lambdas' shared one went through memory at every put.
            BitWriter writer = w;
            for (std::size_t i = 0; i < st.itemCount; ++i) {
                const std::uint32_t item = st.items[i];
                if (!(item & kMatchFlag)) {
                    writer.put(litLenCodes[item], litLenLengths[item]);
                    continue;
                }
                const int length = int(item >> 16 & 0xFF) + kMinLength;
                const std::uint32_t distanceMinusOne = item & 0x7FFF;
                const LengthCode& lc = table.length[length];
                writer.put(litLenCodes[lc.symbol], litLenLengths[lc.symbol]);
                writer.put(unsigned(length - lc.base), lc.extraBits);
                const int dc = table.distanceCode(distanceMinusOne);
                writer.put(distanceCodes[dc], distanceLengths[dc]);
                writer.put(distanceMinusOne + 1 - table.distanceBase[dc], table.distanceExtra[dc]);
            }
            w = writer;
            w.put(litLenCodes[kEndOfBlock], litLenLengths[kEndOfBlock]);
        }
        priceFromCodes(litLenLengths, distanceLengths, st);
        blockStart = end;
        resetCounts();
    };
    // Literals are counted when their block is written.
    auto literal = [&](std::size_t p) { st.items[st.itemCount++] = data[p]; };
    auto match = [&](const Match& m) {
        const std::uint32_t distanceMinusOne = m.distance - 1;
        st.items[st.itemCount++] = kMatchFlag | std::uint32_t(m.length - kMinLength) << 16 | distanceMinusOne;
        const LengthCode& lc = table.length[m.length];
        ++st.litLenFreq[lc.symbol];
        const int dc = table.distanceCode(distanceMinusOne);
        ++st.distanceFreq[dc];
        st.extraBits += std::uint64_t(lc.extraBits) + table.distanceExtra[dc];
    };

    priceFromHistogram(input, std::min(inputSize, kPricedBytes), st);
    // A match is taken only where it costs fewer bits than the literals it
    // stands for: in a photo's residuals, most short matches do not.
    auto pays = [&](std::size_t from, const Match& m) {
        if (m.length < settings.minMatch)
            return false;
        const LengthCode& lc = table.length[m.length];
        const int dc = table.distanceCode(m.distance - 1);
        const int cost = st.lengthCost[lc.symbol - 257] + st.distanceCost[dc] +
                         kCostScale * (lc.extraBits + table.distanceExtra[dc]);
        int literals = 0;
        for (int i = 0; i < m.length && literals <= cost; ++i)
            literals += st.literalCost[data[from + std::size_t(i)]];
        return cost < literals;
    };
    resetCounts();
    insertUpTo(history);
    std::size_t p = history;
    if (settings.chainDepth == 1 && !settings.lazy && hashBytes >= 4) {
        // One candidate per position and no chains: the photo path, where
        // nearly every position is a literal, in a loop of its own.
        std::uint32_t* const head = st.head;
        while (p < hashable) {
            if (st.itemCount >= kBlockItems)
                flushBlock(p, false);
            const std::uint32_t h = hashAt(p);
            const std::uint32_t candidate = head[h];
            const std::uint32_t here = base + std::uint32_t(p);
            head[h] = here;
            // On a photo half the candidates are out of reach (an earlier
            // segment's, or beyond the window) and a fifth of the rest
            // match: reach is worked out in arithmetic, an unreachable
            // candidate reading the bytes here instead, so that the one
            // branch follows the rare match rather than the coin toss of
            // reach (the compiler turned a plain `&&` back into branches;
            // the photo's PNG took 0.58 s of CPU instead of 0.42).
            const std::uint32_t lowest = std::max(base, here - kWindow);
            const std::uint32_t reachable = std::uint32_t(candidate - lowest < here - lowest);
            const std::uint32_t keep = 0u - reachable;
            const std::uint32_t offset = ((candidate - base) & keep) | (std::uint32_t(p) & ~keep);
            const std::uint8_t* from = data + offset;
            if (((load32(from) ^ load32(data + p)) | (reachable ^ 1u)) == 0) {
                Match m;
                m.length = matchLength(from, data + p, int(std::min<std::size_t>(kMaxLength, size - p)));
                m.distance = here - candidate;
                if (pays(p, m)) {
                    match(m);
                    const std::size_t end = std::min(p + std::size_t(m.length), hashable);
                    for (++p; p < end; ++p)
                        head[hashAt(p)] = base + std::uint32_t(p);
                    p = std::max(p, std::size_t(here - base) + std::size_t(m.length));
                    continue;
                }
            }
            literal(p++);
        }
        inserted = size;  // the chains are not kept on this path
    }
    while (p < size) {
        if (st.itemCount >= kBlockItems)
            flushBlock(p, false);
        Match m = longest(p);
        if (!pays(p, m)) {
            literal(p++);
            continue;
        }
        // Lazy: a longer match one byte on wins over this one.
        while (settings.lazy && m.length < kLazyEnough && p + 1 < size) {
            const Match next = longest(p + 1);
            if (next.length <= m.length || !pays(p + 1, next))
                break;
            literal(p++);
            m = next;
        }
        match(m);
        p += std::size_t(m.length);
        insertUpTo(p);
    }
    if (last) {
        flushBlock(size, true);
    } else {
        if (st.itemCount > 0)
            flushBlock(size, false);
        // An empty stored block brings the stream to a byte boundary.
        stored(size, size, false);
    }
    w.alignToByte();
    out.resize(at + w.written());
}

}  // namespace imaging::codecs::deflate
