// The BMP codec: round trips through our encoder, decoder variants written
// byte by byte here, reduced decoding, and files that lie.

#include "imaging/Flat.h"
#include "imaging/CodecTable.h"
#include "imaging/core/ByteOrder.h"
#include "imaging/core/Sinks.h"
#include "imaging/codecs/Bmp.h"
#include "tests/support/Fixtures.h"

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

namespace {

using namespace testing_support::codec_test_names;
namespace bmp = imaging::codecs::bmp;

// Tests the BMP codec from both sides: what the encoder writes is checked field by field, decoded
// again and read by Qt, and the decoder is fed files assembled here. Those files start as a Dib
// description, which dibBytes turns into header, masks, palette, pixels and profile, and bmpFile
// puts the 14-byte file header in front. Tables of named cases hold functions that make the bytes,
// so each parameterised test builds its file when it runs. Later groups cover reduced decoding,
// damaged input, files cut short and run-length streams that leave the picture.
std::uint32_t read32(const ByteVector& b, std::size_t at) { return imaging::le32(b.data() + at); }
std::uint16_t read16(const ByteVector& b, std::size_t at) { return imaging::le16(b.data() + at); }

// Values of the colour space field, which lies 56 bytes into the info header and so at byte 70 of
// a file.
constexpr std::uint32_t kSrgb = 0x73524742;
constexpr std::uint32_t kEmbedded = 0x4D424544;

// Everything a test BMP needs; the defaults make a 40-byte-header BI_RGB file.
struct Dib {
    // The size also selects the layout: 12 is the core header with 16-bit dimensions, 16 and 64
    // are OS/2 headers, 52 and 56 add masks, and 108 and 124 are V4 and V5.
    std::uint32_t headerSize = 40;
    std::int32_t width = 1;
    std::int32_t height = 1;  // negative: top-down
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;
    // Written as it stands and not derived from the palette, so a test can state a count or leave
    // it at 0, which stands for the full table of the bit depth.
    std::uint32_t colorsUsed = 0;
    std::array<std::uint32_t, 4> masks{};  // in the header (52+), or after a 40-byte one for bit fields
    std::vector<std::uint32_t> palette;    // 0xRRGGBB
    ByteVector pixels;                      // as stored, rows padded by the test
    std::uint32_t csType = kSrgb;
    ByteVector profile;                     // V5 PROFILE_EMBEDDED, stored after the pixels
};

// Only the 40-byte header has its masks behind it. Larger headers hold them inside, and adding
// them again would push the palette and pixels out of place.
bool masksAfterHeader(const Dib& d) { return d.headerSize == 40 && (d.compression == 3 || d.compression == 6); }

// The info header, masks, colour table, pixels and profile: what an icon
// entry holds.
ByteVector dibBytes(const Dib& d)
{
    ByteWriter w;
    if (d.headerSize == 12) {
        // The core header ends here: 4 + 2 + 2 + 2 + 2 bytes make 12, with no room for
        // compression, a colour count or masks.
        w.u32(12).u16(std::uint16_t(d.width)).u16(std::uint16_t(d.height)).u16(1).u16(d.bitCount);
    } else {
        // The longest header is written in full and then cut to headerSize, so one sequence serves
        // every length from 16 to 124. This relies on each longer header only adding fields at the
        // end.
        ByteWriter h;
        h.u32(d.headerSize).i32(d.width).i32(d.height).u16(1).u16(d.bitCount);
        h.u32(d.compression).u32(std::uint32_t(d.pixels.size())).u32(3780).u32(3780).u32(d.colorsUsed).u32(0);
        // True for sizes 16 and 64. From byte 40 on, an OS/2 header has other fields where the
        // Windows headers have masks and colour space, so zeros go there.
        const bool os2 = d.headerSize <= 64 && d.headerSize != 40 && d.headerSize != 52 && d.headerSize != 56;
        for (std::uint32_t m : d.masks)
            h.u32(os2 ? 0 : m);
        h.u32(os2 ? 0 : d.csType).zeros(48);  // endpoints and gamma
        std::uint32_t tableBytes = masksAfterHeader(d) ? (d.compression == 6 ? 16 : 12) : 0;
        tableBytes += std::uint32_t(d.palette.size()) * 4;
        // Counted from the start of the info header, not of the file. In iccProfileV5 it is 124 +
        // 0 + 4 = 128, which is byte 142 of the file.
        const std::uint32_t profileAt = d.headerSize + tableBytes + std::uint32_t(d.pixels.size());
        h.u32(4).u32(d.profile.empty() ? 0 : profileAt).u32(std::uint32_t(d.profile.size())).u32(0);
        ByteVector header = h.take();
        // Cuts the fields this header size does not have. At 16 everything after the bit count
        // goes, and at 40 the masks and all that follows them.
        header.resize(d.headerSize, 0);
        w.raw(header);
    }
    if (masksAfterHeader(d))
        for (std::size_t i = 0; i < (d.compression == 6 ? 4u : 3u); ++i)
            w.u32(d.masks[i]);
    // Entries are stored blue, green, red. The core header uses three bytes each, the other
    // headers add a fourth, which is zero here.
    for (std::uint32_t c : d.palette) {
        w.u8(c & 0xFF).u8((c >> 8) & 0xFF).u8((c >> 16) & 0xFF);
        if (d.headerSize != 12)
            w.u8(0);
    }
    w.raw(d.pixels).raw(d.profile);
    return w.take();
}

// A whole file; `offset` overrides the pixel offset the file header gives.
ByteVector bmpFile(const Dib& d, std::int64_t offset = -1)
{
    const ByteVector dib = dibBytes(d);
    // Has to agree with what dibBytes writes before the pixels: 12 or 16 bytes of masks after a
    // 40-byte header, and 3 or 4 bytes for each palette entry.
    const std::size_t tableBytes = (masksAfterHeader(d) ? (d.compression == 6 ? 16 : 12) : 0) +
                                   d.palette.size() * (d.headerSize == 12 ? 3 : 4);
    ByteWriter w;
    w.u8('B').u8('M').u32(std::uint32_t(14 + dib.size())).u32(0);
    // Any offset from 0 up is written unchanged, even a wrong one; only a negative value asks for
    // the true position.
    w.u32(offset >= 0 ? std::uint32_t(offset) : std::uint32_t(14 + d.headerSize + tableBytes));
    w.raw(dib);
    return w.take();
}

// Rows in stored order, each padded to 32 bits.
ByteVector packRows(const std::vector<ByteVector>& rows)
{
    ByteVector out;
    for (const ByteVector& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        // Rounding the total length pads the single row, because every row before it already ended
        // on a multiple of four. A first row of 9 bytes grows to 12, the next one to 24.
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

// Palette indexes packed most significant bits first.
ByteVector indexRow(int bitCount, const std::vector<int>& indexes)
{
    // Rounds up to whole bytes: nine 1-bit indexes need (9 + 7) / 8 = 2.
    ByteVector row((indexes.size() * std::size_t(bitCount) + 7) / 8, 0);
    for (std::size_t x = 0; x < indexes.size(); ++x) {
        const std::size_t bit = x * std::size_t(bitCount);
        // The first index lands in the highest bits. With 2 bits per index, 0, 1, 2, 3 shift by 6,
        // 4, 2 and 0 and give 0x1B. Each index must fit its bit count or it would spill into its
        // neighbour.
        row[bit / 8] |= std::uint8_t(indexes[x] << (8 - bitCount - int(bit % 8)));
    }
    return row;
}

// Gives one unpadded row; packRows adds the padding.
ByteVector le16Row(const std::vector<std::uint16_t>& values)
{
    ByteWriter w;
    for (std::uint16_t v : values)
        w.u16(v);
    return w.take();
}

ByteVector le32Row(const std::vector<std::uint32_t>& values)
{
    ByteWriter w;
    for (std::uint32_t v : values)
        w.u32(v);
    return w.take();
}

// Expected pixels as 0xRRGGBBAA, top row first.
::testing::AssertionResult hasPixels(const Picture& p, PixelFormat format, int width, int height,
                                     const std::vector<std::uint32_t>& rgba)
{
    // Size and format are checked before any row is read, since the loops below trust both and
    // index rgba by them.
    if (p.empty())
        return ::testing::AssertionFailure() << "empty picture";
    if (p.width() != width || p.height() != height)
        return ::testing::AssertionFailure() << "size " << p.width() << "x" << p.height();
    if (p.pixels.format() != format)
        return ::testing::AssertionFailure() << "format " << int(p.pixels.format()) << ", expected " << int(format);
    std::vector<std::uint8_t> row(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        imaging::convertRow(p.pixels.row(y), format, row.data(), PixelFormat::Rgba32, width);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* q = row.data() + 4 * x;
            // Reading the four bytes big-endian puts red on top and alpha at the bottom, the order
            // in which the expected values are written.
            const std::uint32_t got = imaging::be32(q);
            const std::uint32_t want = rgba[std::size_t(y) * std::size_t(width) + std::size_t(x)];
            if (got != want)
                return ::testing::AssertionFailure() << std::hex << "pixel " << std::dec << x << "," << y << std::hex
                                                     << ": 0x" << got << ", expected 0x" << want;
        }
    }
    return ::testing::AssertionSuccess();
}

// Opaque red, green, blue, white and black, and T for a pixel nothing was painted on, whose colour
// is zero as well as its alpha.
constexpr std::uint32_t R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, W = 0xFFFFFFFF, K = 0x000000FF,
                        T = 0x00000000;

// A wrong status is recorded without stopping the test, so the caller still gets the picture,
// which may be empty.
Picture decoded(const ByteVector& bytes, Status expected = Status::Ok, const DecodeRequest& request = {})
{
    Picture p;
    EXPECT_EQ(bmp::decode(bytes, request, p), expected);
    return p;
}

// ---------------------------------------------------------------------------
// Round trips through our encoder

struct RoundTrip {
    // The encoder chooses the bit depth from the pixels as well as the format: Rgba32 with every
    // alpha at 255 is stored in 24 bits. The expected depth is therefore listed for each case.
    const char* name;
    PixelFormat format;
    Pattern pattern;
    int width;
    int height;
    int expectedBitCount;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class BmpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BmpRoundTrip, DecodesToTheSamePixelsWithTheRightLayout)
{
    const RoundTrip& c = GetParam();
    const Picture source = makePicture(c.width, c.height, c.format, c.pattern, 7);
    MemorySink sink;
    ASSERT_EQ(bmp::encode(source, sink), Status::Ok);
    const ByteVector& bytes = sink.bytes();
    // A file header of 14 bytes and an info header of 40 are the least any file has. The fixed
    // offsets read below need them to be there.
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(read32(bytes, 2), bytes.size());
    EXPECT_EQ(read16(bytes, 28), c.expectedBitCount);
    EXPECT_EQ(read32(bytes, 38), 3780u);  // 96 DPI
    // The height field is signed, and a negative one would mean rows stored from the top.
    EXPECT_GT(std::int32_t(read32(bytes, 22)), 0) << "bottom-up";
    if (c.expectedBitCount == 8) {
        EXPECT_EQ(read32(bytes, 14), 40u);
        EXPECT_EQ(read32(bytes, 30), 0u);   // BI_RGB
        EXPECT_EQ(read32(bytes, 46), 256u);  // colours used
        EXPECT_EQ(read32(bytes, 10), 54u + 1024u);
        // The grey table is the identity, so a pixel's index is its grey level and entry v holds v
        // in all three colours with a zero fourth byte.
        for (std::uint32_t v = 0; v < 256; ++v)
            ASSERT_EQ(read32(bytes, 54 + 4 * v), v << 16 | v << 8 | v) << "entry " << v;
        // The file must end exactly after the last padded row. For Gray8 at 29 by 17 a row takes
        // 32 bytes, so the file has 1078 + 544 = 1622.
        EXPECT_EQ(read32(bytes, 10) + std::uint32_t((c.width + 3) & ~3) * std::uint32_t(c.height), bytes.size());
    } else if (c.expectedBitCount == 24) {
        EXPECT_EQ(read32(bytes, 14), 40u);
        EXPECT_EQ(read32(bytes, 30), 0u);  // BI_RGB
        // At 37 by 23 a row of 111 bytes is padded to 112, which makes 54 + 2576 = 2630 bytes in
        // all.
        EXPECT_EQ(read32(bytes, 10) + std::uint32_t((c.width * 3 + 3) & ~3) * std::uint32_t(c.height), bytes.size());
    } else {
        // Alpha needs the long header: a plain 32-bit file has a fourth byte that carries no
        // meaning, while here a mask at byte 66 declares it as alpha.
        EXPECT_EQ(read32(bytes, 14), 124u);
        EXPECT_EQ(read32(bytes, 30), 3u);  // BI_BITFIELDS
        EXPECT_EQ(read32(bytes, 54), 0x00FF0000u);
        EXPECT_EQ(read32(bytes, 58), 0x0000FF00u);
        EXPECT_EQ(read32(bytes, 62), 0x000000FFu);
        EXPECT_EQ(read32(bytes, 66), 0xFF000000u);
        EXPECT_EQ(read32(bytes, 70), kSrgb);
    }
    const Picture back = decoded(bytes);
    EXPECT_TRUE(samePixels(source, back));
    // Alpha and grey have to survive as properties of the decoded picture too, not only as equal
    // pixel values.
    EXPECT_EQ(back.hasAlpha(), c.expectedBitCount == 32);
    EXPECT_EQ(back.pixels.format() == PixelFormat::Gray8, c.expectedBitCount == 8);
}

// Widths 1 to 7 go through each possible remainder of the row padding. A gradient one pixel wide
// has alpha 255 throughout, which is why OnePixelAlpha expects 24 bits.
const RoundTrip kRoundTrips[] = {
    {"Rgb24Noise", PixelFormat::Rgb24, Pattern::Noise, 37, 23, 24},
    {"Rgb24Gradient", PixelFormat::Rgb24, Pattern::Gradient, 64, 48, 24},
    {"Gray8", PixelFormat::Gray8, Pattern::Gradient, 29, 17, 8},
    {"AlphaGradient", PixelFormat::Rgba32, Pattern::Gradient, 33, 21, 32},
    {"AlphaPalette", PixelFormat::Rgba32, Pattern::FewColors, 19, 11, 32},
    {"OpaqueRgbaIs24Bit", PixelFormat::Rgba32, Pattern::Solid, 9, 5, 24},
    {"OnePixel", PixelFormat::Rgb24, Pattern::Noise, 1, 1, 24},
    {"OnePixelGray", PixelFormat::Gray8, Pattern::Noise, 1, 1, 8},
    {"OnePixelAlpha", PixelFormat::Rgba32, Pattern::Gradient, 1, 1, 24},  // alpha 255 at x=0
    {"Width1", PixelFormat::Rgb24, Pattern::Noise, 1, 3, 24},
    {"Width2", PixelFormat::Rgb24, Pattern::Noise, 2, 3, 24},
    {"Width3", PixelFormat::Rgb24, Pattern::Noise, 3, 3, 24},
    {"Width4", PixelFormat::Rgb24, Pattern::Noise, 4, 3, 24},
    {"Width5", PixelFormat::Rgb24, Pattern::Noise, 5, 3, 24},
    {"Width6", PixelFormat::Gray8, Pattern::Noise, 6, 3, 8},
    {"Width7", PixelFormat::Gray8, Pattern::Noise, 7, 3, 8},
    {"Width4Gray", PixelFormat::Gray8, Pattern::Noise, 4, 3, 8},
    {"Width5Gray", PixelFormat::Gray8, Pattern::Noise, 5, 3, 8},
    {"GrayEveryLevel", PixelFormat::Gray8, Pattern::Gradient, 256, 2, 8},
    {"Width3Alpha", PixelFormat::Rgba32, Pattern::Noise, 3, 2, 32},
    {"Width5Alpha", PixelFormat::Rgba32, Pattern::Noise, 5, 2, 32},
    // Rows longer than the encoder's blocks, written in pieces, with padding.
    {"WideRowsRgb", PixelFormat::Rgb24, Pattern::Noise, 1'500'001, 2, 24},
    {"WideRowsGray", PixelFormat::Gray8, Pattern::Noise, 4'500'003, 2, 8},
    {"WideRowsAlpha", PixelFormat::Rgba32, Pattern::Noise, 1'100'001, 2, 32},
    {"TallColumn", PixelFormat::Rgb24, Pattern::Noise, 1, 2'000'001, 24},
    // Blocks of many short rows in every stored layout.
    {"TallColumnGray", PixelFormat::Gray8, Pattern::Noise, 1, 4'000'001, 8},
    {"TallColumnAlpha", PixelFormat::Rgba32, Pattern::Noise, 1, 1'500'001, 32},
    {"TallColumnOpaqueRgba", PixelFormat::Rgba32, Pattern::Solid, 3, 1'500'001, 24},
    {"TallColumnFewColours", PixelFormat::Rgba32, Pattern::FewColors, 2, 1'000'001, 32},
};

INSTANTIATE_TEST_SUITE_P(Encode, BmpRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(BmpEncode, IccProfileIsEmbeddedAndReadBack)
{
    Picture source = makePicture(5, 3, PixelFormat::Rgb24, Pattern::Noise);
    source.iccProfile = {'f', 'a', 'k', 'e', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 1, 2};
    MemorySink sink;
    ASSERT_EQ(bmp::encode(source, sink), Status::Ok);
    const ByteVector& bytes = sink.bytes();
    // The pixels are still plain 24-bit; it is the profile that calls for the V5 header, as
    // shorter ones have no field to point at it.
    EXPECT_EQ(read32(bytes, 14), 124u);
    EXPECT_EQ(read16(bytes, 28), 24);
    EXPECT_EQ(read32(bytes, 70), kEmbedded);
    const Picture back = decoded(bytes);
    EXPECT_TRUE(samePixels(source, back));
    EXPECT_EQ(back.iccProfile, source.iccProfile);
}

TEST(BmpEncode, GreyWithProfileKeepsTheTableBeforeThePixels)
{
    Picture source = makePicture(7, 3, PixelFormat::Gray8, Pattern::Noise);
    source.iccProfile = {'g', 'r', 'e', 'y', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
    MemorySink sink;
    ASSERT_EQ(bmp::encode(source, sink), Status::Ok);
    const ByteVector& bytes = sink.bytes();
    EXPECT_EQ(read32(bytes, 14), 124u);
    EXPECT_EQ(read16(bytes, 28), 8);
    EXPECT_EQ(read32(bytes, 10), 14u + 124u + 1024u);
    // Entry 200 of the table, which starts right behind the 124-byte header; 200 is 0xC8, repeated
    // for the three colours.
    EXPECT_EQ(read32(bytes, 14 + 124 + 4 * 200), 0x00C8C8C8u);
    const std::uint32_t imageBytes = 8 * 3;  // rows of 7 padded to 8
    // The profile offset counts from the info header, so it is 124 + 1024 + 24 = 1172, although
    // the profile begins at byte 1186 of the file.
    EXPECT_EQ(read32(bytes, 14 + 112), 124u + 1024u + imageBytes);
    const Picture back = decoded(bytes);
    EXPECT_TRUE(samePixels(source, back));
    EXPECT_EQ(back.pixels.format(), PixelFormat::Gray8);
    EXPECT_EQ(back.iccProfile, source.iccProfile);
}

// What we write is a BMP like any other: Qt's own reader, which shares no
// code with ours, sees the same pixels.
struct ForeignCase {
    const char* name;
    PixelFormat format;
    Pattern pattern;
    int width, height;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class BmpForeignReader : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(BmpForeignReader, QtReadsTheSamePixels)
{
    const ForeignCase& c = GetParam();
    const Picture source = makePicture(c.width, c.height, c.format, c.pattern, 3);
    MemorySink sink;
    ASSERT_EQ(bmp::encode(source, sink), Status::Ok);
    // Naming the format keeps Qt from guessing it. If the read fails, converting the null image
    // gives a null image again, so one check afterwards covers both steps.
    const QImage image = QImage::fromData(sink.bytes().data(), int(sink.bytes().size()), "BMP")
                             .convertToFormat(QImage::Format_RGBA8888);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    Picture seen;
    ASSERT_EQ(imaging::PixelBuffer::allocate(c.width, c.height, PixelFormat::Rgba32, seen.pixels), Status::Ok);
    // Copied row by row because the two buffers need not have the same distance between rows.
    // RGBA8888 has the byte order of Rgba32 and does not premultiply.
    for (int y = 0; y < c.height; ++y)
        std::memcpy(seen.pixels.row(y), image.constScanLine(y), std::size_t(c.width) * 4);
    EXPECT_TRUE(samePixels(source, seen));
}

INSTANTIATE_TEST_SUITE_P(Encode, BmpForeignReader,
                         ::testing::Values(ForeignCase{"Grey", PixelFormat::Gray8, Pattern::Noise, 37, 11},
                                           ForeignCase{"GreyEveryLevel", PixelFormat::Gray8, Pattern::Gradient, 256, 3},
                                           ForeignCase{"Rgb", PixelFormat::Rgb24, Pattern::Noise, 37, 11},
                                           ForeignCase{"Rgba", PixelFormat::Rgba32, Pattern::Noise, 37, 11}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(BmpEncode, EmptyPictureIsRefused)
{
    MemorySink sink;
    EXPECT_EQ(bmp::encode(Picture{}, sink), Status::EmptyObject);
    // The refusal must come before the first write, so that a failed encode leaves no partial
    // header in the sink.
    EXPECT_EQ(sink.size(), 0u);
}

// ---------------------------------------------------------------------------
// Decoder variants, written here byte by byte

struct Variant {
    // One decoder case: a function that makes the file, and the format, size and pixels it must
    // give. The format is part of the result: grey palettes give Gray8, and Rgba32 appears only
    // where alpha or unpainted pixels call for it.
    const char* name;
    std::function<ByteVector()> make;
    PixelFormat format;
    int width;
    int height;
    std::vector<std::uint32_t> rgba;  // top row first
};

void PrintTo(const Variant& c, std::ostream* os) { *os << c.name; }

class BmpVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(BmpVariant, DecodesToTheExpectedPixels)
{
    const Variant& c = GetParam();
    const ByteVector bytes = c.make();
    Picture p;
    ASSERT_EQ(bmp::decode(bytes, {}, p), Status::Ok);
    EXPECT_TRUE(hasPixels(p, c.format, c.width, c.height, c.rgba));
}

// Every prefix of a valid file decodes or fails; nothing reads past the end
// (the sanitizer build checks that). A prefix that cuts the headers never
// succeeds.
TEST_P(BmpVariant, EveryTruncationFailsOrDecodesCleanly)
{
    const ByteVector bytes = GetParam().make();
    // Tries every length from nothing to one byte short, decoding each time, so the files behind
    // the variants should stay small.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const ByteVector prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        Picture p;
        const Status s = bmp::decode(prefix, {}, p);
        // The shortest start of a BMP is the 14-byte file header and a 12-byte core header; below
        // 26 bytes no picture can be described.
        if (n < 14 + 12) {
            EXPECT_NE(s, Status::Ok) << n;
        }
        if (s == Status::Ok) {
            EXPECT_FALSE(p.empty()) << n;
        }
    }
}

Dib dib(std::int32_t width, std::int32_t height, std::uint16_t bitCount)
{
    Dib d;
    d.width = width;
    d.height = height;
    d.bitCount = bitCount;
    return d;
}

// The first row given is the bottom one, so the expected picture starts with 0, 0, 1. Both palette
// entries are grey, which makes the result Gray8.
ByteVector pal1Grey()
{
    Dib d = dib(3, 2, 1);
    d.palette = {0x000000, 0xFFFFFF};
    d.pixels = packRows({indexRow(1, {1, 0, 1}), indexRow(1, {0, 0, 1})});
    return bmpFile(d);
}

// Nine pixels at one bit need a second byte: the row is 0x60, 0x80 and then two bytes of padding.
ByteVector pal1Colour()
{
    Dib d = dib(9, 1, 1);
    d.palette = {0xFF0000, 0x0000FF};
    d.pixels = packRows({indexRow(1, {0, 1, 1, 0, 0, 0, 0, 0, 1})});
    return bmpFile(d);
}

ByteVector pal2()
{
    Dib d = dib(5, 1, 2);
    d.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    d.pixels = packRows({indexRow(2, {0, 1, 2, 3, 2})});
    return bmpFile(d);
}

// Four bits can name 16 colours but only two are stored. Indexes 5 and 15 must come out black and
// not be looked up in the bytes after the palette.
ByteVector pal4Undersize()
{
    Dib d = dib(4, 1, 4);
    d.colorsUsed = 2;
    d.palette = {0xFF0000, 0x00FF00};
    d.pixels = packRows({indexRow(4, {0, 1, 5, 15})});
    return bmpFile(d);
}

// The negative height makes the first stored row the top one, so the expected pixels are in the
// order given here.
ByteVector pal8TopDown()
{
    Dib d = dib(2, -3, 8);
    d.colorsUsed = 3;
    d.palette = {0xFF0000, 0x00FF00, 0x0000FF};
    d.pixels = packRows({{0, 1}, {2, 0}, {1, 2}});
    return bmpFile(d);
}

// Eight bits can reach 256 of the 300 entries, yet all 300 lie before the pixels, which start at
// 14 + 40 + 1200 = 1254. Index 255 being blue shows that the last usable entry is read correctly.
ByteVector pal8Oversize()
{
    Dib d = dib(3, 1, 8);
    d.colorsUsed = 300;
    d.palette.assign(300, 0x102030);
    d.palette[255] = 0x0000FF;
    d.palette[0] = 0xFFFFFF;
    d.pixels = packRows({{255, 0, 7}});
    return bmpFile(d);
}

ByteVector rgb16Default()
{
    Dib d = dib(3, 1, 16);
    // 5-5-5 with the top bit unused; (1,10,16) scales to (8,82,132).
    d.pixels = packRows({le16Row({0x7C00, 0x83E0, (1 << 10) | (10 << 5) | 16})});
    return bmpFile(d);
}

// The file declares bit fields but the three masks after its header are zero. The decoder falls
// back on a default layout, in which 0x001F is full blue.
ByteVector rgb16BitfieldsZeroMasks()
{
    Dib d = dib(1, 1, 16);
    d.compression = 3;
    d.pixels = packRows({le16Row({0x001F})});
    return bmpFile(d);
}

ByteVector bitfields565()
{
    Dib d = dib(2, 1, 16);
    d.compression = 3;
    d.masks = {0xF800, 0x07E0, 0x001F, 0};
    // (1,33,2) of (31,63,31) scales to (8,134,16).
    d.pixels = packRows({le16Row({0xF800, (1 << 11) | (33 << 5) | 2})});
    return bmpFile(d);
}

// A 4-bit value is widened by 17, so 7 becomes 0x77 and 8 becomes 0x88. The pixel 0x7F80 is alpha
// 7, red 15, green 8, blue 0, hence 0xFF880077.
ByteVector v3Argb4444()
{
    Dib d = dib(2, 1, 16);
    d.headerSize = 56;
    d.compression = 3;
    d.masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
    d.pixels = packRows({le16Row({0xF00F, 0x7F80})});
    return bmpFile(d);
}

// One bit of alpha is either 0 or 255. The second pixel has alpha 0 but keeps its red, because the
// first one has alpha and so the channel counts as used.
ByteVector v3Argb1555()
{
    Dib d = dib(2, 1, 16);
    d.headerSize = 56;
    d.compression = 3;
    d.masks = {0x7C00, 0x03E0, 0x001F, 0x8000};
    d.pixels = packRows({le16Row({0x801F, 0x7C00})});
    return bmpFile(d);
}

// The masks put red in the lowest byte, the reverse of the usual order, so 0x800000FF is red with
// alpha 0x80. A decoder that ignored them would show blue.
ByteVector alphaBitfieldsInfoHeader()
{
    Dib d = dib(2, 1, 32);
    d.compression = 6;  // BI_ALPHABITFIELDS: four masks after the header
    d.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    d.pixels = packRows({le32Row({0x800000FF, 0xFF00FF00})});
    return bmpFile(d);
}

// Three pixels take 9 bytes and 3 of padding. The last pixel of the upper row is stored as 1, 2, 3
// in blue, green, red order and is expected as 0x030201.
ByteVector rgb24OddWidth()
{
    Dib d = dib(3, 2, 24);
    d.pixels = packRows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}});
    return bmpFile(d);
}

// The fourth bytes 0x10 and 0x80 look like alpha, but a 40-byte header without masks does not
// declare any, so the picture stays opaque Rgb24.
ByteVector rgb32InfoIgnoresFourthByte()
{
    Dib d = dib(2, 1, 32);
    d.pixels = packRows({{0, 0, 255, 0x10, 255, 0, 0, 0x80}});
    return bmpFile(d);
}

ByteVector v4BitfieldsAlpha()
{
    Dib d = dib(2, 1, 32);
    d.headerSize = 108;
    d.compression = 3;
    d.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    d.pixels = packRows({{0, 0, 255, 0x80, 0, 255, 0, 0xFF}});
    return bmpFile(d);
}

// An alpha mask is declared but each pixel has alpha 0. Taken literally the picture would be
// invisible, so the decoder treats it as opaque and gives Rgb24.
ByteVector v5ZeroAlphaIsOpaque()
{
    Dib d = dib(2, 1, 32);
    d.headerSize = 124;
    d.compression = 3;
    d.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    d.pixels = packRows({{0, 0, 255, 0, 0, 255, 0, 0}});
    return bmpFile(d);
}

// Compression stays 0 here, and the alpha mask in the V5 header is honoured all the same: the
// fourth byte 0x40 becomes the alpha of the blue pixel.
ByteVector v5RgbWithAlphaMask()
{
    Dib d = dib(2, 1, 32);
    d.headerSize = 124;
    d.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    d.pixels = packRows({{255, 0, 0, 0x40, 255, 255, 255, 0xFF}});
    return bmpFile(d);
}

ByteVector bitfields10Bit()
{
    Dib d = dib(2, 1, 32);
    d.compression = 3;
    d.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0};
    // 512 of 1023 scales to 128.
    d.pixels = packRows({le32Row({0x3FF00000 | (512u << 10), 0x3FF})});
    return bmpFile(d);
}

// The red mask reaches bit 31 and the lowest byte belongs to no channel, so 0x11223300 must give
// 0x11, 0x22, 0x33.
ByteVector bitfieldsRedInTopByte()
{
    Dib d = dib(1, 1, 32);
    d.headerSize = 56;
    d.compression = 3;
    d.masks = {0xFF000000, 0x00FF0000, 0x0000FF00, 0};
    d.pixels = packRows({le32Row({0x11223300})});
    return bmpFile(d);
}

// The core header has no colour count. The pixels start at 35 and the table at 26, which leaves 9
// bytes or three entries of 3, so index 7 lies beyond the table and is black.
ByteVector coreHeader8Bit()
{
    Dib d = dib(2, 2, 8);
    d.headerSize = 12;
    d.palette = {0xFF0000, 0x00FF00, 0x0000FF};  // three RGBTRIPLEs; the offset says so
    d.pixels = packRows({{0, 1}, {2, 7}});
    return bmpFile(d);
}

ByteVector coreHeader24Bit()
{
    Dib d = dib(1, 2, 24);
    d.headerSize = 12;
    d.pixels = packRows({{255, 0, 0}, {0, 0, 255}});
    return bmpFile(d);
}

// The palette must be looked for 64 bytes after the header's start; reading it at 40 would take
// header bytes for colours.
ByteVector os2Header64()
{
    Dib d = dib(3, 1, 4);
    d.headerSize = 64;
    d.colorsUsed = 2;
    d.palette = {0x00FF00, 0xFFFFFF};
    d.pixels = packRows({indexRow(4, {1, 0, 1})});
    return bmpFile(d);
}

// The header stops after the bit count. Compression and colour count are absent and have to be
// taken as zero, not read from the pixels that follow.
ByteVector os2Header16()
{
    Dib d = dib(2, 1, 24);
    d.headerSize = 16;
    d.pixels = packRows({{0, 255, 0, 255, 255, 255}});
    return bmpFile(d);
}

// An offset of 0 would point at the file's own signature. The decoder then takes the pixels from
// where the headers end.
ByteVector pixelOffsetIntoHeader()
{
    Dib d = dib(1, 1, 24);
    d.pixels = packRows({{255, 0, 0}});
    return bmpFile(d, 0);
}

ByteVector lastRowWithoutPadding()
{
    Dib d = dib(1, 2, 24);
    d.pixels = packRows({{0, 255, 0}, {255, 0, 0}});
    // Drops the single padding byte of the last stored row. All pixel bytes are still there, so
    // the picture counts as whole and stays Rgb24.
    d.pixels.pop_back();
    return bmpFile(d);
}

// Stored bottom row first: row 0 paints red, then absolute green, blue,
// green; an end of line; a delta that skips row 1 and the first pixel of
// row 2; a run of blue; end of bitmap.
ByteVector rle8Escapes()
{
    Dib d = dib(4, 3, 8);
    d.compression = 1;
    d.palette = {0xFF0000, 0x00FF00, 0x0000FF};
    // The delta 0, 2, 1, 1 is read at the start of row 1 and moves one right and one up, to column
    // 1 of row 2. The absolute run of three ends with a padding byte to keep the stream even.
    d.pixels = {1, 0, 0, 3, 1, 2, 1, 0, 0, 0, 0, 2, 1, 1, 3, 2, 0, 1};
    return bmpFile(d);
}

// Every pixel is painted, so no transparency is needed and the result is Rgb24, unlike
// rle8Escapes.
ByteVector rle8FullyPainted()
{
    Dib d = dib(2, 2, 8);
    d.compression = 1;
    d.palette = {0xFF0000, 0x00FF00};
    d.pixels = {2, 1, 0, 0, 2, 0, 0, 1};
    return bmpFile(d);
}

// Encoded runs alternate their two nibbles; an absolute run of five nibbles
// takes three bytes plus one of padding.
ByteVector rle4Nibbles()
{
    Dib d = dib(5, 2, 4);
    d.compression = 2;
    d.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // The run 5, 0x12 paints 1, 2, 1, 2, 1 on the bottom row. The absolute run reads nibbles 3, 1,
    // 2, 0, 3 and drops the last half of its third byte.
    d.pixels = {5, 0x12, 0, 0, 0, 5, 0x31, 0x20, 0x30, 0, 0, 1};
    return bmpFile(d);
}

ByteVector rle4Delta()
{
    Dib d = dib(4, 1, 4);
    d.compression = 2;
    d.palette = {0xFF0000, 0x00FF00};
    // Red at column 0, a delta of two columns, then green at column 3. Columns 1 and 2 are skipped
    // and stay transparent.
    d.pixels = {1, 0x00, 0, 2, 2, 0, 1, 0x11, 0, 1};
    return bmpFile(d);
}

// In an OS/2 header compression 4 means 24-bit runs, while in a Windows header it means JPEG, so
// the header size has to decide. Absolute pixels are three bytes each; the nine bytes here take
// one more as padding.
ByteVector rle24Os2()
{
    Dib d = dib(3, 2, 24);
    d.headerSize = 64;
    d.compression = 4;
    d.pixels = {0, 3, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 3, 255, 255, 255, 0, 1};
    return bmpFile(d);
}

ByteVector iccProfileV5()
{
    Dib d = dib(1, 1, 24);
    d.headerSize = 124;
    d.csType = kEmbedded;
    d.pixels = packRows({{0, 0, 255}});
    d.profile = {'p', 'r', 'o', 'f'};
    return bmpFile(d);
}

// The expected pixels start with the top row, whereas most of the makers above store the bottom
// row first, so the two lists of rows appear in opposite order.
const Variant kVariants[] = {
    {"Pal1GreyIsGray8", pal1Grey, PixelFormat::Gray8, 3, 2, {K, K, W, W, K, W}},
    {"Pal1Colour", pal1Colour, PixelFormat::Rgb24, 9, 1, {R, B, B, R, R, R, R, R, B}},
    {"Pal2", pal2, PixelFormat::Rgb24, 5, 1, {R, G, B, W, B}},
    {"Pal4IndexBeyondPaletteIsBlack", pal4Undersize, PixelFormat::Rgb24, 4, 1, {R, G, K, K}},
    {"Pal8TopDown", pal8TopDown, PixelFormat::Rgb24, 2, 3, {R, G, B, R, G, B}},
    {"Pal8OversizePalette", pal8Oversize, PixelFormat::Rgb24, 3, 1, {B, W, 0x102030FF}},
    {"Rgb16Default555", rgb16Default, PixelFormat::Rgb24, 3, 1, {R, G, 0x085284FF}},
    {"Rgb16BitfieldsWithoutMasks", rgb16BitfieldsZeroMasks, PixelFormat::Rgb24, 1, 1, {B}},
    {"Bitfields565", bitfields565, PixelFormat::Rgb24, 2, 1, {R, 0x088610FF}},
    {"V3Argb4444", v3Argb4444, PixelFormat::Rgba32, 2, 1, {0x0000FFFF, 0xFF880077}},
    {"V3Argb1555", v3Argb1555, PixelFormat::Rgba32, 2, 1, {0x0000FFFF, 0xFF000000}},
    {"AlphaBitfieldsInfoHeader", alphaBitfieldsInfoHeader, PixelFormat::Rgba32, 2, 1, {0xFF000080, G}},
    {"Rgb24OddWidth", rgb24OddWidth, PixelFormat::Rgb24, 3, 2, {W, K, 0x030201FF, R, G, B}},
    {"Rgb32InfoHeaderIgnoresFourthByte", rgb32InfoIgnoresFourthByte, PixelFormat::Rgb24, 2, 1, {R, B}},
    {"V4BitfieldsAlpha", v4BitfieldsAlpha, PixelFormat::Rgba32, 2, 1, {0xFF000080, G}},
    {"V5AllZeroAlphaIsOpaque", v5ZeroAlphaIsOpaque, PixelFormat::Rgb24, 2, 1, {R, G}},
    {"V5RgbWithAlphaMask", v5RgbWithAlphaMask, PixelFormat::Rgba32, 2, 1, {0x0000FF40, W}},
    {"Bitfields10Bit", bitfields10Bit, PixelFormat::Rgb24, 2, 1, {0xFF8000FF, B}},
    {"BitfieldsRedInTopByte", bitfieldsRedInTopByte, PixelFormat::Rgb24, 1, 1, {0x112233FF}},
    {"CoreHeader8Bit", coreHeader8Bit, PixelFormat::Rgb24, 2, 2, {B, K, R, G}},
    {"CoreHeader24Bit", coreHeader24Bit, PixelFormat::Rgb24, 1, 2, {R, B}},
    {"Os2Header64", os2Header64, PixelFormat::Rgb24, 3, 1, {W, G, W}},
    {"Os2Header16", os2Header16, PixelFormat::Rgb24, 2, 1, {G, W}},
    {"PixelOffsetIntoHeaderIsIgnored", pixelOffsetIntoHeader, PixelFormat::Rgb24, 1, 1, {B}},
    {"LastRowWithoutPadding", lastRowWithoutPadding, PixelFormat::Rgb24, 1, 2, {B, G}},
    {"Rle8Escapes", rle8Escapes, PixelFormat::Rgba32, 4, 3, {T, B, B, B, T, T, T, T, R, G, B, G}},
    {"Rle8FullyPaintedIsOpaque", rle8FullyPainted, PixelFormat::Rgb24, 2, 2, {R, R, G, G}},
    {"Rle4Nibbles", rle4Nibbles, PixelFormat::Rgb24, 5, 2, {W, G, B, R, W, G, B, G, B, G}},
    {"Rle4Delta", rle4Delta, PixelFormat::Rgba32, 4, 1, {R, T, T, G}},
    {"Rle24Os2", rle24Os2, PixelFormat::Rgb24, 3, 2, {W, W, W, R, G, B}},
    {"IccProfileV5", iccProfileV5, PixelFormat::Rgb24, 1, 1, {R}},
};

INSTANTIATE_TEST_SUITE_P(Decode, BmpVariant, ::testing::ValuesIn(kVariants),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(BmpDecode, EmbeddedProfileIsCarried)
{
    const Picture p = decoded(iccProfileV5());
    EXPECT_EQ(p.iccProfile, (ByteVector{'p', 'r', 'o', 'f'}));
}

TEST(BmpDecode, ProfileReferencePastTheEndIsDropped)
{
    ByteVector bytes = iccProfileV5();
    // The header still claims a profile of 4 bytes ending at 146 while the file now ends at 144.
    // The profile is optional, so losing it must not cost the picture.
    bytes.resize(bytes.size() - 2);  // cuts the profile, not the pixels
    const Picture p = decoded(bytes);
    EXPECT_TRUE(hasPixels(p, PixelFormat::Rgb24, 1, 1, {R}));
    EXPECT_TRUE(p.iccProfile.empty());
}

// BI_JPEG and BI_PNG wrap a whole file of that format; the result is what
// that format's decoder makes of it.
class BmpEmbedded : public ::testing::TestWithParam<const char*> {};

TEST_P(BmpEmbedded, PayloadGoesToItsOwnCodec)
{
    const char* mime = GetParam();
    const imaging::CodecInfo* codec = nullptr;
    // The codec is looked up by its type in the table, so the test uses the same encoder and
    // decoder for the bare payload and the wrapped one.
    for (const imaging::CodecInfo& c : imaging::codecTable())
        if (std::strcmp(c.mimeType, mime) == 0)
            codec = &c;
    ASSERT_NE(codec, nullptr);
    MemorySink payload;
    const Picture source = makePicture(24, 16, PixelFormat::Rgb24, Pattern::Gradient);
    ASSERT_NE(codec->encode, nullptr);
    ASSERT_EQ(codec->encode(source, payload), Status::Ok);
    Picture direct;
    ASSERT_EQ(codec->decode(payload.bytes(), {}, direct), Status::Ok);
    // The bit count is 0 because the payload describes its own pixels.
    Dib d = dib(24, 16, 0);
    d.compression = std::strcmp(mime, "image/jpeg") == 0 ? 4 : 5;
    d.pixels = payload.bytes();
    const Picture p = decoded(bmpFile(d));
    // Compared with the payload decoded directly and not with the source, since JPEG does not give
    // back the exact pixels.
    EXPECT_TRUE(samePixels(direct, p));
}

// Character 6 is the first one after "image/", j for JPEG and p for PNG.
INSTANTIATE_TEST_SUITE_P(Decode, BmpEmbedded, ::testing::Values("image/jpeg", "image/png"),
                         [](const auto& instance) { return std::string(instance.param[6] == 'j' ? "Jpeg" : "Png"); });

TEST(BmpDecode, ContentDecidesTheCodec)
{
    const ByteVector bytes = rgb24OddWidth();
    const imaging::CodecInfo* codec = imaging::findDecoder(bytes);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->mimeType, "image/bmp");
    // Seventeen bytes cut the header size field, which takes bytes 14 to 17. The signature alone
    // is not enough, and neither is it with a size of 0, as tried below.
    EXPECT_FALSE(bmp::sniff(Bytes(bytes).first(17)));
    ByteVector badHeaderSize = bytes;
    badHeaderSize[14] = 0;
    EXPECT_FALSE(bmp::sniff(badHeaderSize));
}

// ---------------------------------------------------------------------------
// Reduced decoding

struct Reduction {
    // The target is a lower limit for the result, not its exact size; the test works out the step
    // from it.
    const char* name;
    std::function<ByteVector()> make;
    int targetWidth;
    int targetHeight;
};

void PrintTo(const Reduction& c, std::ostream* os) { *os << c.name; }

class BmpReduced : public ::testing::TestWithParam<Reduction> {};

ByteVector encoded(const Picture& p)
{
    MemorySink sink;
    EXPECT_EQ(bmp::encode(p, sink), Status::Ok);
    return sink.bytes();
}

// The reduced picture is at least the target (or the whole picture when
// that is smaller) and every pixel is the full decode's pixel at (k*x, k*y)
// for one integer step k.
TEST_P(BmpReduced, SamplesTheFullDecode)
{
    const Reduction& c = GetParam();
    const ByteVector bytes = c.make();
    const Picture full = decoded(bytes);
    const Picture small = decoded(bytes, Status::Ok, DecodeRequest{c.targetWidth, c.targetHeight});
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(small.empty());
    EXPECT_GE(small.width(), std::min(c.targetWidth, full.width()));
    EXPECT_GE(small.height(), std::min(c.targetHeight, full.height()));
    EXPECT_EQ(small.pixels.format(), full.pixels.format());
    // k is the largest step that keeps the target in both directions.
    const int k = std::max(1, std::min(full.width() / c.targetWidth, full.height() / c.targetHeight));
    // Rounded up, because the sample at 0 counts even when the last step is not full. Reducing 203
    // by 117 to at least 20 by 10 gives k = min(10, 11) = 10 and a picture of 21 by 12.
    EXPECT_EQ(small.width(), (full.width() + k - 1) / k);
    EXPECT_EQ(small.height(), (full.height() + k - 1) / k);
    const int bpp = full.pixels.bytesPerPixel();
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            ASSERT_EQ(0, std::memcmp(small.pixels.row(y) + x * bpp, full.pixels.row(y * k) + x * k * bpp,
                                     std::size_t(bpp)))
                << x << "," << y;
}

// The multiplier is odd, so all 256 palette entries differ and a sample from the wrong column or
// row is unlikely to go unnoticed. The step for a 7 by 7 target is 5, and rows are read from the
// top.
ByteVector reducible8BitTopDown()
{
    Dib d = dib(50, -40, 8);
    for (int i = 0; i < 256; ++i)
        d.palette.push_back(std::uint32_t(i * 0x010203) & 0xFFFFFF);
    std::vector<ByteVector> rows;
    for (int y = 0; y < 40; ++y) {
        ByteVector row;
        for (int x = 0; x < 50; ++x)
            row.push_back(std::uint8_t(x * 7 + y * 13));
        rows.push_back(row);
    }
    d.pixels = packRows(rows);
    return bmpFile(d);
}

// The step is min(61 / 5, 33 / 5) = 6, so the samples sit at bits 0, 6, 12 and 18 and fall on
// different places within their bytes.
ByteVector reducible1Bit()
{
    Dib d = dib(61, 33, 1);
    d.palette = {0xFF8000, 0x0080FF};
    std::vector<ByteVector> rows;
    for (int y = 0; y < 33; ++y) {
        std::vector<int> idx;
        for (int x = 0; x < 61; ++x)
            idx.push_back((x * 3 + y) % 5 < 2);
        rows.push_back(indexRow(1, idx));
    }
    d.pixels = packRows(rows);
    return bmpFile(d);
}

// Rows of 74 bytes are padded to 76, and the values wrap at 16 bits. With a target of 6 by 4 the
// step is 6 and the result 7 by 5.
ByteVector reducible16Bit()
{
    Dib d = dib(37, 29, 16);
    d.compression = 3;
    d.masks = {0xF800, 0x07E0, 0x001F, 0};
    std::vector<ByteVector> rows;
    for (int y = 0; y < 29; ++y) {
        std::vector<std::uint16_t> values;
        for (int x = 0; x < 37; ++x)
            values.push_back(std::uint16_t(x * 1777 + y * 313));
        rows.push_back(le16Row(values));
    }
    d.pixels = packRows(rows);
    return bmpFile(d);
}

const Reduction kReductions[] = {
    {"Rgb24", [] { return encoded(makePicture(203, 117, PixelFormat::Rgb24, Pattern::Noise)); }, 20, 10},
    {"Rgba32", [] { return encoded(makePicture(90, 64, PixelFormat::Rgba32, Pattern::Noise)); }, 30, 30},
    {"Pal8TopDown", reducible8BitTopDown, 7, 7},
    {"Pal1", reducible1Bit, 5, 5},
    {"Bitfields16", reducible16Bit, 6, 4},
    {"WideTargetLimitsTheStep", [] { return encoded(makePicture(100, 100, PixelFormat::Rgb24, Pattern::Noise)); },
     60, 5},
    {"TargetLargerThanPicture", [] { return encoded(makePicture(12, 9, PixelFormat::Rgb24, Pattern::Noise)); },
     110, 110},
};

INSTANTIATE_TEST_SUITE_P(Decode, BmpReduced, ::testing::ValuesIn(kReductions),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(BmpReducedDecode, ReadsFarFewerPixelsThanTheFullPicture)
{
    const ByteVector bytes = encoded(makePicture(1000, 600, PixelFormat::Rgb24, Pattern::Gradient));
    const Picture small = decoded(bytes, Status::Ok, DecodeRequest{110, 110});
    // The width alone would allow a step of 1000 / 110 = 9, but the height allows only 600 / 110 =
    // 5.
    EXPECT_EQ(small.width(), 200);  // step 5: the largest that keeps 110 rows
    EXPECT_EQ(small.height(), 120);
}

TEST(BmpReducedDecode, RleIsDecodedWhole)
{
    const ByteVector bytes = rle8Escapes();
    // The target of 1 by 1 would allow a step of 3. Runs have no fixed length, so a row cannot be
    // found without following the stream, and the picture comes back in full size.
    const Picture p = decoded(bytes, Status::Ok, DecodeRequest{1, 1});
    EXPECT_EQ(p.width(), 4);
    EXPECT_EQ(p.height(), 3);
}

// ---------------------------------------------------------------------------
// Damaged and lying files

struct BadInput {
    const char* name;
    std::function<ByteVector()> make;
    Status expected;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BmpBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(BmpBadInput, FailsWithTheSpecificStatus)
{
    const BadInput& c = GetParam();
    const ByteVector bytes = c.make();
    Picture p;
    EXPECT_EQ(bmp::decode(bytes, {}, p), c.expected);
    // A failure must leave no half-made picture behind, and asking for a reduced one must not turn
    // the same fault into another status.
    EXPECT_TRUE(p.empty());
    Picture reduced;
    EXPECT_EQ(bmp::decode(bytes, DecodeRequest{10, 10}, reduced), c.expected);
}

// Overwrites four bytes with a little-endian value in a copy of the file. The position is not
// checked, so at + 3 has to lie inside it.
ByteVector withField(ByteVector bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(value >> (8 * i));
    return bytes;
}

ByteVector lying(std::int32_t width, std::int32_t height, std::uint16_t bitCount, std::uint32_t compression)
{
    Dib d = dib(width, height, bitCount);
    d.compression = compression;
    if (bitCount <= 8)
        d.palette = {0, 0xFFFFFF};
    // The data is 64 bytes whatever the header claims. Read as 8-bit runs it is 32 times the pair
    // 0x11, 0x11, which paints 32 * 17 = 544 pixels, next to nothing of 16000 by 16000.
    d.pixels.assign(64, 0x11);
    return bmpFile(d);
}

// Puts a whole BMP where a JPEG or PNG payload belongs. The payload's codec must refuse it; it
// must not be decoded as a BMP inside a BMP.
ByteVector nested(std::uint32_t compression)
{
    Dib d = dib(1, 1, 0);
    d.compression = compression;
    d.pixels = rgb24OddWidth();
    return bmpFile(d);
}

const BadInput kBadInputs[] = {
    {"Empty", [] { return ByteVector{}; }, Status::TruncatedData},
    {"OnlySignature", [] { return ByteVector{'B', 'M'}; }, Status::TruncatedData},
    {"NotABmp", [] { return ByteVector{'G', 'I', 'F', '8', '9', 'a'}; }, Status::UnknownImageFormat},
    {"TruncatedInfoHeader", [] {
         ByteVector b = pal1Grey();
         // Keeps 16 bytes of a header that says it has 40. This is a cut file, not one with the
         // valid 16-byte header.
         b.resize(30);
         return b;
     },
     Status::TruncatedData},
    {"HeaderSize13", [] { return withField(rgb24OddWidth(), 14, 13); }, Status::CorruptData},
    {"HeaderSizeHuge", [] { return withField(rgb24OddWidth(), 14, 0xFFFFFFF0); }, Status::TruncatedData},
    {"PixelOffsetPastEnd", [] { return withField(rgb24OddWidth(), 10, 0x7FFFFFFF); }, Status::CorruptData},
    {"Lying60000Square", [] { return lying(60000, 60000, 24, 0); }, Status::TruncatedData},
    {"LyingIntMaxWidth", [] { return lying(INT_MAX, 2, 32, 0); }, Status::TruncatedData},
    // A stream that cannot paint a tenth of the header's claim is cut short.
    {"Lying60000SquareRle", [] { return lying(60000, 60000, 8, 1); }, Status::TruncatedData},
    {"RleBombWithinPixelCap", [] { return lying(16000, 16000, 8, 1); }, Status::TruncatedData},
    {"NegativeWidth", [] { return lying(-5, 2, 24, 0); }, Status::CorruptData},
    {"ZeroWidth", [] { return lying(0, 2, 24, 0); }, Status::CorruptData},
    {"ZeroHeight", [] { return lying(2, 0, 24, 0); }, Status::CorruptData},
    {"HeightIntMin", [] { return lying(2, INT_MIN, 24, 0); }, Status::CorruptData},
    {"BitCountSeven", [] { return lying(2, 2, 7, 0); }, Status::CorruptData},
    {"BitCountZeroUncompressed", [] { return lying(2, 2, 0, 0); }, Status::CorruptData},
    {"Rle8WithFourBits", [] { return lying(2, 2, 4, 1); }, Status::CorruptData},
    {"CmykCompression", [] { return lying(2, 2, 24, 11); }, Status::UnsupportedFeature},
    {"Os2Huffman", [] {
         Dib d = dib(8, 1, 1);
         d.headerSize = 64;
         // Compression 3 means bit fields in a Windows header but something else in the 64-byte
         // OS/2 one. Reading masks here would be wrong, so it is reported as unsupported.
         d.compression = 3;
         d.palette = {0, 0xFFFFFF};
         d.pixels.assign(8, 0);
         return bmpFile(d);
     },
     Status::UnsupportedFeature},
    {"NonContiguousMask", [] {
         Dib d = dib(1, 1, 16);
         d.compression = 3;
         // The red mask has two separate groups of bits, so no single shift and width can describe
         // it.
         d.masks = {0xF00F, 0x07E0, 0, 0};
         d.pixels = packRows({le16Row({1})});
         return bmpFile(d);
     },
     Status::CorruptData},
    {"RowsForLessThanATenth", [] {
         Dib d = dib(3, 20, 24);
         // One row of twenty is 5 percent of the picture, below the tenth that the decoder asks
         // for before it shows a cut file.
         d.pixels = packRows({{0, 0, 255, 0, 255, 0, 255, 0, 0}});  // one row of twenty
         return bmpFile(d);
     },
     Status::TruncatedData},
    {"RleWithoutData", [] {
         Dib d = dib(2, 2, 8);
         d.compression = 1;
         // No stream follows the one palette entry, so not even an end marker can be read.
         d.palette = {0};
         return bmpFile(d);
     },
     Status::TruncatedData},
    {"JpegPayloadIsGarbage", [] { return nested(4); }, Status::CorruptData},
    {"PngPayloadIsABmp", [] { return nested(5); }, Status::CorruptData},
};

INSTANTIATE_TEST_SUITE_P(Decode, BmpBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A file cut short shows the rows it holds, in file order: the bottom rows
// of a bottom-up picture, the top rows of a top-down one.
struct CutRows {
    // Describes a file that loses whole rows at its end: how many stay, what is asked for, and the
    // pixels expected, with T where a row is missing.
    const char* name;
    int height;  // negative: top-down
    std::size_t rowsKept;
    DecodeRequest request;
    int width, outHeight;
    std::vector<std::uint32_t> rgba;
};

void PrintTo(const CutRows& c, std::ostream* os) { *os << c.name; }

class BmpCutShort : public ::testing::TestWithParam<CutRows> {};

// Rows of one colour each, in stored order: red, green, blue, white.
TEST_P(BmpCutShort, ShowsTheRowsItHoldsAndNothingElse)
{
    const CutRows& c = GetParam();
    Dib d = dib(2, c.height, 24);
    const std::vector<ByteVector> rows = {{0, 0, 255, 0, 0, 255}, {0, 255, 0, 0, 255, 0}, {255, 0, 0, 255, 0, 0},
                                          {255, 255, 255, 255, 255, 255}};
    d.pixels = packRows(rows);
    ByteVector file = bmpFile(d);
    // Each row takes 6 bytes and 2 of padding. The 3 extra bytes leave one pixel of the next row
    // in the file, which must not be shown. With 2 rows kept, 86 bytes become 86 - 16 + 3 = 73.
    file.resize(file.size() - (rows.size() - c.rowsKept) * 8 + (c.rowsKept < rows.size() ? 3 : 0));
    const Picture p = decoded(file, Status::Ok, c.request);
    // The format is Rgba32 although the file has no alpha, because the missing rows have to be
    // transparent.
    EXPECT_TRUE(hasPixels(p, PixelFormat::Rgba32, c.width, c.outHeight, c.rgba));
    EXPECT_EQ(p.completeness.shortfall, imaging::Shortfall::CutShort);
    // Counts whole stored rows, even when a reduced decode samples fewer: keeping 3 of 4 gives
    // 0.75 in both cases.
    EXPECT_DOUBLE_EQ(p.completeness.arrived, double(c.rowsKept) / double(rows.size()));
}

// In the reduced case the step is 2, so rows 0 and 2 from the top are sampled. Row 0 is the fourth
// stored row, which is missing, and row 2 is the second, which is green.
const CutRows kCutRows[] = {
    {"BottomUpKeepsItsBottomRows", 4, 2, {}, 2, 4, {T, T, T, T, G, G, R, R}},
    {"TopDownKeepsItsTopRows", -4, 3, {}, 2, 4, {R, R, G, G, B, B, T, T}},
    {"ReducedKeepsTheRowsItSamples", 4, 3, {1, 2}, 1, 2, {T, G}},
};

INSTANTIATE_TEST_SUITE_P(Decode, BmpCutShort, ::testing::ValuesIn(kCutRows),
                         [](const auto& instance) { return std::string(instance.param.name); });

// An RLE stream is followed to its end before the picture is made: one
// that paints too little of a large picture is refused, a small one is
// drawn however sparse.
TEST(BmpRleReach, AStreamEndingAtOnceIsRefusedOnlyForALargePicture)
{
    for (const auto& [side, expected] : {std::pair{1024, Status::Ok}, std::pair{4096, Status::TruncatedData}}) {
        Dib d = dib(side, side, 8);
        d.compression = 1;
        d.palette = {0xFF0000};
        d.pixels = {0, 1};  // end of bitmap
        // For a side of 4096 this makes 131,072 bytes. As 65,536 runs of up to 255 pixels they
        // could nearly fill the picture, so the file's size gives no reason to refuse it; only
        // following the stream shows that it paints nothing.
        d.pixels.resize(std::size_t(side) * std::size_t(side) / 128, 0);  // padding after it counts for nothing
        Picture p;
        EXPECT_EQ(bmp::decode(bmpFile(d), {}, p), expected) << side;
        if (expected == Status::Ok) {
            EXPECT_TRUE(p.completeness.complete()) << "an end of bitmap ends the picture properly";
        }
    }
}

// RLE streams that overrun the picture are clipped; a stream that stops early
// keeps what it painted and leaves the rest transparent.
struct RleClip {
    const char* name;
    int width;
    int height;
    ByteVector stream;
    PixelFormat format;
    std::vector<std::uint32_t> rgba;
    // Tells an incomplete stream from one that merely paints little. It is compared with the
    // reported shortfall, so a clipped but finished stream must count as complete.
    bool runsOut = false;  // the stream stops before its end
};

void PrintTo(const RleClip& c, std::ostream* os) { *os << c.name; }

class BmpRleClip : public ::testing::TestWithParam<RleClip> {};

// Clipping is not an error: each of these streams has to decode with Ok, and only the pixels and
// the shortfall tell them apart.
TEST_P(BmpRleClip, StaysInsideThePicture)
{
    const RleClip& c = GetParam();
    Dib d = dib(c.width, c.height, 8);
    d.compression = 1;
    d.palette = {0xFF0000, 0x00FF00};
    d.pixels = c.stream;
    const Picture p = decoded(bmpFile(d));
    EXPECT_TRUE(hasPixels(p, c.format, c.width, c.height, c.rgba));
    EXPECT_EQ(p.completeness.shortfall, c.runsOut ? imaging::Shortfall::CutShort : imaging::Shortfall::None);
}

// An overlong run does not wrap onto the next row: in the second case 5 red and 3 green pixels all
// belong to the bottom row, and the green ones are lost. DeltaPastBottom and LinesPastBottom have
// no end marker but still count as finished, because the position has already passed the last row.
// NoEndOfBitmap stops with a row still to paint and is cut short.
const RleClip kRleClips[] = {
    {"RunPastRowEnd", 2, 1, {5, 0, 0, 1}, PixelFormat::Rgb24, {R, R}},
    {"RunPastRowEndThenNextRow", 2, 2, {5, 0, 3, 1, 0, 0, 2, 1, 0, 1}, PixelFormat::Rgb24, {G, G, R, R}},
    {"AbsolutePastRowEnd", 2, 2, {0, 3, 0, 1, 0, 0, 0, 1}, PixelFormat::Rgba32, {T, T, R, G}},
    {"DeltaPastBottom", 2, 2, {1, 0, 0, 2, 5, 9, 2, 1}, PixelFormat::Rgba32, {T, T, R, T}},
    {"DeltaPastRight", 2, 1, {0, 2, 200, 0, 2, 1, 0, 1}, PixelFormat::Rgba32, {T, T}},
    {"LinesPastBottom", 1, 1, {1, 1, 0, 0, 0, 0, 0, 0, 1, 0}, PixelFormat::Rgb24, {G}},
    {"StreamCutMidOp", 3, 2, {3, 0, 0}, PixelFormat::Rgba32, {T, T, T, R, R, R}, true},
    {"AbsoluteCutShort", 4, 1, {0, 4, 1, 1}, PixelFormat::Rgba32, {G, G, T, T}, true},
    {"NoEndOfBitmap", 1, 2, {1, 0}, PixelFormat::Rgba32, {T, R}, true},
};

INSTANTIATE_TEST_SUITE_P(Decode, BmpRleClip, ::testing::ValuesIn(kRleClips),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------
// Public test files

const testing_support::CorpusExpectation kCorpus[] = {
    {"bmp_images_Core_1_Bit.bmp", 435, 353, PixelFormat::Gray8, 0},
    {"bmp_images_Core_8_Bit.bmp", 435, 353, PixelFormat::Rgb24, 0},
    {"bmp_images_Info_4_Bit_Top_Down.bmp", 6, 6, PixelFormat::Rgb24, 0},
    {"bmp_images_Info_A8_R8_G8_B8_Top_Down.bmp", 6, 6, PixelFormat::Rgb24, 0},
    {"bmp_images_V3_A4_R4_G4_B4_Top_Down.bmp", 6, 6, PixelFormat::Rgb24, 0},
    {"bmp_images_V3_R5_G6_B5_Top_Down.bmp", 6, 6, PixelFormat::Rgb24, 0},
    {"bmp_images_V3_X8_R8_G8_B8_Top_Down.bmp", 6, 6, PixelFormat::Rgb24, 0},
    {"bmp_images_V5_24_Bit.bmp", 435, 353, PixelFormat::Rgb24, 0},
    {"bmp_images_V5_A8_R8_G8_B8_Rgb.bmp", 32, 32, PixelFormat::Rgba32, 0},
    {"bmp_images_lenient_badplanes.bmp", 127, 64, PixelFormat::Gray8, 0},
    {"bmp_images_lenient_pal8oversizepal.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_lenient_rle_overflow.bmp", 2, 2, PixelFormat::Rgba32, 0},
    {"bmp_images_pal2.bmp", 127, 64, PixelFormat::Gray8, 0},
    {"bmp_images_pal4rle.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_pal4rletrns.bmp", 127, 64, PixelFormat::Rgba32, 0},
    {"bmp_images_pal8os2sp.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_pal8v4.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_rgb16-231.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_rgb24prof.bmp", 127, 64, PixelFormat::Rgb24, 3048},
    {"bmp_images_rgb24rle24.bmp", 127, 64, PixelFormat::Rgb24, 0},
    {"bmp_images_rgba16-1924.bmp", 127, 64, PixelFormat::Rgba32, 0},
    {"bmp_images_rgba32.bmp", 127, 64, PixelFormat::Rgba32, 0},
};

TEST(BmpCorpus, NamedVariantsDecodeToTheirSize)
{
    // The public files may not be present on every machine, so their absence skips the test
    // instead of failing it.
    if (testing_support::corpusFolder("raster").empty())
        GTEST_SKIP() << "corpus absent";
    testing_support::expectCorpusDecodes(kCorpus);
}

}  // namespace
