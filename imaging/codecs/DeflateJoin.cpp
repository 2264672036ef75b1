#include "imaging/codecs/DeflateJoin.h"

#include "imaging/core/Pixels.h"

#include <algorithm>
#include <iterator>

namespace imaging::codecs::deflate {

namespace {

// Deflate block header bits: the final-block flag, then the block type.
constexpr unsigned kFinalBlockBit = 1;
constexpr int kBlockHeaderBits = 3;
// An empty stored block's LEN and NLEN, after its header and the padding to
// the next byte.
constexpr std::uint8_t kEmptyStoredBlock[4] = {0x00, 0x00, 0xFF, 0xFF};

// Where a raw deflate stream's final block starts and where the stream
// ends, in bits. Only the block structure is decoded: every code is read and
// skipped, nothing is written out, which takes a fraction of inflating.
class DeflateWalker {
public:
    DeflateWalker(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool walk(std::size_t& finalHeaderBit, std::size_t& endBit)
    {
        for (;;) {
            const std::size_t headerBit = consumedBits();
            refill();
            const unsigned final = take(1);
            const unsigned type = take(2);
            bool ok = false;
            switch (type) {
            case kStored: ok = skipStored(); break;
            case kFixed: ok = fixedTables() && skipSymbols(); break;
            case kDynamic: ok = dynamicTables() && skipSymbols(); break;
            default: return false;
            }
            if (!ok || consumedBits() > size_ * 8)
                return false;
            if (final) {
                finalHeaderBit = headerBit;
                endBit = consumedBits();
                return true;
            }
        }
    }

private:
    enum : unsigned { kStored = 0, kFixed = 1, kDynamic = 2 };
    static constexpr int kMaxCodeBits = 15;
    // Codes up to this long are found with one look-up; longer ones, rare,
    // bit by bit.
    static constexpr int kFastBits = 12;
    static constexpr unsigned kFastMask = (1u << kFastBits) - 1;
    static constexpr int kLitLenSymbols = 288;
    static constexpr int kDistanceSymbols = 32;
    static constexpr int kCodeLengthSymbols = 19;
    static constexpr unsigned kEndOfBlock = 256;
    static constexpr unsigned kLastLengthSymbol = 285;
    static constexpr unsigned kLastDistanceSymbol = 29;

    // A canonical Huffman code: the fast table holds symbol << 4 | length,
    // zero for codes longer than kFastBits.
    struct Code {
        std::uint16_t fast[1u << kFastBits];
        std::uint16_t counts[kMaxCodeBits + 1];
        std::uint16_t sorted[kLitLenSymbols];  // symbols by code length, then value
    };

    std::size_t consumedBits() const { return next_ * 8 - count_; }

    // Leaves at least 57 bits in the buffer: more than a length code with
    // its extra bits and the distance code after it take (15 + 5 + 15 + 13).
    void refill()
    {
        constexpr unsigned kWordBytes = sizeof(std::uint64_t);
        if (next_ + kWordBytes <= size_) {
            // A whole word in one load; the bytes that do not fit whole are
            // loaded again next time, ORed over the same bits.
            const std::uint8_t* p = data_ + next_;
            buffer_ |= (std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32) << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            const std::uint64_t byte = next_ < size_ ? data_[next_] : 0;  // past the end: zeros, caught by the caller
            buffer_ |= byte << count_;
            ++next_;
            count_ += 8;
        }
    }
    unsigned peek(unsigned bits) const { return unsigned(buffer_ & ((std::uint64_t{1} << bits) - 1)); }
    unsigned take(unsigned bits)
    {
        const unsigned value = peek(bits);
        buffer_ >>= bits;
        count_ -= bits;
        return value;
    }

    static unsigned reversed(unsigned code, int length)
    {
        unsigned r = 0;
        for (int i = 0; i < length; ++i, code >>= 1)
            r = (r << 1) | (code & 1);
        return r;
    }

    static bool build(Code& code, const std::uint8_t* lengths, int symbols)
    {
        std::fill(std::begin(code.counts), std::end(code.counts), std::uint16_t(0));
        for (int s = 0; s < symbols; ++s)
            ++code.counts[lengths[s]];
        code.counts[0] = 0;
        int left = 1;  // codes still available at each length: none may be over-subscribed
        std::uint16_t offsets[kMaxCodeBits + 2] = {};
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            left = (left << 1) - code.counts[len];
            if (left < 0)
                return false;
            offsets[len + 1] = std::uint16_t(offsets[len] + code.counts[len]);
        }
        std::fill(std::begin(code.fast), std::end(code.fast), std::uint16_t(0));
        unsigned nextCode[kMaxCodeBits + 1] = {};
        for (int len = 1, c = 0; len <= kMaxCodeBits; ++len) {
            c = (c + code.counts[len - 1]) << 1;
            nextCode[len] = unsigned(c);
        }
        for (int s = 0; s < symbols; ++s) {
            const int len = lengths[s];
            if (!len)
                continue;
            code.sorted[offsets[len]++] = std::uint16_t(s);
            if (len > kFastBits) {
                ++nextCode[len];
                continue;
            }
            const std::uint16_t entry = std::uint16_t(s << 4 | len);
            for (unsigned i = reversed(nextCode[len]++, len); i < (1u << kFastBits); i += 1u << len)
                code.fast[i] = entry;
        }
        return true;
    }

