// The ICO codec: which entry is chosen, AND-mask and alpha transparency, PNG
// entries, and damaged directories. Icons are written byte by byte here.

#include "imaging/Flat.h"
#include "imaging/CodecTable.h"
#include "imaging/core/Sinks.h"
#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Ico.h"
#include "imaging/codecs/Png.h"
#include "tests/support/Fixtures.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace testing_support::codec_test_names;
namespace ico = imaging::codecs::ico;

// One icon image as an ICO stores it: BITMAPINFOHEADER with the height
// doubled, colour table, colour rows, then the 1-bit AND mask rows. Rows
// are given top first and written bottom-up.
struct IconImage {
    // The defaults describe a 1x1 32-bit image without palette or mask. The caller has to supply
    // rows, and a mask when used, with at least `height` elements each, because iconDib indexes
    // both by y without a check.
    int width = 1;
    int height = 1;
    int bitCount = 32;
    std::vector<std::uint32_t> palette;  // 0xRRGGBB
    std::vector<ByteVector> rows;        // stored bytes per row, unpadded
    std::vector<std::vector<int>> mask;  // 1: transparent; empty: all clear
};

// Rounds the length of the whole buffer, not of one row. That pads a row correctly only while
// everything before it is already a multiple of 4, which holds for the 40-byte header and the
// 4-byte palette entries. A 9-pixel 1-bit row of 2 bytes grows to 4.
void padTo32(ByteVector& b) { b.resize((b.size() + 3) & ~std::size_t{3}, 0); }

// Packs one mask row with the leftmost pixel in the top bit, so {0, 1, 0, 0} becomes 0x40. Pixels
// beyond the end of `bits` stay 0, that is opaque, and an empty list therefore gives a fully
// opaque row of the right length.
ByteVector maskRow(const std::vector<int>& bits, int width)
{
    ByteVector row((std::size_t(width) + 7) / 8, 0);
    for (int x = 0; x < width && x < int(bits.size()); ++x)
        if (bits[std::size_t(x)])
            row[std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x % 8));
    return row;
}

ByteVector iconDib(const IconImage& icon)
{
    ByteWriter w;
    // 40 is the header's own size, which marks it as a BITMAPINFOHEADER. The height field counts
    // colour and mask rows together, so a 16-pixel icon stores 32.
    w.u32(40).u32(std::uint32_t(icon.width)).u32(std::uint32_t(icon.height * 2));
    w.u16(1).u16(std::uint16_t(icon.bitCount));
    // The last field but one is the number of colours used. Storing the palette's real size lets
    // an 8-bit icon carry a single colour instead of 256; without it a reader would take pixel
    // bytes for palette entries.
    w.u32(0).u32(0).u32(0).u32(0).u32(std::uint32_t(icon.palette.size())).u32(0);
    // Palette entries are stored blue, green, red and a zero byte, so 0xFF0000 is written as 00 00
    // FF 00.
    for (std::uint32_t c : icon.palette)
        w.u8(c & 0xFF).u8((c >> 8) & 0xFF).u8((c >> 16) & 0xFF).u8(0);
    ByteVector out = w.take();
    for (int y = icon.height - 1; y >= 0; --y) {
        out.insert(out.end(), icon.rows[std::size_t(y)].begin(), icon.rows[std::size_t(y)].end());
        padTo32(out);
    }
    // The mask rows are written even when no mask was given, all zero in that case, so the image
    // has the full length its doubled height promises.
    for (int y = icon.height - 1; y >= 0; --y) {
        const ByteVector row = maskRow(icon.mask.empty() ? std::vector<int>{} : icon.mask[std::size_t(y)], icon.width);
        out.insert(out.end(), row.begin(), row.end());
        padTo32(out);
    }
    return out;
}

struct Entry {
    int directoryWidth;  // as the directory claims; 256 is stored as 0
    int directoryHeight;
    int directoryBitCount;
    ByteVector payload;
    std::int64_t directorySize = -1;  // as the directory claims; -1: the payload's own
};

