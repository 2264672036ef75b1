// Joining independently compressed deflate streams: streams of every block
// kind, from zlib and libdeflate, joined and inflated back by zlib as one
// stream; and what is not a whole stream is refused untouched.

#include "imaging/codecs/DeflateJoin.h"

#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace join = imaging::codecs::deflate;
using ByteVector = std::vector<std::uint8_t>;

// ------------------------------------------------------------ producers

// A raw deflate stream from zlib; `flushEvery` > 0 flushes that often, so
// the stream holds several blocks and the empty stored blocks of a flush.
ByteVector zlibStream(const ByteVector& data, int level, int strategy, std::size_t flushEvery = 0,
                      int flush = Z_FULL_FLUSH)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    ByteVector out(deflateBound(&z, uLong(data.size())) + 64 + data.size() / 8);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    std::size_t at = 0;
    do {
        const std::size_t n = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = uInt(n);
        at += n;
        EXPECT_NE(::deflate(&z, at == data.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

ByteVector libdeflateStream(const ByteVector& data, int level)
{
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(level),
                                                                                libdeflate_free_compressor);
    ByteVector out(libdeflate_deflate_compress_bound(c.get(), data.size()));
    out.resize(libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
    EXPECT_FALSE(out.empty());
    return out;
}

// ------------------------------------------------------------ data

std::uint32_t nextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

ByteVector noise(std::size_t n, std::uint32_t seed)
{
    ByteVector v(n);
    for (auto& b : v)
        b = std::uint8_t(nextRandom(seed));
    return v;
}

// Words from a small vocabulary: matches near and far, short and long.
ByteVector text(std::size_t n, std::uint32_t seed)
{
    static const char* const kWords[] = {"deflate ", "stream ", "block ", "final ", "huffman ", "literal ",
                                         "distance ", "length ", "stored ", "fixed "};
    ByteVector v;
    while (v.size() < n) {
        const char* w = kWords[nextRandom(seed) % 10];
        v.insert(v.end(), w, w + std::char_traits<char>::length(w));
    }
    v.resize(n);
    return v;
}

// Residual-like bytes: mostly small, now and then a run of zeros.
ByteVector residuals(std::size_t n, std::uint32_t seed)
{
    ByteVector v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = nextRandom(seed);
        v[i] = (r & 0xF00) == 0 ? 0 : std::uint8_t(int(r % 9) - 4);
    }
    return v;
}

ByteVector inflateRaw(const ByteVector& stream, std::size_t expected, bool& whole)
{
    ByteVector out(expected + 1);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    whole = result == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// ------------------------------------------------------------ joining

struct JoinCase {
    const char* name;
    std::function<ByteVector(std::size_t n, std::uint32_t seed)> data;
    std::size_t bytes;  // per stream
    std::function<ByteVector(const ByteVector&)> compress;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class DeflateJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(DeflateJoin, JoinedStreamsInflateAsOne)
{
    const JoinCase& c = GetParam();
    constexpr int kStreams = 3;
    ByteVector joined, expected;
    for (int i = 0; i < kStreams; ++i) {
        const ByteVector data = c.data(c.bytes, std::uint32_t(i + 1));
        ByteVector stream = c.compress(data);
        std::size_t finalHeaderBit = 0, endBit = 0;
        ASSERT_TRUE(join::findStreamEnd(stream, finalHeaderBit, endBit)) << "stream " << i;
        // The padding after a stream is less than a byte.
        EXPECT_GT(endBit, (stream.size() - 1) * 8);
        EXPECT_LE(endBit, stream.size() * 8);
        EXPECT_LT(finalHeaderBit, endBit);
        if (i + 1 < kStreams) {
            ASSERT_TRUE(join::makeJoinable(stream));
        }
        joined.insert(joined.end(), stream.begin(), stream.end());
        expected.insert(expected.end(), data.begin(), data.end());
    }
    bool whole = false;
    EXPECT_EQ(inflateRaw(joined, expected.size(), whole), expected);
    EXPECT_TRUE(whole);
}

constexpr std::size_t kSmall = 1000;
constexpr std::size_t kLarge = 300000;  // several blocks per stream

INSTANTIATE_TEST_SUITE_P(
    Streams, DeflateJoin,
    ::testing::Values(
        JoinCase{"ZlibStored", noise, kLarge, [](const ByteVector& d) { return zlibStream(d, 0, Z_DEFAULT_STRATEGY); }},
        JoinCase{"ZlibFixed", text, kLarge, [](const ByteVector& d) { return zlibStream(d, 6, Z_FIXED); }},
        JoinCase{"ZlibFixedSmall", residuals, kSmall, [](const ByteVector& d) { return zlibStream(d, 6, Z_FIXED); }},
        JoinCase{"ZlibHuffmanOnly", residuals, kLarge,
                 [](const ByteVector& d) { return zlibStream(d, 1, Z_HUFFMAN_ONLY); }},
        JoinCase{"ZlibDynamic", text, kLarge, [](const ByteVector& d) { return zlibStream(d, 9, Z_DEFAULT_STRATEGY); }},
        // Flushes put empty stored blocks, and blocks ending anywhere in a
        // byte, in the middle of a stream.
        JoinCase{"ZlibFullFlushes", text, kLarge,
                 [](const ByteVector& d) { return zlibStream(d, 6, Z_DEFAULT_STRATEGY, 7001); }},
        JoinCase{"ZlibPartialFlushes", residuals, kLarge,
                 [](const ByteVector& d) { return zlibStream(d, 6, Z_DEFAULT_STRATEGY, 5003, Z_PARTIAL_FLUSH); }},
        JoinCase{"ZlibEmpty", noise, 0, [](const ByteVector& d) { return zlibStream(d, 6, Z_DEFAULT_STRATEGY); }},
        JoinCase{"LibdeflateFastestNoise", noise, kLarge, [](const ByteVector& d) { return libdeflateStream(d, 1); }},
        JoinCase{"LibdeflateFastestResiduals", residuals, kLarge,
                 [](const ByteVector& d) { return libdeflateStream(d, 1); }},
        JoinCase{"LibdeflateDefaultText", text, kLarge, [](const ByteVector& d) { return libdeflateStream(d, 6); }},
        JoinCase{"LibdeflateZeros", [](std::size_t n, std::uint32_t) { return ByteVector(n, 0); }, kLarge,
                 [](const ByteVector& d) { return libdeflateStream(d, 6); }},
        JoinCase{"LibdeflateOptimalSmall", text, kSmall, [](const ByteVector& d) { return libdeflateStream(d, 12); }},
        JoinCase{"LibdeflateOneByte", noise, 1, [](const ByteVector& d) { return libdeflateStream(d, 1); }},
        JoinCase{"LibdeflateEmpty", noise, 0, [](const ByteVector& d) { return libdeflateStream(d, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ refusals

struct BadCase {
    const char* name;
    std::function<ByteVector()> stream;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DeflateJoinRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(DeflateJoinRefuses, WhatIsNotOneWholeStream)
{
    ByteVector stream = GetParam().stream();
    const ByteVector before = stream;
    std::size_t finalHeaderBit = 0, endBit = 0;
    EXPECT_FALSE(join::findStreamEnd(stream, finalHeaderBit, endBit));
    EXPECT_FALSE(join::makeJoinable(stream));
    EXPECT_EQ(stream, before);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DeflateJoinRefuses,
    ::testing::Values(
        BadCase{"Empty", [] { return ByteVector{}; }},
        BadCase{"CutShort",
                [] {
                    ByteVector s = libdeflateStream(text(kLarge, 1), 6);
                    s.resize(s.size() / 2);
                    return s;
                }},
        // Sync-flushed and never finished: no final block.
        BadCase{"NoFinalBlock",
                [] {
                    ByteVector data = text(kSmall, 1), out(2 * kSmall);
                    z_stream z{};
                    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
                    z.next_in = data.data();
                    z.avail_in = uInt(data.size());
                    z.next_out = out.data();
                    z.avail_out = uInt(out.size());
                    ::deflate(&z, Z_SYNC_FLUSH);
                    out.resize(z.total_out);
                    deflateEnd(&z);
                    return out;
                }},
        BadCase{"ReservedBlockType", [] { return ByteVector{0x07, 0x00}; }},  // final, type 3
        BadCase{"StoredLengthsDisagree", [] { return ByteVector{0x01, 0x05, 0x00, 0x00, 0x00, 'a'}; }},
        BadCase{"StoredPastTheEnd", [] { return ByteVector{0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