    // Most of a photo's symbols are literals, and one look-up per literal
    // is a chain of dependent loads: literals_ skips one or, when both codes
    // fit the fast bits, two literals at once. Zero where the first code is
    // no literal or too long.
    bool pairLiterals()
    {
        for (unsigned i = 0; i < (1u << kFastBits); ++i) {
            const unsigned first = litLen_.fast[i];
            if (!first || first >> 4 >= kEndOfBlock) {
                literals_[i] = 0;
                continue;
            }
            const unsigned firstBits = first & 15;
            const unsigned second = litLen_.fast[i >> firstBits];
            const unsigned secondBits = second & 15;
            const bool both = second && second >> 4 < kEndOfBlock && firstBits + secondBits <= unsigned(kFastBits);
            literals_[i] = std::uint8_t(both ? firstBits + secondBits : firstBits);
        }
        return true;
    }

    // The code at the start of `bits` as symbol << 4 | length, or zero when
    // the bits are no code.
    static unsigned lookup(const Code& code, std::uint64_t bits)
    {
        const unsigned entry = code.fast[bits & kFastMask];
        return entry ? entry : slowLookup(code, bits);
    }
    static unsigned slowLookup(const Code& code, std::uint64_t bits)
    {
        int first = 0, index = 0, c = 0;
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            c |= int(bits >> (len - 1) & 1);
            const int count = code.counts[len];
            if (c - first < count)
                return unsigned(code.sorted[index + c - first]) << 4 | unsigned(len);
            index += count;
            first = (first + count) << 1;
            c <<= 1;
        }
        return 0;
    }

    // The next symbol, or a value above every alphabet when the bits are no code.
    unsigned decode(const Code& code)
    {
        constexpr unsigned kNoSymbol = 0xFFFF;
        const unsigned entry = lookup(code, buffer_);
        if (!entry)
            return kNoSymbol;
        take(entry & 15);
        return entry >> 4;
    }

    bool skipStored()
    {
        take(count_ % 8);  // to the byte boundary
        const unsigned length = take(16);
        const unsigned complement = take(16);
        if ((length ^ complement) != 0xFFFF)
            return false;
        const std::size_t resume = consumedBits() / 8 + length;
        if (resume > size_)
            return false;
        next_ = resume;
        buffer_ = 0;
        count_ = 0;
        return true;
    }

    bool fixedTables()
    {
        constexpr int kFixedBoundaries[] = {144, 256, 280, kLitLenSymbols};
        constexpr std::uint8_t kFixedLengths[] = {8, 9, 7, 8};
        constexpr std::uint8_t kFixedDistanceLength = 5;
        std::uint8_t lengths[kLitLenSymbols + kDistanceSymbols];
        for (int s = 0, part = 0; s < kLitLenSymbols; ++s) {
            while (s >= kFixedBoundaries[part])
                ++part;
            lengths[s] = kFixedLengths[part];
        }
        std::fill(lengths + kLitLenSymbols, std::end(lengths), kFixedDistanceLength);
        return build(litLen_, lengths, kLitLenSymbols) && build(distance_, lengths + kLitLenSymbols, kDistanceSymbols) &&
               pairLiterals();
    }