// Builds the 6-byte header, one 16-byte directory entry per image, then the payloads in the same
// order. Type 1 is an icon and 2 a cursor. In a cursor the two 16-bit fields written here as
// planes and bit count hold the hotspot, so the same bytes mean something else there.
ByteVector icoFile(const std::vector<Entry>& entries, unsigned type = 1)
{
    ByteWriter w;
    w.u16(0).u16(type).u16(unsigned(entries.size()));
    // The first payload follows the directory directly: at 22 with one entry, at 38 with two.
    std::uint32_t offset = std::uint32_t(6 + 16 * entries.size());
    for (const Entry& e : entries) {
        w.u8(unsigned(e.directoryWidth) & 0xFF).u8(unsigned(e.directoryHeight) & 0xFF).u8(0).u8(0);
        // Only the size field can be made to lie. The offsets advance by the real payload sizes,
        // so a false size leaves the position of the later images correct.
        const auto size = e.directorySize < 0 ? std::uint32_t(e.payload.size()) : std::uint32_t(e.directorySize);
        w.u16(1).u16(unsigned(e.directoryBitCount)).u32(size).u32(offset);
        offset += std::uint32_t(e.payload.size());
    }
    for (const Entry& e : entries)
        w.raw(e.payload);
    return w.take();
}

// Every pixel one colour; indexed depths use palette entry 0.
IconImage solidIcon(int size, int bitCount, std::uint32_t rgb)
{
    IconImage icon;
    icon.width = icon.height = size;
    icon.bitCount = bitCount;
    const std::uint8_t r = std::uint8_t(rgb >> 16), g = std::uint8_t(rgb >> 8), b = std::uint8_t(rgb);
    ByteVector row;
    if (bitCount <= 8) {
        // One palette entry is enough because the row bytes are all zero, and so every pixel is
        // index 0 at 1, 4 or 8 bits. The row length rounds up to whole bytes: 9 pixels at 1 bit
        // take 2.
        icon.palette = {rgb};
        row.assign((std::size_t(size) * std::size_t(bitCount) + 7) / 8, 0);
    } else {
        for (int x = 0; x < size; ++x) {
            // Stored order is blue, green, red. At 32 bits an alpha of 255 follows, so the picture
            // is opaque through its own alpha channel and not only through the clear mask.
            row.insert(row.end(), {b, g, r});
            if (bitCount == 32)
                row.push_back(255);
        }
    }
    icon.rows.assign(std::size_t(size), row);
    return icon;
}

// Pairs the image with a directory entry that tells the truth about it. Tests that need a false
// claim alter the result with withDirectory or sized.
Entry entry(const IconImage& icon)
{
    return {icon.width, icon.height, icon.bitCount, iconDib(icon)};
}

