// The PNG encoder's deflate writer: data of every kind, cut into segments
// compressed apart (each seeing the end of the one before) and joined as
// they are, inflates back through zlib as one stream; and no segment grows
// beyond its bound, however incompressible.

#include "imaging/codecs/DeflateWriter.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace deflate = imaging::codecs::deflate;
using ByteVector = std::vector<std::uint8_t>;

std::uint32_t nextRandom(std::uint32_t& state)
{
    // Arithmetic wraps modulo 2^32. The low bits of such a generator repeat after short cycles,
    // the lowest byte after 256 steps at most, so the shift drops eight of them and 24 bits
    // remain.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

ByteVector noise(std::size_t size)
{
    ByteVector out(size);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t state = 7;
    for (auto& b : out)
        b = std::uint8_t(nextRandom(state));
    return out;
}

// What a photo's filtered rows look like: small residuals around zero.
ByteVector residuals(std::size_t size)
{
    ByteVector out(size);
    std::uint32_t state = 11;
    for (auto& b : out) {
        // The sum runs from -5 to 5; the cast below wraps negatives, so -5 is stored as 251.
        const int r = int(nextRandom(state) % 9) - 4 + int(nextRandom(state) % 3) - 1;
        b = std::uint8_t(r);
    }
    return out;
}

// A drawing: runs, repeated rows, a few distinct values; and matches at
// every distance up to the window.
ByteVector drawing(std::size_t size)
{
    ByteVector out(size);
    std::uint32_t state = 5;
    for (std::size_t i = 0; i < size; ++i) {
        // After the first 1000 bytes, about three in four are copied from 1 to 32767 places back,
        // which stays inside the 32768 bytes deflate can reach. The 1000 also keeps the divisor in
        // the copy well above zero.
        if (i >= 1000 && nextRandom(state) % 4 != 0)
            out[i] = out[i - 1 - nextRandom(state) % std::min<std::size_t>(i - 1, 32767)];
        else
            out[i] = std::uint8_t(nextRandom(state) % 4 * 60);
    }
    return out;
}

ByteVector zeros(std::size_t size) { return ByteVector(size, 0); }

struct Case {
    const char* name;
    // A function rather than the bytes, so that the data is built when its test runs and not when
    // the cases are registered.
    std::function<ByteVector()> data;
    std::size_t segment;  // bytes per segment
};

// GoogleTest prints a parameter with this; otherwise it would dump the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

ByteVector inflateRaw(const ByteVector& stream, std::size_t expected)
{
    z_stream z{};
    // Negative window bits tell zlib to expect raw deflate, with no header or checksum, and a
    // 32768 byte window.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // The spare bytes let a stream that inflates to slightly too much show up as a longer result,
    // and keep the buffer non-empty when nothing is expected.
    ByteVector out(expected + 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // One call must do it all: anything but Z_STREAM_END means that the final block is missing,
    // the data is damaged or the output did not fit.
    const int result = inflate(&z, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

class Writer : public testing::TestWithParam<Case> {};

TEST_P(Writer, SegmentsJoinIntoTheStreamOfTheirData)
{
    const Case& c = GetParam();
    const ByteVector data = c.data();
    for (const deflate::MatchSettings* settings : {&deflate::kPhotoMatches, &deflate::kGraphicsMatches}) {
        deflate::DeflateWriter writer;
        ByteVector joined;
        std::size_t at = 0;
        // The body runs once even for empty data, where a single segment of size 0, marked as
        // last, still has to yield a complete stream.
        do {
            const std::size_t size = std::min(c.segment, data.size() - at);
            // The first segment has no history; later ones may look back at what precedes them, up
            // to the writer's limit. With segments of 3 bytes it grows 0, 3, 6 and so on.
            const std::size_t history = std::min(at, deflate::DeflateWriter::kHistoryBytes);
            // Output is appended to joined, so the growth since here is this segment's own size.
            // For 70000 bytes the bound below is 70000 + (4 + 2) * 16 = 70096.
            const std::size_t before = joined.size();
            writer.compress(data.data() + at, size, history, *settings, at + size == data.size(), joined);
            // Stored blocks bound every segment, however it compresses.
            EXPECT_LE(joined.size() - before, size + (size / 16384 + 2) * 16);
            at += size;
        } while (at < data.size());
        EXPECT_TRUE(inflateRaw(joined, data.size()) == data) << (settings == &deflate::kPhotoMatches ? "photo" : "graphics");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, Writer,
    testing::Values(Case{"empty", [] { return ByteVector(); }, 1000},
                    Case{"one_byte", [] { return ByteVector{42}; }, 1000},
                    Case{"short", [] { return drawing(100); }, 1000},
                    Case{"noise_one_segment", [] { return noise(300000); }, 300000},
                    Case{"noise_segments", [] { return noise(300000); }, 70000},
                    Case{"residuals_one_segment", [] { return residuals(500000); }, 500000},
                    Case{"residuals_segments", [] { return residuals(500000); }, 65536},
                    Case{"residuals_tiny_segments", [] { return residuals(20000); }, 777},
                    Case{"drawing_one_segment", [] { return drawing(400000); }, 400000},
                    Case{"drawing_segments", [] { return drawing(400000); }, 100000},
                    Case{"zeros_segments", [] { return zeros(300000); }, 40000},
                    Case{"zeros_odd_segments", [] { return zeros(1000); }, 3}),
    [](const testing::TestParamInfo<Case>& instance) { return std::string(instance.param.name); });

// Matches reach back into the segment before: repeating data split into
// segments compresses about as one stream does.
TEST(Writer, HistoryLetsASegmentReferToTheOneBefore)
{
    // Noise hardly compresses by itself, so any saving comes from the repeats, which lie 20000
    // bytes back and within deflate's reach.
    const ByteVector pattern = noise(20000);
    ByteVector data;
    for (int i = 0; i < 20; ++i)
        data.insert(data.end(), pattern.begin(), pattern.end());
    deflate::DeflateWriter withHistory, without;
    ByteVector joined, separate;
    // The 400000 bytes make 16 segments. As 25000 is longer than the pattern, even a segment
    // without history finds its last 5000 bytes repeated, but must spell out the first 20000.
    for (std::size_t at = 0; at < data.size(); at += 25000) {
        const std::size_t size = std::min<std::size_t>(25000, data.size() - at);
        const bool last = at + size == data.size();
        withHistory.compress(data.data() + at, size, std::min(at, deflate::DeflateWriter::kHistoryBytes),
                             deflate::kGraphicsMatches, last, joined);
        without.compress(data.data() + at, size, 0, deflate::kGraphicsMatches, last, separate);
    }
    EXPECT_TRUE(inflateRaw(joined, data.size()) == data);
    // One copy of the pattern plus 2 percent of the data: 20000 + 8000 = 28000 bytes.
    EXPECT_LT(joined.size(), pattern.size() + data.size() / 50);
    // Without history about 16 * 20000 = 320000 bytes are spelled out, far beyond the 100000 asked
    // for here.
    EXPECT_GT(separate.size(), joined.size() + data.size() / 4);
}

}  // namespace