    bool dynamicTables()
    {
        constexpr std::uint8_t kOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
        constexpr unsigned kRepeatPrevious = 16, kRepeatZero = 17, kRepeatZeroLong = 18;
        const int litLenCount = int(take(5)) + 257;
        const int distanceCount = int(take(5)) + 1;
        const int codeLengthCount = int(take(4)) + 4;
        if (litLenCount > 286 || distanceCount > 30)
            return false;
        std::uint8_t codeLengths[kCodeLengthSymbols] = {};
        refill();
        for (int i = 0; i < codeLengthCount; ++i)
            codeLengths[kOrder[i]] = std::uint8_t(take(3));
        if (!build(codeLength_, codeLengths, kCodeLengthSymbols))
            return false;
        std::uint8_t lengths[kLitLenSymbols + kDistanceSymbols] = {};
        const int total = litLenCount + distanceCount;
        for (int i = 0; i < total;) {
            refill();
            const unsigned symbol = decode(codeLength_);
            int repeat = 0;
            std::uint8_t value = 0;
            if (symbol < kRepeatPrevious) {
                lengths[i++] = std::uint8_t(symbol);
                continue;
            }
            if (symbol == kRepeatPrevious) {
                if (i == 0)
                    return false;
                value = lengths[i - 1];
                repeat = 3 + int(take(2));
            } else if (symbol == kRepeatZero) {
                repeat = 3 + int(take(3));
            } else if (symbol == kRepeatZeroLong) {
                repeat = 11 + int(take(7));
            } else {
                return false;
            }
            if (i + repeat > total)
                return false;
            std::fill(lengths + i, lengths + i + repeat, value);
            i += repeat;
        }
        if (lengths[kEndOfBlock] == 0)
            return false;
        std::uint8_t distances[kDistanceSymbols] = {};
        std::copy(lengths + litLenCount, lengths + total, distances);
        return build(litLen_, lengths, litLenCount) && build(distance_, distances, distanceCount) && pairLiterals();
    }

    static unsigned lengthExtraBits(unsigned symbol)
    {
        const unsigned i = symbol - 257;
        return i < 8 || symbol == kLastLengthSymbol ? 0 : i / 4 - 1;
    }
    static unsigned distanceExtraBits(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

    // The hot loop, on local copies of the reader's state: stores through
    // byte pointers could alias the members and keep them in memory.
    bool skipSymbols()
    {
        std::uint64_t buffer = buffer_;
        unsigned count = count_;
        std::size_t next = next_;
        bool ok = false;
        for (;;) {
            if (next + sizeof(buffer) <= size_) {
                const std::uint8_t* p = data_ + next;
                buffer |= (std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32) << count;
                next += (63 - count) >> 3;
                count |= 56;
            } else {
                buffer_ = buffer, count_ = count, next_ = next;
                refill();
                buffer = buffer_, count = count_, next = next_;
                if (next > size_ + sizeof(buffer))
                    break;  // zeros past the end decode forever
            }
            // Two literal steps per refill take at most 2 * kFastBits of
            // the 56 bits; anything else waits for the next refill, which
            // leaves room for a length and distance with their extra bits.
            unsigned literalBits = literals_[buffer & kFastMask];
            if (literalBits) {
                buffer >>= literalBits;
                count -= literalBits;
                literalBits = literals_[buffer & kFastMask];
                buffer >>= literalBits;
                count -= literalBits;
                continue;
            }
            const unsigned entry = lookup(litLen_, buffer);
            const unsigned symbol = entry >> 4;
            if (!entry || symbol > kLastLengthSymbol)
                break;
            buffer >>= entry & 15;
            count -= entry & 15;
            if (symbol < kEndOfBlock)
                continue;
            if (symbol == kEndOfBlock) {
                ok = true;
                break;
            }
            const unsigned lengthExtra = lengthExtraBits(symbol);
            buffer >>= lengthExtra;
            count -= lengthExtra;
            const unsigned distance = lookup(distance_, buffer);
            if (!distance || distance >> 4 > kLastDistanceSymbol)
                break;
            const unsigned bits = (distance & 15) + distanceExtraBits(distance >> 4);
            buffer >>= bits;
            count -= bits;
        }
        buffer_ = buffer, count_ = count, next_ = next;
        return ok;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;  // next byte to load
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;  // bits in buffer_
    Code litLen_, distance_, codeLength_;
    std::uint8_t literals_[1u << kFastBits];
};

}  // namespace

bool findStreamEnd(Bytes stream, std::size_t& finalHeaderBit, std::size_t& endBit)
{
    return DeflateWalker(stream.data(), stream.size()).walk(finalHeaderBit, endBit);
}

bool makeJoinable(std::vector<std::uint8_t>& deflated)
{
    std::size_t finalHeaderBit = 0, endBit = 0;
    if (!findStreamEnd(deflated, finalHeaderBit, endBit))
        return false;
    deflated[finalHeaderBit / 8] &= std::uint8_t(~(kFinalBlockBit << (finalHeaderBit % 8)));
    // The stored block's header bits are zero, as are the bits after it up
    // to the byte boundary.
    const std::size_t keep = endBit / 8;
    const unsigned keepBits = unsigned(endBit % 8);
    deflated.resize(ceilDiv<std::size_t>(endBit + kBlockHeaderBits, 8), 0);
    if (keepBits)
        deflated[keep] &= std::uint8_t((1u << keepBits) - 1);
    for (std::size_t i = keep + (keepBits ? 1 : 0); i < deflated.size(); ++i)
        deflated[i] = 0;
    deflated.insert(deflated.end(), std::begin(kEmptyStoredBlock), std::end(kEmptyStoredBlock));
    return true;
}

}  // namespace imaging::codecs::deflate