::testing::AssertionResult isSolid(const Picture& p, int size, std::uint32_t rgb)
{
    if (p.width() != size || p.height() != size)
        return ::testing::AssertionFailure() << "size " << p.width() << "x" << p.height();
    std::vector<std::uint8_t> row(std::size_t(size) * 4);
    for (int y = 0; y < size; ++y) {
        // Each row is converted to Rgba32 first, so the check works for whatever pixel format the
        // decoder chose. Alpha must be 255 as well, which makes a wrongly transparent pixel count
        // as a difference.
        imaging::convertRow(p.pixels.row(y), p.pixels.format(), row.data(), PixelFormat::Rgba32, size);
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* q = row.data() + 4 * x;
            if (q[0] != std::uint8_t(rgb >> 16) || q[1] != std::uint8_t(rgb >> 8) || q[2] != std::uint8_t(rgb) ||
                q[3] != 255)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// A PNG entry's payload, from our own PNG encoder.
ByteVector pngBytes(const Picture& picture) { return testing_support::encodedWith(imaging::codecs::png::encode, picture); }

// ---------------------------------------------------------------------------
// Choosing the entry

struct Choice {
    // Also becomes part of the test's name, so it has to be unique in its table and consist of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<Entry> entries;
    int size;
    std::uint32_t rgb;
};

// GoogleTest calls this when it reports a parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class IcoChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(IcoChoice, PicksTheLargestThenDeepestEntry)
{
    const Choice& c = GetParam();
    Picture p;
    ASSERT_EQ(ico::decode(icoFile(c.entries), {}, p), Status::Ok);
    EXPECT_TRUE(isSolid(p, c.size, c.rgb));
}

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kGrey = 0x808080;

// Changes only what the directory claims. The payload keeps its own header, so the two disagree
// and the test shows which one the decoder believes.
Entry withDirectory(Entry e, int width, int height, int bitCount)
{
    e.directoryWidth = width;
    e.directoryHeight = height;
    e.directoryBitCount = bitCount;
    return e;
}

// Each colour identifies one entry, so the expected colour tells which entry won. In
// EmbeddedSizeBeatsDirectory the red 16-pixel image claims 0, meaning 256, and the green 48-pixel
// image claims 16; green is expected, so ranking must use the images' own headers.
// TieKeepsTheFirst has two entries equal in size and depth, where only their order can decide.
const Choice kChoices[] = {
    {"LargestThenDeepest",
     {entry(solidIcon(16, 32, kRed)), entry(solidIcon(32, 8, kGreen)), entry(solidIcon(32, 32, kBlue))}, 32, kBlue},
    {"OrderDoesNotMatter",
     {entry(solidIcon(32, 32, kBlue)), entry(solidIcon(32, 8, kGreen)), entry(solidIcon(16, 32, kRed))}, 32, kBlue},
    {"SizeBeatsDepth", {entry(solidIcon(16, 32, kRed)), entry(solidIcon(48, 4, kGreen))}, 48, kGreen},
    {"EmbeddedSizeBeatsDirectory",
     {withDirectory(entry(solidIcon(16, 32, kRed)), 0, 0, 32), withDirectory(entry(solidIcon(48, 8, kGreen)), 16, 16, 8)},
     48, kGreen},
    {"EmbeddedDepthBeatsMissingDirectoryDepth",
     {withDirectory(entry(solidIcon(24, 4, kRed)), 24, 24, 0), withDirectory(entry(solidIcon(24, 24, kGrey)), 24, 24, 0)},
     24, kGrey},
    {"TieKeepsTheFirst", {entry(solidIcon(8, 24, kRed)), entry(solidIcon(8, 24, kGreen))}, 8, kRed},
    {"OneBitEntry", {entry(solidIcon(9, 1, kGreen))}, 9, kGreen},
};

INSTANTIATE_TEST_SUITE_P(Decode, IcoChoice, ::testing::ValuesIn(kChoices),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(IcoChoice, DamagedBestEntryFallsBackToTheNextBest)
{
    Entry big = entry(solidIcon(64, 32, kRed));
    // After the 40-byte header 160 bytes remain, less than one 256-byte colour row, so nothing of
    // the larger image can be shown.
    big.payload.resize(200);  // header intact, colour rows cut short
    const ByteVector bytes = icoFile({big, entry(solidIcon(16, 8, kGreen))});
    Picture p;
    ASSERT_EQ(ico::decode(bytes, {}, p), Status::Ok);
    EXPECT_TRUE(isSolid(p, 16, kGreen));
}

// Covers both sides of one rule: a partly readable larger entry loses to a complete smaller one,
// but is still shown, marked as cut short, when there is nothing else.
TEST(IcoChoice, ABestEntryCutShortYieldsToAWholeOneAndShowsWhatArrivedWhenAlone)
{
    Entry big = entry(solidIcon(64, 24, kRed));
    // The full payload is 40 + 64 * 192 + 64 * 8 = 12840 bytes. Half of it leaves 6380 bytes of
    // colour, or 33 whole rows, and as rows are stored bottom-up these belong to the lower part of
    // the picture.
    big.payload.resize(big.payload.size() / 2);  // half the colour rows
    Picture whole;
    ASSERT_EQ(ico::decode(icoFile({big, entry(solidIcon(16, 8, kGreen))}), {}, whole), Status::Ok);
    EXPECT_TRUE(isSolid(whole, 16, kGreen));
    EXPECT_TRUE(whole.completeness.complete());

    Picture alone;
    // The status is Ok although rows are missing; the loss is reported only through
    // `completeness`, so both have to be checked.
    ASSERT_EQ(ico::decode(icoFile({big}), {}, alone), Status::Ok);
    EXPECT_EQ(alone.width(), 64);
    EXPECT_EQ(alone.completeness.shortfall, imaging::Shortfall::CutShort);
}

// ---------------------------------------------------------------------------
// Transparency

// A 4x2 icon whose mask clears (1,0) and (3,1); colour per depth.
IconImage maskedIcon(int bitCount)
{
    // solidIcon makes a 4x4 square, and the next two lines cut it to two rows. Height and row
    // count must change together, since iconDib reads `height` rows.
    IconImage icon = solidIcon(4, bitCount, kBlue);
    icon.height = 2;
    icon.rows.resize(2);
    if (bitCount == 32)
        for (ByteVector& row : icon.rows)
            for (std::size_t i = 3; i < row.size(); i += 4)
                row[i] = 0;  // no alpha: the mask decides
    icon.mask = {{0, 1, 0, 0}, {0, 0, 0, 1}};
    return icon;
}

class IcoMask : public ::testing::TestWithParam<int> {};

// The set mask bits must force an alpha channel at every depth, even those whose colour rows carry
// none. Format and size are asserted first because the loop below reads the pixels directly as 4
// bytes each.
TEST_P(IcoMask, SetBitsAreTransparent)
{
    Picture p;
    ASSERT_EQ(ico::decode(icoFile({entry(maskedIcon(GetParam()))}), {}, p), Status::Ok);
    ASSERT_EQ(p.pixels.format(), PixelFormat::Rgba32);
    ASSERT_EQ(p.width(), 4);
    ASSERT_EQ(p.height(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t* q = p.pixels.row(y) + 4 * x;
            const bool clear = (x == 1 && y == 0) || (x == 3 && y == 1);
            EXPECT_EQ(q[3], clear ? 0 : 255) << x << "," << y;
            // The colour of a transparent pixel is left unchecked; only its alpha is fixed by this
            // test. Elsewhere blue must be full and red zero, which also catches swapped channels.
            if (!clear) {
                EXPECT_EQ(q[2], 255) << x << "," << y;
                EXPECT_EQ(q[0], 0) << x << "," << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Decode, IcoMask, ::testing::Values(1, 4, 8, 24, 32),
                         [](const auto& instance) { return "Bits" + std::to_string(instance.param); });

TEST(IcoTransparency, AlphaChannelOverridesTheMask)
{
    IconImage icon = maskedIcon(32);
    icon.rows[0][3] = 0x80;  // (0,0) half transparent
    icon.rows[1][3] = 0xFF;
    // Byte 7 is the alpha of the second pixel, so these loops make the rest of each row opaque and
    // leave (0,0) as the one pixel with partial alpha.
    for (std::size_t i = 7; i < icon.rows[0].size(); i += 4)
        icon.rows[0][i] = 0xFF;
    for (std::size_t i = 7; i < icon.rows[1].size(); i += 4)
        icon.rows[1][i] = 0xFF;
    // Every bit says transparent. If the mask were applied, all the alphas checked below would be
    // 0 instead of 0x80 and 0xFF.
    icon.mask = {{1, 1, 1, 1}, {1, 1, 1, 1}};
    Picture p;
    ASSERT_EQ(ico::decode(icoFile({entry(icon)}), {}, p), Status::Ok);
    ASSERT_EQ(p.pixels.format(), PixelFormat::Rgba32);
    EXPECT_EQ(p.pixels.row(0)[3], 0x80);
    EXPECT_EQ(p.pixels.row(0)[7], 0xFF);
    EXPECT_EQ(p.pixels.row(1)[3], 0xFF);
}

// Transparency that is not used must not cost an alpha channel: a mask of zeros yields Rgb24, not
// Rgba32.
TEST(IcoTransparency, ClearMaskGivesAnOpaquePicture)
{
    Picture p;
    ASSERT_EQ(ico::decode(icoFile({entry(solidIcon(5, 24, kRed))}), {}, p), Status::Ok);
    EXPECT_EQ(p.pixels.format(), PixelFormat::Rgb24);
    EXPECT_TRUE(isSolid(p, 5, kRed));
}

TEST(IcoTransparency, MissingMaskLeavesTheEntryOpaque)
{
    Entry e = entry(maskedIcon(24));
    // A 4-pixel mask row is one byte padded to 4, so two rows take 8. The colour rows stay whole,
    // and the removed mask had set bits, so an Rgb24 result shows that nothing was made
    // transparent.
    e.payload.resize(e.payload.size() - 8);  // both mask rows
    Picture p;
    ASSERT_EQ(ico::decode(icoFile({e}), {}, p), Status::Ok);
    EXPECT_EQ(p.pixels.format(), PixelFormat::Rgb24);
}

// ---------------------------------------------------------------------------
// PNG entries

TEST(IcoPng, PngEntryDecodesThroughThePngCodec)
{
    const Picture source = makePicture(40, 40, PixelFormat::Rgba32, Pattern::Gradient);
    const ByteVector png = pngBytes(source);
    ASSERT_FALSE(png.empty());
    // The PNG is larger than the 32-pixel bitmap entry, so it must win. Red pixels in the result
    // would mean the bitmap was chosen.
    const ByteVector bytes = icoFile({entry(solidIcon(32, 32, kRed)), {40, 40, 32, png}});
    Picture p;
    ASSERT_EQ(ico::decode(bytes, {}, p), Status::Ok);
    EXPECT_TRUE(samePixels(source, p));
    EXPECT_EQ(imaging::decodeBytes(bytes, {}, p), Status::Ok);
}

TEST(IcoPng, PngEntryRankedByItsOwnHeader)
{
    const Picture source = makePicture(256, 256, PixelFormat::Rgb24, Pattern::Noise);
    const ByteVector png = pngBytes(source);
    ASSERT_FALSE(png.empty());
    // The directory claims 16x16 for the PNG; its IHDR says 256x256.
    const ByteVector bytes = icoFile({entry(solidIcon(48, 32, kRed)), {16, 16, 32, png}});
    Picture p;
    // Ranking by the directory would put the PNG's 16 below the bitmap's 48 and return the red
    // icon.
    ASSERT_EQ(ico::decode(bytes, {}, p), Status::Ok);
    EXPECT_TRUE(samePixels(source, p));
}

// ---------------------------------------------------------------------------
// Damaged files

struct BadIcon {
    const char* name;
    // A function rather than finished bytes, so each file is built inside the test that uses it.
    std::function<ByteVector()> make;
    Status expected;
};

void PrintTo(const BadIcon& c, std::ostream* os) { *os << c.name; }

class IcoBadInput : public ::testing::TestWithParam<BadIcon> {};

TEST_P(IcoBadInput, FailsWithTheSpecificStatus)
{
    const BadIcon& c = GetParam();
    Picture p;
    EXPECT_EQ(ico::decode(c.make(), {}, p), c.expected);
    // A failed decode must leave the picture empty, not partly filled.
    EXPECT_TRUE(p.empty());
}

// A single-entry file, which fixes the positions patched by the tests: 0 reserved, 2 type, 4 entry
// count, 10 planes, 14 size, 18 offset, and 22 the start of the image.
ByteVector goodIcon() { return icoFile({entry(maskedIcon(8))}); }

// Overwrites bytes in its own copy, leaving the caller's untouched. The patch must fit inside the
// buffer, since std::copy does not extend it.
ByteVector patched(ByteVector b, std::size_t at, std::initializer_list<std::uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(at));
    return b;
}

// The statuses separate three cases: a header that is not an icon's is UnknownImageFormat, a
// directory or image with impossible content is CorruptData, and data that ends too early is
// TruncatedData. DirectoryCutShort promises 4 entries but has only 4 bytes of the first;
// OffsetPastEnd points to 65535 in an 82-byte file.
const BadIcon kBadIcons[] = {
    {"Empty", [] { return ByteVector{}; }, Status::TruncatedData},
    {"ReservedNotZero", [] { return patched(goodIcon(), 0, {1}); }, Status::UnknownImageFormat},
    {"TypeThree", [] { return patched(goodIcon(), 2, {3}); }, Status::UnknownImageFormat},
    {"NoEntries", [] { return patched(goodIcon(), 4, {0, 0}); }, Status::CorruptData},
    {"DirectoryCutShort", [] { return ByteVector{0, 0, 1, 0, 4, 0, 16, 16, 0, 0}; }, Status::TruncatedData},
    {"OffsetPastEnd", [] { return patched(goodIcon(), 18, {0xFF, 0xFF, 0, 0}); }, Status::TruncatedData},
    {"EntryIsGarbage", [] { return icoFile({{16, 16, 32, ByteVector(64, 0xEE)}}); }, Status::CorruptData},
    {"PngSignatureThenGarbage", [] {
         return icoFile({{16, 16, 32, patched(ByteVector(60, 0x41), 0, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})}});
     },
     Status::CorruptData},
    {"IconInsideIcon", [] { return icoFile({{16, 16, 32, goodIcon()}}); }, Status::CorruptData},
    {"LyingHugeDib", [] {
         IconImage icon = solidIcon(2, 24, kRed);
         ByteVector dib = iconDib(icon);
         // Both low bytes of the little-endian field are set, giving 24672. The same value as
         // height stands for 12336 colour rows, while the image has only 64 bytes in all.
         dib[4] = dib[5] = 0x60;  // width 0x6060
         dib[8] = dib[9] = 0x60;
         return icoFile({{0, 0, 24, dib}});
     },
     Status::TruncatedData},
    {"ColourRowsCut", [] {
         Entry e = entry(solidIcon(16, 24, kRed));
         // Leaves 60 bytes of colour, one whole 48-byte row out of 16, and there is no other entry
         // to fall back to.
         e.payload.resize(100);
         return icoFile({e});
     },
     Status::TruncatedData},
};

INSTANTIATE_TEST_SUITE_P(Decode, IcoBadInput, ::testing::ValuesIn(kBadIcons),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Tries every proper prefix of a three-entry file, so the cut falls once at each position in the
// header, directory, palettes, colour rows and masks. Either outcome is accepted, but Ok with an
// empty picture is not; the prefix length is printed to find the case.
TEST(IcoBadInput, EveryTruncationFailsOrDecodesCleanly)
{
    const ByteVector bytes = icoFile({entry(maskedIcon(4)), entry(maskedIcon(32)), entry(solidIcon(3, 1, kRed))});
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const ByteVector prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        Picture p;
        if (ico::decode(prefix, {}, p) == Status::Ok) {
            EXPECT_FALSE(p.empty()) << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Recognition

TEST(IcoSniff, RecognisesIconsAndCursorsOnly)
{
    const ByteVector good = goodIcon();
    EXPECT_TRUE(ico::sniff(good));
    // Type 2, a cursor, has the same layout and is accepted too.
    EXPECT_TRUE(ico::sniff(icoFile({entry(maskedIcon(8))}, 2)));
    EXPECT_FALSE(ico::sniff(patched(good, 0, {1})));
    EXPECT_FALSE(ico::sniff(patched(good, 2, {3})));
    EXPECT_FALSE(ico::sniff(patched(good, 4, {0, 0})));
    EXPECT_FALSE(ico::sniff(patched(good, 10, {7})));                  // planes
    // Overwrites the image's first four bytes, where the DIB stores its header size of 40.
    EXPECT_FALSE(ico::sniff(patched(good, 22, {0xEE, 0xEE, 0xEE, 0xEE})));  // the image neither PNG nor DIB
    // Offset 2 lies within the file, but before byte 22, where the one-entry directory ends.
    EXPECT_FALSE(ico::sniff(patched(good, 18, {2, 0, 0, 0})));         // offset inside the directory
    // One byte less than the header and a single directory entry need (6 + 16 = 22).
    EXPECT_FALSE(ico::sniff(Bytes(good).first(21)));
    const imaging::CodecInfo* codec = imaging::findDecoder(good);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->mimeType, "image/x-icon");
}

// ---------------------------------------------------------------------------
// Lenient directories: what the entry's own header says wins, as ImageMagick
// and libvips read these.

struct LenientIcon {
    const char* name;
    std::function<ByteVector()> make;
    int size;
    std::uint32_t rgb;
};

void PrintTo(const LenientIcon& c, std::ostream* os) { *os << c.name; }

class IcoLenient : public ::testing::TestWithParam<LenientIcon> {};

TEST_P(IcoLenient, DecodesWhatTheEntrysHeaderSays)
{
    const LenientIcon& c = GetParam();
    const ByteVector bytes = c.make();
    Picture p;
    // Through the codec table: recognised by content, then decoded.
    ASSERT_EQ(imaging::decodeBytes(bytes, {}, p), Status::Ok);
    EXPECT_TRUE(isSolid(p, c.size, c.rgb));
}

// Sets a false size in the directory only; the payload and its offset remain correct.
Entry sized(Entry e, std::int64_t directorySize)
{
    e.directorySize = directorySize;
    return e;
}

// Here the directory is wrong but the images are whole, so each must decode. The false sizes cover
// zero, too small and past the end: size_too_small claims 40, just the header of a 208-byte image,
// and png_size_too_small claims 8, just the PNG signature.
const LenientIcon kLenientIcons[] = {
    {"absurd_bit_count",
     [] { return icoFile({withDirectory(entry(solidIcon(6, 24, kRed)), 6, 6, 500)}); }, 6, kRed},
    {"odd_bit_count", [] { return icoFile({withDirectory(entry(solidIcon(6, 24, kRed)), 6, 6, 5)}); }, 6, kRed},
    {"directory_sizes_disagree",
     [] { return icoFile({withDirectory(entry(solidIcon(6, 24, kRed)), 48, 32, 8)}); }, 6, kRed},
    {"zero_size", [] { return icoFile({sized(entry(solidIcon(6, 24, kRed)), 0)}); }, 6, kRed},
    {"size_too_small", [] { return icoFile({sized(entry(solidIcon(6, 32, kBlue)), 40)}); }, 6, kBlue},
    {"size_past_the_end", [] { return icoFile({sized(entry(solidIcon(6, 8, kGreen)), 0xFFFFFF)}); }, 6, kGreen},
    {"cursor_size_too_small", [] { return icoFile({sized(entry(solidIcon(5, 24, kGreen)), 16)}, 2); }, 5, kGreen},
    {"png_size_too_small",
     [] { return icoFile({{16, 16, 32, pngBytes(testing_support::solidPicture(7, 7, 0, 0, 255)), 8}}); }, 7, kBlue},
    // The larger entry, its size wrong, still runs only as far as its own
    // header says, so the smaller one after it stays intact.
    {"larger_entry_size_zero",
     [] { return icoFile({sized(entry(solidIcon(8, 24, kBlue)), 0), entry(solidIcon(4, 24, kRed))}); }, 8, kBlue},
};

INSTANTIATE_TEST_SUITE_P(Directories, IcoLenient, ::testing::ValuesIn(kLenientIcons),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(IcoSniff, CursorDecodesLikeAnIcon)
{
    Picture p;
    ASSERT_EQ(ico::decode(icoFile({entry(solidIcon(6, 24, kGreen))}, 2), {}, p), Status::Ok);
    EXPECT_TRUE(isSolid(p, 6, kGreen));
}

// ---------------------------------------------------------------------------
// Public test files

const testing_support::CorpusExpectation kCorpus[] = {
    {"ico_images_bmp-32bpp-alpha.ico", 32, 32, PixelFormat::Rgba32, 0},
    {"ico_images_bmp_v5_with_icc.ico", 127, 64, PixelFormat::Rgb24, 3048},
    {"ico_images_multiple_entries_with_different_bit_depth.ico", 48, 48, PixelFormat::Rgba32, 0},
    {"ico_images_smile.ico", 32, 32, PixelFormat::Rgba32, 0},
    {"ico_images_two-entry-order-test.ico", 48, 48, PixelFormat::Rgb24, 0},
    {"ico_images_png_l8.ico", 32, 32, PixelFormat::Gray8, 0},
};

TEST(IcoCorpus, NamedFilesDecodeToTheirChosenEntry)
{
    // The sample files may be absent on a machine, so the test is skipped there instead of
    // failing.
    if (testing_support::corpusFolder("raster").empty())
        GTEST_SKIP() << "corpus absent";
    testing_support::expectCorpusDecodes(kCorpus);
}

// Two identical-looking 48x48 entries: the first one is the one shown.
TEST(IcoCorpus, EqualEntriesChooseTheFirst)
{
    const auto folder = testing_support::corpusFolder("raster");
    const auto path = folder / "ico_images_two-entry-order-test.ico";
    // The empty folder is tested first, because the path built from it would be relative and could
    // match a file in the working directory.
    if (folder.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "corpus absent";
    const ByteVector bytes = testing_support::readFile(path);
    // 38 bytes are the header and two directory entries, so the reads at 18 and 19 below stay in
    // range.
    ASSERT_GT(bytes.size(), 38u);
    // Takes the low 16 bits of the first entry's offset, which suffices as long as the image
    // starts below 65536.
    const std::uint32_t offset = std::uint32_t(bytes[18]) | std::uint32_t(bytes[19]) << 8;
    Picture first;
    // Decodes the first entry directly as a DIB, bypassing the choice made by the ICO codec, to
    // have an independent picture to compare with.
    ASSERT_EQ(imaging::codecs::bmp::decodeDib(Bytes(bytes).subspan(offset), {0, true}, {}, first), Status::Ok);
    Picture chosen;
    ASSERT_EQ(ico::decode(bytes, {}, chosen), Status::Ok);
    EXPECT_TRUE(samePixels(first, chosen));
}

}  // namespace
