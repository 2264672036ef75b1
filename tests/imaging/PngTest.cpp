// The PNG codec: round trips through our encoder, decoder variants written
// here with libpng itself, reduced (first-passes-only) decoding, and files
// that are cut short or lie.

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Sinks.h"
#include "imaging/codecs/Png.h"
#include "tests/support/Fixtures.h"

#include <png.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace testing_support::codec_test_names;
namespace png = imaging::codecs::png;

// The helper returns only the bytes, so tests that need the encoder's status call png::encode with
// a MemorySink themselves.
ByteVector encoded(const Picture& picture) { return testing_support::encodedWith(png::encode, picture); }

// With the default request the tests treat the result as the full-size picture; passing a target
// width and height asks for a reduced one. Tests that expect an error, or that check a partly
// arrived file, call png::decode directly so they can look at the status.
Picture decoded(const ByteVector& bytes, DecodeRequest request = {})
{
    return testing_support::decodedWith(png::decode, bytes, request);
}

// The signature takes 8 bytes and the IHDR length and type another 8. Its 13 data bytes then start
// at 16, and the interlace method is the last of them, at 28. The size test comes first so that a
// short file gives false and is not read past its end.
bool interlacedFile(const ByteVector& bytes) { return bytes.size() > 28 && bytes[28] == 1; }

// ------------------------------------------------------------ round trips

struct RoundTripCase : PictureCase {
    // The format the decoder is to choose, which can differ from the one encoded.
    // SolidOpaqueAlphaChannel goes in as Rgba32 and is expected back as Rgb24, because its alpha
    // carries nothing.
    PixelFormat decodedAs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The two checks cover different things. SolidOpaqueAlphaChannel has to pass samePixels although
// its format changes on the way, so that comparison says nothing about the format, and the format
// gets its own expectation.
TEST_P(PngRoundTrip, DecodesToTheSamePixelsInTheNarrowestFormat)
{
    const RoundTripCase& c = GetParam();
    const Picture original = c.picture(7);
    const Picture back = decoded(encoded(original));
    EXPECT_TRUE(samePixels(original, back));
    EXPECT_EQ(back.pixels.format(), c.decodedAs);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PngRoundTrip,
    ::testing::Values(
        RoundTripCase{{"OpaqueGradient", 64, 48, PixelFormat::Rgb24, Pattern::Gradient}, PixelFormat::Rgb24},
        RoundTripCase{{"AlphaGradient", 64, 48, PixelFormat::Rgba32, Pattern::Gradient}, PixelFormat::Rgba32},
        RoundTripCase{{"GreyGradient", 64, 48, PixelFormat::Gray8, Pattern::Gradient}, PixelFormat::Gray8},
        RoundTripCase{{"PaletteLike", 40, 30, PixelFormat::Rgb24, Pattern::FewColors}, PixelFormat::Rgb24},
        RoundTripCase{{"PaletteLikeAlpha", 40, 30, PixelFormat::Rgba32, Pattern::FewColors}, PixelFormat::Rgba32},
        RoundTripCase{{"NoiseAlpha", 33, 31, PixelFormat::Rgba32, Pattern::Noise}, PixelFormat::Rgba32},
        RoundTripCase{{"OnePixelRgb", 1, 1, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24},
        RoundTripCase{{"OnePixelAlpha", 1, 1, PixelFormat::Rgba32, Pattern::Noise}, PixelFormat::Rgba32},
        RoundTripCase{{"OnePixelGrey", 1, 1, PixelFormat::Gray8, Pattern::Noise}, PixelFormat::Gray8},
        RoundTripCase{{"OneColumn", 1, 9, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24},
        RoundTripCase{{"OneRow", 9, 1, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24},
        RoundTripCase{{"OddWidth", 17, 5, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24},
        RoundTripCase{{"OddWidthGrey", 13, 7, PixelFormat::Gray8, Pattern::Noise}, PixelFormat::Gray8},
        RoundTripCase{{"SolidOpaqueAlphaChannel", 20, 10, PixelFormat::Rgba32, Pattern::Solid}, PixelFormat::Rgb24},
        // Large enough for the interlaced, multi-threaded path.
        RoundTripCase{{"LargeNoise", 1201, 901, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24},
        RoundTripCase{{"LargeGraphics", 1203, 900, PixelFormat::Rgba32, Pattern::FewColors}, PixelFormat::Rgba32},
        RoundTripCase{{"LargeGrey", 1100, 1000, PixelFormat::Gray8, Pattern::Gradient}, PixelFormat::Gray8}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngEncode, FlatContentCompressesFarBelowPhotoNoise)
{
    // The trial compression must pick LZ77 for graphics: a flat picture of a
    // megapixel would otherwise cost a bit per byte.
    const Picture flat = makePicture(1200, 900, PixelFormat::Rgb24, Pattern::FewColors);
    // The limit is 3,240,000 raw bytes / 40 = 81,000 bytes. One bit per byte would come to
    // 405,000, five times the limit, so an encoder that coded this picture with Huffman codes
    // alone could not pass.
    EXPECT_LT(encoded(flat).size(), std::size_t(1200) * 900 * 3 / 40);
}

// ------------------------------------------------ filters and segments

// What our encoder put in a file: the interlace flag and, for a file that is
// not interlaced, the filter type of every row, read from the one zlib
// stream all IDAT chunks make, which must end exactly where the data does.
struct Layout {
    // Taken from the last IHDR data byte. When it is set, the filter list stays empty, since the
    // rows then belong to seven passes of differing widths.
    bool interlaced = false;
    // True when inflate reached the end of the stream, checksum included, and no IDAT byte was
    // left over. A second stream tacked on behind the first would leave input unread and make this
    // false.
    bool streamWhole = false;
    // One entry per row from the top, or empty when the file is interlaced or the inflated size is
    // not exactly height * (stride + 1). Callers have to check the size before they index it.
    std::vector<int> filters;
};

// Walks the chunks, joins the data of all IDATs and inflates the result in one go. The stride
// serves as the number of pixel bytes in a row, so it has to be the packed width; with padding the
// sizes would not match and no filters would be reported.
Layout layoutOf(const ByteVector& file, int height, std::size_t stride)
{
    Layout layout;
    ByteVector idat;
    // Chunks start after the 8 signature bytes. Each one has 12 bytes besides its data: length,
    // type and CRC. The walk expects a well-formed file, because the length is used as it stands.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = imaging::be32(file.data() + at);
        const std::string type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
        const std::uint8_t* data = file.data() + at + 8;
        if (type == "IHDR")
            layout.interlaced = data[12] == 1;
        else if (type == "IDAT")
            idat.insert(idat.end(), data, data + length);
        at += 12 + length;
    }
    // Room for the seven passes' filter bytes too.
    const std::size_t expected = std::size_t(height) * (stride + 1);
    // Twice the expected size leaves a stream that is too long room to show its real length in
    // total_out, which then fails the comparison with the expected size instead of stopping at a
    // full buffer.
    ByteVector raw(2 * expected + 64);
    z_stream z{};
    inflateInit(&z);
    z.next_in = idat.data();
    z.avail_in = uInt(idat.size());
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size());
    // Z_FINISH in a single call works because all input and enough output space are there from the
    // start. Anything but Z_STREAM_END means the joined segments do not form one finished stream.
    const int result = inflate(&z, Z_FINISH);
    layout.streamWhole = result == Z_STREAM_END && z.avail_in == 0;
    const std::size_t produced = z.total_out;
    inflateEnd(&z);
    // Each row is stored as one filter byte and then stride bytes of pixels, so the filter of row
    // y sits at y * (stride + 1). For 600 RGB pixels that is every 1801 bytes: 0, 1801, 3602 and
    // so on.
    if (!layout.interlaced && produced == expected)
        for (int y = 0; y < height; ++y)
            layout.filters.push_back(raw[std::size_t(y) * (stride + 1)]);
    return layout;
}

// The filter type numbers of the PNG format, as they stand in the first byte of a row.
constexpr int kSub = 1, kUp = 2;
// Lies outside the format's filter types 0 to 4, so it cannot be mistaken for a real expectation.
constexpr int kAnyFilter = -1;

// A repeatable noise byte for a pair of numbers, so a failing picture is the same on every run.
// Unsigned arithmetic wraps without trouble here; the shift by 15 mixes high bits into low ones,
// and the result is bits 13 to 20 of the last product.
std::uint8_t hashed(int a, int b)
{
    std::uint32_t v = std::uint32_t(a) * 2654435761u ^ std::uint32_t(b) * 40503u;
    v ^= v >> 15;
    v *= 2246822519u;
    return std::uint8_t(v >> 13);
}

// Bytes that sit where 8-bit predictor arithmetic wraps or saturates.
std::uint8_t extreme(int x, int y, int c)
{
    // The hash picks one of the seven values. Multiplying x by 4 before adding the channel gives
    // each of up to four channels its own key, so neighbouring channels do not simply repeat one
    // another.
    constexpr std::uint8_t kValues[] = {0, 1, 127, 128, 129, 254, 255};
    return kValues[hashed(x * 4 + c, y) % std::size(kValues)];
}

struct FilterCase {
    const char* name;
    int width, height;
    PixelFormat format;
    // Called once for every byte of the picture, with the channel running from 0 to bytes per
    // pixel - 1. It has to depend on its arguments alone for the picture to be repeatable.
    std::function<std::uint8_t(int x, int y, int channel)> sample;
    // In the initialisers this value comes before the one for the first row. The first row has a
    // separate expectation because its predictor sees zeros above it, not a real row.
    int filterAfterFirstRow;  // every row after the first, or kAnyFilter
    int filterOfFirstRow;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

Picture sampled(const FilterCase& c)
{
    Picture picture;
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a Picture.
    EXPECT_EQ(PixelBuffer::allocate(c.width, c.height, c.format, picture.pixels), Status::Ok);
    const int bpp = picture.pixels.bytesPerPixel();
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            for (int k = 0; k < bpp; ++k)
                picture.pixels.row(y)[std::size_t(x * bpp + k)] = c.sample(x, y, k);
    return picture;
}

class PngFilters : public ::testing::TestWithParam<FilterCase> {};

// Large enough for several independently deflated segments, joined into
// one stream, at both compression settings.
TEST_P(PngFilters, RoundTripExactlyThroughOneStream)
{
    const FilterCase& c = GetParam();
    const Picture picture = sampled(c);
    const ByteVector file = encoded(picture);
    EXPECT_TRUE(samePixels(picture, decoded(file)));
    // The filters are read from the file itself, as a round trip alone would pass whichever
    // filters the encoder chose.
    const Layout layout = layoutOf(file, c.height, picture.pixels.stride());
    EXPECT_TRUE(layout.streamWhole);
    if (c.filterOfFirstRow == kAnyFilter)
        return;
    // Has to stop the test on failure: layoutOf leaves the list empty when the stream has an
    // unexpected size, and the lines below index it.
    ASSERT_EQ(layout.filters.size(), std::size_t(c.height));
    EXPECT_EQ(layout.filters[0], c.filterOfFirstRow);
    for (int y = 1; y < c.height; ++y)
        ASSERT_EQ(layout.filters[std::size_t(y)], c.filterAfterFirstRow) << "row " << y;
}

// The ramps run past 255 and start again at 0, which does not disturb Sub: filters subtract modulo
// 256, so the step from 255 to 0 is still 1. OneColumnTall and OneRowWide put the segment borders
// where rows are 3 bytes long and where there is just one row.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PngFilters,
    ::testing::Values(
        // Every row the same: Up leaves only zeros (Paeth too; the earlier
        // filter wins the tie). The first row has a zero row above it.
        FilterCase{"RowsRepeat", 600, 400, PixelFormat::Rgb24, [](int x, int, int c) { return hashed(x, c); },
                   kUp, kAnyFilter},
        // Every row a ramp, rising by one from pixel to pixel, every other
        // row 64 higher: Sub leaves ones (Paeth too, and loses the tie), Up
        // leaves 64s. The first row has a zero row above it.
        FilterCase{"RowsRamp", 600, 400, PixelFormat::Rgba32,
                   [](int x, int y, int) { return std::uint8_t(x + y % 2 * 64); }, kSub, kSub},
        FilterCase{"RowsRampGrey", 900, 700, PixelFormat::Gray8,
                   [](int x, int y, int) { return std::uint8_t(x + y % 2 * 64); }, kSub, kSub},
        FilterCase{"Checkerboard", 640, 480, PixelFormat::Rgb24,
                   [](int x, int y, int) { return std::uint8_t((x + y) & 1 ? 255 : 0); }, kAnyFilter, kAnyFilter},
        FilterCase{"ExtremeValues", 600, 400, PixelFormat::Rgb24, extreme, kAnyFilter, kAnyFilter},
        FilterCase{"ExtremeValuesAlpha", 500, 300, PixelFormat::Rgba32, extreme, kAnyFilter, kAnyFilter},
        FilterCase{"ExtremeValuesGrey", 1000, 600, PixelFormat::Gray8, extreme, kAnyFilter, kAnyFilter},
        FilterCase{"NoiseOverFlat", 700, 500, PixelFormat::Rgb24,
                   [](int x, int y, int c) { return y < 250 ? hashed(x * 3 + c, y) : std::uint8_t(90); }, kAnyFilter,
                   kAnyFilter},
        FilterCase{"NoiseAndFlatRowsAlternate", 700, 500, PixelFormat::Rgb24,
                   [](int x, int y, int c) { return y % 2 ? hashed(x * 3 + c, y) : std::uint8_t(y); }, kAnyFilter,
                   kAnyFilter},
        FilterCase{"OneColumnTall", 1, 200000, PixelFormat::Rgb24, [](int, int y, int c) { return hashed(y, c); },
                   kAnyFilter, kAnyFilter},
        FilterCase{"OneRowWide", 200000, 1, PixelFormat::Rgb24, [](int x, int, int c) { return hashed(x, c); },
                   kAnyFilter, kAnyFilter},
        // A megapixel and more of noise, in many segments.
        FilterCase{"LargeExtremes", 1300, 900, PixelFormat::Rgb24, extreme, kAnyFilter, kAnyFilter}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct InterlaceCase {
    const char* name;
    int width, height;
    Pattern pattern;
    // What the header flag should say. It is false in every case listed below, for noise and
    // graphics and for sizes of a megapixel and a little more.
    bool interlaced;
};

void PrintTo(const InterlaceCase& c, std::ostream* os) { *os << c.name; }

class PngInterlace : public ::testing::TestWithParam<InterlaceCase> {};

// Checks the flag in the header and the pixels apart, so a change in the encoder's choice of
// layout is noticed even when the picture still decodes correctly.
TEST_P(PngInterlace, NoPictureIsInterlaced)
{
    const InterlaceCase& c = GetParam();
    const Picture picture = makePicture(c.width, c.height, PixelFormat::Rgb24, c.pattern);
    const ByteVector file = encoded(picture);
    EXPECT_EQ(interlacedFile(file), c.interlaced);
    EXPECT_TRUE(samePixels(picture, decoded(file)));
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngInterlace,
                         ::testing::Values(InterlaceCase{"LargePhoto", 1200, 900, Pattern::Noise, false},
                                           InterlaceCase{"SmallPhoto", 1000, 1000, Pattern::Noise, false},
                                           InterlaceCase{"LargeGraphics", 1200, 900, Pattern::FewColors, false},
                                           InterlaceCase{"LargeSolid", 1200, 900, Pattern::Solid, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngEncode, EmptyPictureIsRefused)
{
    MemorySink sink;
    EXPECT_EQ(png::encode(Picture{}, sink), Status::EmptyObject);
}

// An ICC profile libpng accepts: a header for the given colour space, an
// empty tag table, and some incompressible padding (libpng 1.6 skips iCCP
// chunks shorter than about 92 bytes).
ByteVector iccProfile(const char colourSpace[4])
{
    // An ICC header of 128 bytes, a tag count of 4 bytes that stays zero, and 200 bytes of
    // padding: 332 in all.
    ByteVector p(132 + 200, 0);
    // The profile is deflated inside the iCCP chunk, so zeros would shrink to almost nothing and
    // the chunk would be too short again. The hashed bytes keep their length.
    for (std::size_t i = 132; i < p.size(); ++i)
        p[i] = std::uint8_t((i * 2654435761u) >> 13);
    auto put32 = [&p](std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i)
            p[at + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    // The first field has to state the profile's own length, here 332, because libpng compares it
    // with the bytes it was given and refuses a mismatch.
    put32(0, std::uint32_t(p.size()));
    put32(8, 0x02100000);                   // version 2.1
    std::memcpy(&p[12], "mntr", 4);         // display device
    std::memcpy(&p[16], colourSpace, 4);
    std::memcpy(&p[20], "XYZ ", 4);         // connection space
    // The signature every ICC profile carries at offset 36; libpng rejects a profile without it.
    std::memcpy(&p[36], "acsp", 4);
    // The three numbers are X, Y and Z as 16.16 fixed point: 0xF6D6 / 65536 = 0.9642, then 1.0,
    // then 0xD32D / 65536 = 0.8249.
    put32(68, 0x0000F6D6);                  // D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    return p;
}

TEST(PngEncode, IccProfileTravelsThroughTheFile)
{
    Picture picture = makePicture(16, 8, PixelFormat::Rgb24, Pattern::Gradient);
    picture.iccProfile = iccProfile("RGB ");
    const Picture back = decoded(encoded(picture));
    EXPECT_EQ(back.iccProfile, picture.iccProfile);
    EXPECT_TRUE(samePixels(picture, back));
}

// A grey profile on an Rgb24 picture. The encoder has to report Ok and write a file with the same
// pixels but no profile, so an unfit profile costs the user the profile and not the picture.
TEST(PngEncode, ProfileThatContradictsThePixelsIsLeftOutNotFatal)
{
    Picture picture = makePicture(16, 8, PixelFormat::Rgb24, Pattern::Gradient);
    picture.iccProfile = iccProfile("GRAY");
    MemorySink sink;
    ASSERT_EQ(png::encode(picture, sink), Status::Ok);
    const Picture back = decoded(sink.bytes());
    EXPECT_TRUE(back.iccProfile.empty());
    EXPECT_TRUE(samePixels(picture, back));
}

// ------------------------------------------------------- decoder variants

// A PNG written by libpng from rows given at the file's own bit depth.
struct PngRecipe {
    // The defaults describe one 8-bit RGB pixel, so a recipe states just what differs from that.
    // rows has no default and has to be filled in.
    int width = 1, height = 1;
    int depth = 8;
    int colourType = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    std::vector<png_color> palette;
    // May be shorter than the palette; entries past its end are opaque, as the tRNS chunk defines
    // it.
    std::vector<png_byte> paletteAlpha;
    bool hasTrnsColour = false;
    // The one colour that counts as transparent, in samples of the file's own depth. It is written
    // only when hasTrnsColour is set, since black would be a valid key too.
    png_color_16 trnsColour{};
    ByteVector icc;
    ByteVector exif;
    bool exifAfterImage = false;  // the eXIf chunk after the image data, as the format allows
    // Has to hold exactly height rows of equal length, each padded to a whole byte, because
    // writePng gets the row length by division. Interlaced recipes give their rows in this same
    // plain order.
    ByteVector rows;  // packed rows, big-endian samples, no filter bytes
    // Stored deflate blocks and no filters, so that a byte of the file is a
    // byte of the rows (see rawOffset), in IDAT chunks of this size.
    std::size_t storedChunkBytes = 0;
    bool unfiltered = false;  // every row with filter type None
};

// The write callback for libpng. The pointer it fetches is the vector that writePng handed to
// png_set_write_fn, so the file grows in memory.
void appendBytes(png_structp png, png_bytep data, std::size_t length)
{
    auto* out = static_cast<ByteVector*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Sets up libpng from the recipe, writes the chunks that go before the image, then the image, then
// the rest. On an error it records a test failure and returns an empty vector.
ByteVector writePng(const PngRecipe& recipe)
{
    ByteVector out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // For Grey4Bit this is 4 bytes / 2 rows = 2: three 4-bit pixels take a byte and a half,
    // rounded up to whole bytes.
    const std::size_t rowBytes = recipe.rows.size() / std::size_t(recipe.height);
    std::vector<png_bytep> rowPointers(std::size_t(recipe.height));
    for (int y = 0; y < recipe.height; ++y)
        rowPointers[std::size_t(y)] = const_cast<png_bytep>(recipe.rows.data()) + rowBytes * std::size_t(y);
    // libpng reports errors by jumping back to this point, and the condition is then true. The
    // vectors are created above it so that they exist when the jump lands here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test file";
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, nullptr);
    if (recipe.storedChunkBytes) {
        // Level 0 makes deflate store the bytes uncompressed. Together with filter None this keeps
        // the rows readable in the file, and the buffer size set below limits how much data goes
        // into one IDAT chunk.
        png_set_compression_level(png, 0);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_buffer_size(png, recipe.storedChunkBytes);
    }
    if (recipe.unfiltered)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, png_uint_32(recipe.width), png_uint_32(recipe.height), recipe.depth, recipe.colourType,
                 recipe.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!recipe.palette.empty())
        png_set_PLTE(png, info, recipe.palette.data(), int(recipe.palette.size()));
    // The tRNS chunk has two forms: a list of alphas for a palette, or a single key colour for
    // grey and RGB. The form not in use is passed as null.
    if (!recipe.paletteAlpha.empty() || recipe.hasTrnsColour)
        png_set_tRNS(png, info, recipe.paletteAlpha.empty() ? nullptr : recipe.paletteAlpha.data(),
                     int(recipe.paletteAlpha.size()), recipe.hasTrnsColour ? &recipe.trnsColour : nullptr);
    if (!recipe.icc.empty())
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, recipe.icc.data(), png_uint_32(recipe.icc.size()));
    // Held in a lambda because the chunk is set at one of two moments, and that moment decides
    // where it lands: before png_write_info it goes ahead of the image data, after it the chunk
    // goes behind.
    auto setExif = [&] {
        png_set_eXIf_1(png, info, png_uint_32(recipe.exif.size()), const_cast<png_bytep>(recipe.exif.data()));
    };
    if (!recipe.exif.empty() && !recipe.exifAfterImage)
        setExif();
    png_write_info(png, info);
    // Takes whole rows for interlaced files too; libpng splits them into the seven passes itself.
    png_write_image(png, rowPointers.data());
    // png_write_end writes what the info gained since png_write_info.
    if (!recipe.exif.empty() && recipe.exifAfterImage)
        setExif();
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Both halves are functions, so the files and pictures are built when a case runs and not while
// the tests are being registered.
struct VariantCase {
    const char* name;
    std::function<PngRecipe()> recipe;
    std::function<Picture()> expected;
};

// A big-endian 16-bit sample as libpng's rounding scale brings it to 8 bits.
std::uint8_t scaled16(unsigned v) { return std::uint8_t(std::lround(v / 257.0)); }

// Gives the samples in the byte order PNG stores them, high byte first: 0x1234 becomes 0x12, 0x34.
ByteVector be16(std::initializer_list<unsigned> values)
{
    ByteVector out;
    for (unsigned v : values) {
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
    }
    return out;
}

// A 13x11 RGB picture with distinct values, as raw rows.
ByteVector distinctRgb(int width, int height)
{
    // In the 13 by 11 picture red alone tells all pixels apart: y stays below 19 and the largest
    // value is 12 * 19 + 10 = 238, so nothing wraps. Wider pictures wrap in red and rely on the
    // other channels as well.
    ByteVector rows;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            rows.push_back(std::uint8_t(x * 19 + y));
            rows.push_back(std::uint8_t(y * 23 + x * 3));
            rows.push_back(std::uint8_t((x ^ y) * 11));
        }
    return rows;
}

// A TIFF-structured EXIF block holding only an Orientation tag.
ByteVector exifWithOrientation(int orientation)
{
    // Big-endian TIFF: the magic number 42, a directory at offset 8 and one entry in it. The entry
    // is tag 0x0112 of type 3 (a 16-bit number), count 1. Such a value sits in the first two of
    // the four value bytes, hence the zeros behind the orientation.
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, std::uint8_t(orientation), 0, 0,
            0, 0, 0, 0, 0, 0};
}

const std::vector<VariantCase>& variantCases()
{
    static const std::vector<VariantCase> cases = {
        {"Rgb16ScaledWithRounding",
         [] {
             PngRecipe s;
             s.width = 2;
             s.depth = 16;
             // The last sample tells rounding from dropping the low byte: 0x00FF / 257 = 0.99
             // gives 1, while its high byte is 0. On the other side 0x7FFF / 257 = 127.498 has to
             // stay 127.
             s.rows = be16({0x0000, 0xFFFF, 0x8080, 0x7FFF, 0x1234, 0x00FF});
             return s;
         },
         [] {
             return pictureFrom(2, 1, PixelFormat::Rgb24,
                                {0, 255, scaled16(0x8080), scaled16(0x7FFF), scaled16(0x1234), scaled16(0x00FF)});
         }},
        {"Rgba16KeepsAlpha",
         [] {
             PngRecipe s;
             s.depth = 16;
             s.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
             s.rows = be16({0x1000, 0x2000, 0x3000, 0x8000});
             return s;
         },
         [] {
             return pictureFrom(1, 1, PixelFormat::Rgba32,
                                {scaled16(0x1000), scaled16(0x2000), scaled16(0x3000), scaled16(0x8000)});
         }},
        {"Grey16ToGrey8",
         [] {
             PngRecipe s;
             s.width = 3;
             s.depth = 16;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             // The first two samples are exact multiples of 257 and give 1 and 254 without
             // rounding; 0x4000 / 257 = 63.75 rounds to 64.
             s.rows = be16({0x0101, 0xFEFE, 0x4000});
             return s;
         },
         [] { return pictureFrom(3, 1, PixelFormat::Gray8, {1, 254, scaled16(0x4000)}); }},
        {"Grey1Bit",
         [] {
             PngRecipe s;
             s.width = 10;
             s.depth = 1;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             // Ten 1-bit pixels, highest bit first, take two bytes. The last six bits are padding
             // and must not show up as pixels.
             s.rows = {0b10110000, 0b01000000};
             return s;
         },
         [] { return pictureFrom(10, 1, PixelFormat::Gray8, {255, 0, 255, 255, 0, 0, 0, 0, 0, 255}); }},
        {"Grey2Bit",
         [] {
             PngRecipe s;
             s.width = 5;
             s.depth = 2;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             // Two-bit levels widen by 85, so 0, 1, 2, 3 become 0, 85, 170, 255. The fifth pixel
             // is the top two bits of the second byte.
             s.rows = {0b00011011, 0b11000000};
             return s;
         },
         [] { return pictureFrom(5, 1, PixelFormat::Gray8, {0, 85, 170, 255, 255}); }},
        {"Grey4Bit",
         [] {
             PngRecipe s;
             s.width = 3;
             s.height = 2;
             s.depth = 4;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             // Four-bit levels widen by 17: 7 becomes 119 and 15 becomes 255. Each row begins on a
             // new byte, so the low halves of 0x70 and 0x30 are padding.
             s.rows = {0x0F, 0x70, 0x12, 0x30};
             return s;
         },
         [] { return pictureFrom(3, 2, PixelFormat::Gray8, {0, 255, 119, 17, 34, 51}); }},
        {"GreyWithTrnsColour",
         [] {
             PngRecipe s;
             s.width = 3;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             s.hasTrnsColour = true;
             s.trnsColour.gray = 50;
             s.rows = {10, 50, 200};
             return s;
         },
         [] { return pictureFrom(3, 1, PixelFormat::Rgba32, {10, 10, 10, 255, 50, 50, 50, 0, 200, 200, 200, 255}); }},
        {"GreyAlpha",
         [] {
             PngRecipe s;
             s.width = 2;
             s.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
             s.rows = {10, 255, 90, 128};
             return s;
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgba32, {10, 10, 10, 255, 90, 90, 90, 128}); }},
        {"GreyAlphaUnusedIsGrey",
         [] {
             PngRecipe s;
             s.width = 2;
             s.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
             // The same layout as GreyAlpha but with every alpha 255, so the alpha channel says
             // nothing and the decoder is expected to drop it.
             s.rows = {10, 255, 90, 255};
             return s;
         },
         [] { return pictureFrom(2, 1, PixelFormat::Gray8, {10, 90}); }},
        {"RgbWithTrnsColour",
         [] {
             PngRecipe s;
             s.width = 2;
             s.hasTrnsColour = true;
             s.trnsColour.red = 1;
             s.trnsColour.green = 2;
             s.trnsColour.blue = 3;
             // The second pixel differs from the key in blue alone and has to stay opaque: the key
             // counts when all three samples match.
             s.rows = {1, 2, 3, 1, 2, 4};
             return s;
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgba32, {1, 2, 3, 0, 1, 2, 4, 255}); }},
        {"RgbaOpaqueIsRgb",
         [] {
             PngRecipe s;
             s.width = 2;
             s.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
             s.rows = {1, 2, 3, 255, 4, 5, 6, 255};
             return s;
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgb24, {1, 2, 3, 4, 5, 6}); }},
        {"PaletteWithTrns",
         [] {
             PngRecipe s;
             s.width = 3;
             s.colourType = PNG_COLOR_TYPE_PALETTE;
             s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
             s.paletteAlpha = {0, 128};  // the third entry stays opaque
             s.rows = {2, 1, 0};
             return s;
         },
         [] { return pictureFrom(3, 1, PixelFormat::Rgba32, {0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 0}); }},
        {"Palette2BitOddWidth",
         [] {
             PngRecipe s;
             s.width = 5;
             s.depth = 2;
             s.colourType = PNG_COLOR_TYPE_PALETTE;
             s.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
             // The indices are 0, 1, 2, 3 and then 1 from the top bits of the second byte. The six
             // bits left over are padding.
             s.rows = {0b00011011, 0b01000000};
             return s;
         },
         [] {
             return pictureFrom(5, 1, PixelFormat::Rgb24,
                                {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 40, 50, 60});
         }},
        {"GreyPaletteIsGrey",
         [] {
             PngRecipe s;
             s.width = 2;
             s.depth = 1;
             s.colourType = PNG_COLOR_TYPE_PALETTE;
             // Both entries have equal red, green and blue, so the decoder is expected to find the
             // picture grey although the file says palette.
             s.palette = {{0, 0, 0}, {200, 200, 200}};
             s.rows = {0b01000000};
             return s;
         },
         [] { return pictureFrom(2, 1, PixelFormat::Gray8, {0, 200}); }},
        {"InterlacedRgb",
         [] {
             PngRecipe s;
             s.width = 13;
             s.height = 11;
             s.interlaced = true;
             s.rows = distinctRgb(13, 11);
             return s;
         },
         [] { return pictureFrom(13, 11, PixelFormat::Rgb24, distinctRgb(13, 11)); }},
        {"InterlacedPalette4BitWithTrns",
         [] {
             PngRecipe s;
             s.width = 9;
             s.height = 3;
             s.depth = 4;
             s.interlaced = true;
             s.colourType = PNG_COLOR_TYPE_PALETTE;
             for (int i = 0; i < 16; ++i)
                 s.palette.push_back({std::uint8_t(i * 16), std::uint8_t(255 - i * 16), std::uint8_t(i)});
             s.paletteAlpha = {0};
             // Each byte packs two 4-bit indices, so x runs to 10 for a width of 9 and the tenth
             // index of a row is padding. Index i is (x + y) % 16, which the expected picture
             // computes in the same way.
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 10; x += 2)
                     s.rows.push_back(std::uint8_t(((x + y) % 16) << 4 | ((x + 1 + y) % 16)));
             return s;
         },
         [] {
             std::vector<std::uint8_t> v;
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 9; ++x) {
                     const int i = (x + y) % 16;
                     v.insert(v.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i * 16), std::uint8_t(i),
                                        std::uint8_t(i == 0 ? 0 : 255)});
                 }
             return pictureFrom(9, 3, PixelFormat::Rgba32, v);
         }},
        {"ExifOrientationRotates",
         [] {
             PngRecipe s;
             s.width = 3;
             s.height = 2;
             s.colourType = PNG_COLOR_TYPE_GRAY;
             s.exif = exifWithOrientation(6);
             s.rows = {1, 2, 3, 4, 5, 6};
             return s;
         },
         // Rotated 90 degrees clockwise: the left column becomes the top row.
         [] { return pictureFrom(2, 3, PixelFormat::Gray8, {4, 1, 5, 2, 6, 3}); }},
    };
    return cases;
}

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class PngVariant : public ::testing::TestWithParam<VariantCase> {};

// The file comes from libpng and not from our encoder, so layouts our encoder may not write are
// covered, and a mistake shared by our encoder and decoder cannot hide.
TEST_P(PngVariant, DecodesAsExpected)
{
    const VariantCase& c = GetParam();
    const ByteVector file = writePng(c.recipe());
    ASSERT_FALSE(file.empty());
    const Picture expected = c.expected();
    const Picture back = decoded(file);
    EXPECT_EQ(back.pixels.format(), expected.pixels.format());
    EXPECT_TRUE(samePixels(expected, back));
}

INSTANTIATE_TEST_SUITE_P(Files, PngVariant, ::testing::ValuesIn(variantCases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngDecode, IccProfileOfTheFileIsCarried)
{
    PngRecipe s;
    s.width = 2;
    s.rows = {1, 2, 3, 4, 5, 6};
    s.icc = iccProfile("RGB ");
    EXPECT_EQ(decoded(writePng(s)).iccProfile, s.icc);
}

TEST(PngDecode, SniffWantsTheSignature)
{
    const ByteVector file = encoded(makePicture(2, 2, PixelFormat::Rgb24, Pattern::Noise));
    EXPECT_TRUE(png::sniff(file));
    // Seven bytes, one fewer than the signature has, so sniff must say no without reading further.
    EXPECT_FALSE(png::sniff(Bytes(file).first(7)));
    ByteVector wrong = file;
    wrong[1] = 'Q';
    EXPECT_FALSE(png::sniff(wrong));
}

// The image header as libpng wrote it, for every colour type.
struct InfoCase {
    const char* name;
    int colourType, depth, channels;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class PngInfo : public ::testing::TestWithParam<InfoCase> {};

// The sample rows are all zero because nothing but the header is read. The width of 300 is above
// 255, so it takes two bytes of the header field and a reader that takes one byte or the wrong
// order fails.
TEST_P(PngInfo, ReadsTheImageHeaderAlone)
{
    const InfoCase& c = GetParam();
    PngRecipe s;
    s.width = 300;
    s.height = 7;
    s.colourType = c.colourType;
    s.depth = c.depth;
    // libpng refuses to write a palette file without a PLTE chunk. Two entries are enough, as
    // every index in the rows is 0.
    if (c.colourType == PNG_COLOR_TYPE_PALETTE)
        s.palette.assign(2, png_color{1, 2, 3});
    // Rows are rounded up to whole bytes: at 1 bit grey, 300 bits need (300 + 7) / 8 = 38 bytes.
    s.rows.assign(std::size_t((300 * c.channels * c.depth + 7) / 8) * 7, 0);
    const ByteVector file = writePng(s);
    png::Info info;
    ASSERT_EQ(png::readInfo(file, info), Status::Ok);
    EXPECT_EQ(info.width, 300u);
    EXPECT_EQ(info.height, 7u);
    EXPECT_EQ(info.bitDepth, c.depth);
    EXPECT_EQ(info.colourType, c.colourType);
    EXPECT_EQ(info.channels(), c.channels);
}

INSTANTIATE_TEST_SUITE_P(ColourTypes, PngInfo,
                         ::testing::Values(InfoCase{"grey_1", PNG_COLOR_TYPE_GRAY, 1, 1},
                                           InfoCase{"palette_4", PNG_COLOR_TYPE_PALETTE, 4, 1},
                                           InfoCase{"grey_alpha_8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
                                           InfoCase{"rgb_16", PNG_COLOR_TYPE_RGB, 16, 3},
                                           InfoCase{"rgba_8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4}),
                         [](const auto& instance) { return std::string(instance.param.name); });

struct BadInfoCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // damages its own fresh copy of a valid 5 by 4 file.
    void (*spoil)(ByteVector&);
    Status expected;
};

void PrintTo(const BadInfoCase& c, std::ostream* os) { *os << c.name; }

class PngBadInfo : public ::testing::TestWithParam<BadInfoCase> {};

TEST_P(PngBadInfo, IsRefused)
{
    ByteVector file = encoded(makePicture(5, 4, PixelFormat::Rgb24, Pattern::Noise));
    GetParam().spoil(file);
    png::Info info;
    // A mark that cannot have come from the file, whose width is 5. It shows that readInfo leaves
    // its output alone when it fails.
    info.width = 99;
    EXPECT_EQ(png::readInfo(file, info), GetParam().expected);
    EXPECT_EQ(info.width, 99u);  // left alone
}

// Offsets into the file: the signature (0-7), the chunk's length (8-11) and
// type (12-15), then the header's width, height, depth, colour type and the
// three method bytes (16-28).
INSTANTIATE_TEST_SUITE_P(
    Headers, PngBadInfo,
    ::testing::Values(BadInfoCase{"cut_in_the_header", [](ByteVector& b) { b.resize(28); }, Status::TruncatedData},
                      BadInfoCase{"signature_only", [](ByteVector& b) { b.resize(8); }, Status::TruncatedData},
                      BadInfoCase{"wrong_signature", [](ByteVector& b) { b[0] = 0x88; }, Status::CorruptData},
                      BadInfoCase{"another_chunk_first", [](ByteVector& b) { b[12] = 'i'; }, Status::CorruptData},
                      BadInfoCase{"zero_width", [](ByteVector& b) { std::fill_n(b.begin() + 16, 4, 0); },
                                  Status::CorruptData},
                      BadInfoCase{"height_past_31_bits", [](ByteVector& b) { b[20] = 0x80; }, Status::CorruptData}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ------------------------------------------------------- reduced decoding

struct ReducedCase {
    const char* name;
    int width, height;
    bool interlaced;
    int targetWidth, targetHeight;
    // False means the target is too close to the full size, or beyond it, for any reduction. The
    // result then has to equal the full picture pixel for pixel.
    bool expectSmaller;
};

void PrintTo(const ReducedCase& c, std::ostream* os) { *os << c.name; }

class PngReduced : public ::testing::TestWithParam<ReducedCase> {};

PngRecipe gradientRecipe(int width, int height, bool interlaced)
{
    PngRecipe s;
    s.width = width;
    s.height = height;
    s.interlaced = interlaced;
    const Picture p = makePicture(width, height, PixelFormat::Rgb24, Pattern::Gradient);
    for (int y = 0; y < height; ++y)
        s.rows.insert(s.rows.end(), p.pixels.row(y), p.pixels.row(y) + p.pixels.stride());
    return s;
}

// `small` has the size of `full` box-reduced by whole factors, and looks like it.
void expectFullPictureReduced(const Picture& full, const Picture& small)
{
    // Works the factor back from the sizes: a 400 by 300 picture returned as 50 by 38 gives 400 /
    // 50 = 8 and 300 / 38 = 7.9, rounded to 8. The lower limit of 1 keeps a factor of 0 from
    // reaching boxReduced.
    const int fx = std::max(1, int(std::lround(double(full.width()) / small.width())));
    const int fy = std::max(1, int(std::lround(double(full.height()) / small.height())));
    const Picture expected = boxReduced(full, fx, fy);
    ASSERT_EQ(expected.width(), small.width());
    ASSERT_EQ(expected.height(), small.height());
    // Likeness is measured and not equality, because the first Adam7 passes hold single sampled
    // pixels while a box reduction averages whole blocks.
    EXPECT_GT(testing_support::psnr(expected, small), 25.0);
}

TEST_P(PngReduced, ReturnsAtLeastTheTargetAndLooksLikeTheFullPicture)
{
    const ReducedCase& c = GetParam();
    const ByteVector file = writePng(gradientRecipe(c.width, c.height, c.interlaced));
    const Picture full = decoded(file);
    const Picture small = decoded(file, {c.targetWidth, c.targetHeight});
    ASSERT_FALSE(small.empty());
    // A target larger than the picture cannot be met, so the bound is the smaller of the two: 500
    // by 400 asked of a 50 by 40 picture has to give at least 50 by 40.
    EXPECT_GE(small.width(), std::min(c.targetWidth, c.width));
    EXPECT_GE(small.height(), std::min(c.targetHeight, c.height));
    if (!c.expectSmaller) {
        EXPECT_TRUE(samePixels(full, small));
        return;
    }
    // Compares areas because one side may have to stay full. A target 390 wide from 400 leaves no
    // whole factor for the width, so WideTargetNeedsFullRows can shrink in height alone.
    EXPECT_LT(std::uint64_t(small.width()) * std::uint64_t(small.height()),
              std::uint64_t(full.width()) * std::uint64_t(full.height()));
    if (small.width() < 16 || small.height() < 16)
        return;  // too few pixels for the likeness to mean anything
    expectFullPictureReduced(full, small);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PngReduced,
    ::testing::Values(ReducedCase{"FirstPassOnly", 400, 300, true, 40, 30, true},
                      ReducedCase{"ThreePasses", 400, 300, true, 90, 70, true},
                      ReducedCase{"WideTargetNeedsFullRows", 400, 300, true, 390, 20, true},
                      ReducedCase{"TargetNearFullSize", 400, 300, true, 390, 290, false},
                      ReducedCase{"TargetLargerThanPicture", 50, 40, true, 500, 400, false},
                      ReducedCase{"TinyInterlaced", 3, 2, true, 2, 1, true},
                      ReducedCase{"BoxReducedWhenNotInterlaced", 400, 300, false, 40, 30, true},
                      ReducedCase{"NotInterlacedOddFactors", 401, 299, false, 70, 110, true}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngReducedOwn, OurLargePhotosReduceToAtLeastTheCell)
{
    // What the window's cells rely on: a big photo we wrote comes back from
    // a cell-sized request reduced, yet no smaller than the cell.
    const Picture big = makePicture(1600, 1000, PixelFormat::Rgb24, Pattern::Noise);
    const ByteVector file = encoded(big);
    EXPECT_FALSE(interlacedFile(file));
    const Picture small = decoded(file, {110, 110});
    EXPECT_GE(small.width(), 110);
    EXPECT_GE(small.height(), 110);
    // With a cell of 110 the result has to lie between 110 and 399 in width and between 110 and
    // 249 in height. As the file is not interlaced, the reduction cannot come from stopping after
    // the first passes.
    EXPECT_LT(small.width(), big.width() / 4);
    EXPECT_LT(small.height(), big.height() / 4);
}

TEST(PngReducedOwn, TargetIsInDisplayedOrientation)
{
    // Stored as 320 by 80. If the target of 70 by 20 were compared with the stored size, a factor
    // of 4 would seem to fit and give 80 by 20, which is shown as 20 by 80 and is too narrow.
    PngRecipe s = gradientRecipe(320, 80, true);
    s.exif = exifWithOrientation(8);  // displayed 80 wide, 320 high
    const Picture small = decoded(writePng(s), {70, 20});
    EXPECT_GE(small.width(), 70);
    EXPECT_GE(small.height(), 20);
}

// Where the eXIf chunk is and how the rows are stored must not change what
// a reduced decode returns: at least the target, in displayed orientation.
struct OrientedCase {
    const char* name;
    bool interlaced;
    bool exifAfterImage;
};

class PngReducedOriented : public ::testing::TestWithParam<OrientedCase> {};

// When the eXIf chunk follows the image data, a reader going through the file in order meets the
// orientation after the pixels. The result still has to satisfy a target given for the turned
// picture.
TEST_P(PngReducedOriented, TargetIsInDisplayedOrientationWhereverTheExifIs)
{
    const OrientedCase& c = GetParam();
    PngRecipe s = gradientRecipe(200, 1000, c.interlaced);
    s.exif = exifWithOrientation(6);  // displayed 1000 wide, 200 high
    s.exifAfterImage = c.exifAfterImage;
    const ByteVector file = writePng(s);
    const Picture full = decoded(file);
    // Confirms that the full decode is turned, since each reduced picture below is compared with
    // it.
    ASSERT_EQ(full.width(), 1000);
    ASSERT_EQ(full.height(), 200);
    // The displayed picture is 1000 by 200. The requests cover a strong reduction, one limited by
    // its width, and one whose height of 300 is more than the picture has, so that 200 is the
    // bound.
    for (const DecodeRequest request : {DecodeRequest{24, 7}, DecodeRequest{300, 20}, DecodeRequest{20, 300}}) {
        SCOPED_TRACE(std::to_string(request.targetWidth) + "x" + std::to_string(request.targetHeight));
        const Picture small = decoded(file, request);
        EXPECT_GE(small.width(), std::min(request.targetWidth, full.width()));
        EXPECT_GE(small.height(), std::min(request.targetHeight, full.height()));
        // Turned as the full picture is: it looks like the full one reduced.
        expectFullPictureReduced(full, small);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, PngReducedOriented,
                         ::testing::Values(OrientedCase{"ExifFirst", false, false},
                                           OrientedCase{"ExifAfterTheImage", false, true},
                                           OrientedCase{"InterlacedExifFirst", true, false},
                                           OrientedCase{"InterlacedExifAfterTheImage", true, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ------------------------------------------------------------- bad input

std::uint32_t crcOf(const ByteVector& bytes, std::size_t from, std::size_t length)
{
    // PNG uses the same CRC-32 as zlib; the inner call supplies its starting value. A chunk's CRC
    // covers the type and the data but not the length, so callers start at the type.
    return std::uint32_t(crc32(crc32(0, nullptr, 0), bytes.data() + from, uInt(length)));
}

// Overwrites four bytes in place, high byte first. The vector has to be that long already, as
// nothing is appended.
void put32be(ByteVector& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// A valid file whose IHDR claims another size (CRC fixed up, so only the
// size lies).
ByteVector withClaimedSize(ByteVector file, std::uint32_t width, std::uint32_t height)
{
    put32be(file, 16, width);
    put32be(file, 20, height);
    // Has to come after both sizes are written, since it covers them: 4 type bytes from offset 12
    // plus 13 header bytes make 17, and the CRC follows at 29. With a stale CRC the file would be
    // refused before the claimed size mattered.
    put32be(file, 29, crcOf(file, 12, 17));
    return file;
}

// `file` (one row, written unfiltered) with its row
// filtered by `type` (0 None to 4 Paeth; pixels of `step` bytes) in one
// IDAT chunk of its own making. With zeros above, Up is None and Paeth
// predicts from the left alone.
ByteVector withOnlyRowFiltered(const ByteVector& file, int type, std::size_t step)
{
    // Zero in firstIdat means none found yet; a chunk cannot start there because the walk begins
    // at 8.
    std::size_t at = 8, firstIdat = 0, afterIdat = 0;
    ByteVector stream;
    while (at + 12 <= file.size()) {
        const std::size_t length = std::size_t(file[at]) << 24 | std::size_t(file[at + 1]) << 16 |
                                   std::size_t(file[at + 2]) << 8 | file[at + 3];
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
            if (!firstIdat)
                firstIdat = at;
            // The zlib stream runs on across IDAT chunks, so their data has to be joined before it
            // can be inflated.
            stream.insert(stream.end(), file.begin() + std::ptrdiff_t(at + 8),
                          file.begin() + std::ptrdiff_t(at + 8 + length));
            afterIdat = at + 12 + length;
        }
        at += 12 + length;
    }
    ByteVector raw(1 << 24);
    uLongf rawSize = uLongf(raw.size());
    // The first inflated byte is the row's filter type. It has to be 0 here, since the bytes
    // behind it are then the plain pixels that the new filter starts from.
    if (uncompress(raw.data(), &rawSize, stream.data(), uLong(stream.size())) != Z_OK || raw[0] != 0) {
        ADD_FAILURE() << "libpng's row is not one unfiltered row";
        return {};
    }
    raw.resize(rawSize);
    ByteVector filtered = raw;
    filtered[0] = std::uint8_t(type);
    // Byte 0 is the filter type, so pixels start at 1 and the first step bytes have no left
    // neighbour: with step 8, byte 8 predicts from 0 and byte 9 from byte 1. The neighbour is
    // taken from raw and not from filtered, because PNG predicts from unfiltered bytes.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const int left = i > step ? raw[i - step] : 0;
        // With a zero row above, Average becomes half the left byte, rounded down. Paeth estimates
        // left + 0 - 0, which is nearest to the left byte, so it equals Sub.
        const int predicted = type == 1 || type == 4 ? left : type == 3 ? left / 2 : 0;
        filtered[i] = std::uint8_t(raw[i] - predicted);
    }
    ByteVector deflated(compressBound(uLong(filtered.size())));
    uLongf deflatedSize = uLongf(deflated.size());
    compress(deflated.data(), &deflatedSize, filtered.data(), uLong(filtered.size()));
    deflated.resize(deflatedSize);
    ByteVector out(file.begin(), file.begin() + std::ptrdiff_t(firstIdat));
    // Remembers where the new chunk starts. Its length goes here, the type 4 bytes on and the data
    // 8 bytes on; the CRC then covers 4 + data bytes from the type.
    const std::size_t chunk = out.size();
    out.resize(chunk + 8);
    put32be(out, chunk, std::uint32_t(deflated.size()));
    std::memcpy(out.data() + chunk + 4, "IDAT", 4);
    out.insert(out.end(), deflated.begin(), deflated.end());
    out.resize(out.size() + 4);
    put32be(out, out.size() - 4, crcOf(out, chunk + 4, 4 + deflated.size()));
    out.insert(out.end(), file.begin() + std::ptrdiff_t(afterIdat), file.end());
    return out;
}

// A picture of one row wider than the reader's window comes in pieces (its
// stored row, for 16-bit samples twice the picture, is never held): every
// filter type, for layouts of 2 to 8 bytes a pixel, over several pieces and
// a last short one, decodes as the same row does atop a second row, which
// the reader takes whole. libpng never gives a lone row a filter that
// looks up (Up, Average, Paeth), so the test filters it itself.
struct WideRowCase {
    const char* name;
    int depth;
    int colourType;
    int width;
    // Gives the file a transparent key colour, so the row also takes the path that turns RGB into
    // RGBA. The key is planted in 3-byte steps, which fits 8-bit RGB.
    bool keyed;
};

void PrintTo(const WideRowCase& c, std::ostream* os) { *os << c.name; }

class PngWideRow : public ::testing::TestWithParam<std::tuple<WideRowCase, int>> {};

TEST_P(PngWideRow, DecodesAsTheSameRowReadWhole)
{
    const auto& [c, filter] = GetParam();
    // Grey is the remaining case with one channel. Palette and grey with alpha do not occur in the
    // cases below.
    const int channels = c.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : c.colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const std::size_t rowBytes = std::size_t(c.width) * std::size_t(channels) * std::size_t(c.depth / 8);
    // Guards the test itself: a row that fits in the window would be read whole both times, and
    // the comparison would prove nothing about pieces.
    ASSERT_GT(rowBytes, std::size_t{256} << 10) << "the row must be wider than the reader's window";
    PngRecipe oneRow;
    oneRow.width = c.width;
    oneRow.depth = c.depth;
    oneRow.colourType = c.colourType;
    // withOnlyRowFiltered needs a row of filter type None to start from and reports a failure for
    // any other.
    oneRow.unfiltered = true;
    if (c.keyed) {
        oneRow.hasTrnsColour = true;
        oneRow.trnsColour.red = 7;
        oneRow.trnsColour.green = 7;
        oneRow.trnsColour.blue = 7;
    }
    // Smooth runs and noise, so that every filter has something to predict,
    // and the key's colour now and then.
    std::uint32_t seed = 12345;
    // Stretches of 5000 bytes take turns: a ramp that rises by one every 7 bytes, then noise. The
    // fixed seed makes the row the same on every run.
    for (std::size_t i = 0; i < rowBytes; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const bool noisy = (i / 5000) % 2 == 1;
        oneRow.rows.push_back(noisy ? std::uint8_t(seed >> 24) : std::uint8_t(i / 7));
    }
    // Plants the key colour in every 997th pixel. Stepping by whole pixels of 3 bytes keeps the
    // three samples of the key in one pixel.
    if (c.keyed)
        for (std::size_t x = 0; x + 2 < rowBytes; x += 3 * 997)
            oneRow.rows[x] = oneRow.rows[x + 1] = oneRow.rows[x + 2] = 7;
    // Copied after the row is complete, so both of its rows hold the same bytes as the lone one.
    PngRecipe twoRows = oneRow;
    twoRows.height = 2;
    twoRows.rows.insert(twoRows.rows.end(), oneRow.rows.begin(), oneRow.rows.end());

    // The last argument is the bytes per pixel, the distance a filter looks back: 320,296 / 40,037
    // = 8 for 16-bit RGBA.
    const Picture back = decoded(withOnlyRowFiltered(writePng(oneRow), filter, rowBytes / std::size_t(c.width)));
    const Picture whole = decoded(writePng(twoRows));
    ASSERT_EQ(back.pixels.width(), c.width);
    ASSERT_EQ(back.pixels.height(), 1);
    ASSERT_EQ(back.pixels.format(), whole.pixels.format());
    const std::size_t bytes = std::size_t(c.width) * std::size_t(back.pixels.bytesPerPixel());
    // Compares first rows byte by byte, as the pictures differ in height. The formats were
    // asserted equal above, so the byte count holds for both.
    EXPECT_EQ(std::memcmp(back.pixels.row(0), whole.pixels.row(0), bytes), 0);
    EXPECT_TRUE(back.completeness.complete());
}

// The rows take 320,296, 270,066, 280,002 and 270,003 bytes, each more than the window's 262,144,
// so every one needs more than one piece.
const WideRowCase kWideRows[] = {
    {"rgba16", 16, PNG_COLOR_TYPE_RGB_ALPHA, 40037, false},
    {"rgb16", 16, PNG_COLOR_TYPE_RGB, 45011, false},
    {"grey16", 16, PNG_COLOR_TYPE_GRAY, 140001, false},
    {"rgb8_keyed", 8, PNG_COLOR_TYPE_RGB, 90001, true},
};

// Indexed by the filter type number, so the order has to stay that of the PNG format. Range(0, 5)
// stops at 4, the last entry.
const char* const kFilterNames[] = {"none", "sub", "up", "average", "paeth"};

INSTANTIATE_TEST_SUITE_P(Layouts, PngWideRow,
                         ::testing::Combine(::testing::ValuesIn(kWideRows), ::testing::Range(0, 5)),
                         [](const auto& instance) {
                             return std::string(std::get<0>(instance.param).name) + "_" +
                                    kFilterNames[std::get<1>(instance.param)];
                         });

struct BadCase {
    const char* name;
    // Gets a valid 60 by 40 file and returns the bad one; cases that build their bytes from
    // nothing ignore it.
    std::function<ByteVector(const ByteVector& valid)> make;
    Status expected;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PngBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(PngBadInput, FailsWithStatus)
{
    const ByteVector valid = encoded(makePicture(60, 40, PixelFormat::Rgb24, Pattern::Noise));
    const ByteVector file = GetParam().make(valid);
    // The full and the reduced decode both have to give the same status and leave the output
    // empty, so a caller that asks for a small picture learns of the fault too.
    for (DecodeRequest request : {DecodeRequest{}, DecodeRequest{10, 10}}) {
        Picture out;
        EXPECT_EQ(png::decode(file, request, out), GetParam().expected);
        EXPECT_TRUE(out.empty());
    }
}

// Keeps the first n bytes; n must not exceed the size of v.
ByteVector cut(const ByteVector& v, std::size_t n) { return ByteVector(v.begin(), v.begin() + std::ptrdiff_t(n)); }

// The cuts count from the fixed start of a file: 8 signature bytes and an IHDR chunk of 25 make
// 33. Cutting at 33 + 8 + 40 leaves 40 bytes of compressed data if IDAT comes next, too few for a
// noisy first row of 181 bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, PngBadInput,
    ::testing::Values(
        BadCase{"Empty", [](const ByteVector&) { return ByteVector{}; }, Status::TruncatedData},
        BadCase{"SignatureOnly", [](const ByteVector& v) { return cut(v, 8); }, Status::TruncatedData},
        BadCase{"CutInsideIhdr", [](const ByteVector& v) { return cut(v, 20); }, Status::TruncatedData},
        BadCase{"CutAfterIhdr", [](const ByteVector& v) { return cut(v, 33); }, Status::TruncatedData},
        BadCase{"GarbageAfterSignature",
                [](const ByteVector& v) {
                    ByteVector g = cut(v, 8);
                    for (int i = 0; i < 200; ++i)
                        g.push_back(std::uint8_t(i * 37 + 11));
                    return g;
                },
                Status::CorruptData},
        BadCase{"GarbageWithoutSignature", [](const ByteVector&) { return ByteVector(100, 0x5a); },
                Status::UnknownImageFormat},
        BadCase{"IhdrCrcWrong",
                [](const ByteVector& v) {
                    ByteVector g = v;
                    // Offset 29 is the first byte of the header's CRC, so the header's fields are
                    // intact and the checksum alone is wrong.
                    g[29] ^= 0xff;
                    return g;
                },
                Status::CorruptData},
        // Before a single row could arrive.
        BadCase{"IdatDataDamaged",
                [](const ByteVector& v) {
                    ByteVector g = v;
                    // Counts on IDAT following the header at 33, with its data from 41. The damage
                    // then begins four bytes into the stream, before the end of the first row.
                    for (std::size_t i = 45; i < 60; ++i)
                        g[i] ^= 0x55;
                    return g;  // the CRC no longer matches either
                },
                Status::CorruptData},
        BadCase{"CutInsideTheFirstRow", [](const ByteVector& v) { return cut(v, 33 + 8 + 40); },
                Status::TruncatedData},
        BadCase{"HeaderClaims60000Squared",
                [](const ByteVector&) {
                    // At 3 bytes a pixel 60000 squared needs 10.8 GB, which is expected to be
                    // refused for its size. The 16000 squared of the next case needs 768 MB and is
                    // expected to fail because the data runs out.
                    const ByteVector tiny = encoded(makePicture(1, 1, PixelFormat::Rgb24, Pattern::Noise));
                    return withClaimedSize(tiny, 60000, 60000);
                },
                Status::OutOfMemory},
        BadCase{"HeaderClaimsMoreThanTheDataHolds",
                [](const ByteVector& v) { return withClaimedSize(v, 16000, 16000); }, Status::TruncatedData},
        BadCase{"ZeroWidth", [](const ByteVector& v) { return withClaimedSize(v, 0, 40); }, Status::CorruptData}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngDecode, MissingTrailerAfterCompletePixelsStillDecodes)
{
    const Picture picture = makePicture(60, 40, PixelFormat::Rgb24, Pattern::Noise);
    const ByteVector valid = encoded(picture);
    // The 12 bytes removed are the whole IEND chunk: length, type and CRC, with no data between
    // them.
    EXPECT_TRUE(samePixels(picture, decoded(cut(valid, valid.size() - 12))));
}

// ------------------------------------------------------------- cut short

// The first IDAT chunk's data, and where the bytes of the rows begin in a
// file of stored deflate blocks: after the zlib header and the first
// block's header.
std::size_t idatData(const ByteVector& file)
{
    // Returns where the data starts, so callers find the chunk's length 8 bytes before it and its
    // type 4 bytes before it.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = imaging::be32(file.data() + at);
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0)
            return at + 8;
        at += 12 + length;
    }
    ADD_FAILURE() << "no IDAT chunk";
    return 0;
}
constexpr std::size_t kZlibHeader = 2;
// One byte of block flags, two of length and two of the length's complement.
constexpr std::size_t kStoredBlockHeader = 5;
// Gives the place in the file of a byte of the rows, filter bytes counted. It holds as long as
// that byte lies in the first stored block and the first IDAT chunk, because the headers of later
// ones are not counted.
std::size_t rawOffset(const ByteVector& file, std::size_t rawBytes)
{
    return idatData(file) + kZlibHeader + kStoredBlockHeader + rawBytes;
}

// Pixels of `got` equal those of `source` at (x - x % cellWidth, y - y %
// cellHeight) in rows above `rows`, and are transparent below.
::testing::AssertionResult shows(const Picture& source, const Picture& got, int cellWidth, int cellHeight, int rows)
{
    if (got.width() != source.width() || got.height() != source.height())
        return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height();
    // A picture with missing parts has to come back with alpha even though its source had none, as
    // that is how missing pixels are told from black ones.
    if (got.pixels.format() != PixelFormat::Rgba32)
        return ::testing::AssertionFailure() << "no transparency for what is missing";
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x) {
            const std::uint8_t* p = got.pixels.row(y) + 4 * x;
            if (y >= rows) {
                if (p[3] != 0)
                    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is not transparent";
                continue;
            }
            // Finds the known pixel that fills the whole cell, its top left one. With cells 2 wide
            // and 4 high, pixel (5, 7) has to show the source's (4, 4).
            const auto want = rgbAt(source, x - x % cellWidth, y - y % cellHeight);
            if (p[3] != 255 || p[0] != want[0] || p[1] != want[1] || p[2] != want[2])
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs from what arrived";
        }
    return ::testing::AssertionSuccess();
}

constexpr int kCutWidth = 24;
constexpr int kCutHeight = 20;
// 1 + 3 * 24 = 73 bytes for each stored row, 1460 for the picture.
constexpr std::size_t kCutRowBytes = 1 + 3 * kCutWidth;  // filter byte and RGB

// The default chunk size of 65536 is far above the 1460 bytes of rows, so the whole stream fits in
// one IDAT chunk and rawOffset can reach every row.
PngRecipe storedRecipe(bool interlaced, std::size_t chunkBytes = 1 << 16)
{
    PngRecipe s;
    s.width = kCutWidth;
    s.height = kCutHeight;
    s.interlaced = interlaced;
    s.rows = distinctRgb(kCutWidth, kCutHeight);
    s.storedChunkBytes = chunkBytes;
    return s;
}

Picture storedSource() { return pictureFrom(kCutWidth, kCutHeight, PixelFormat::Rgb24, distinctRgb(kCutWidth, kCutHeight)); }

// The raw bytes of the first `passes` Adam7 passes of the cut picture.
std::size_t passBytes(int passes)
{
    // For each pass: first column, column step, first row, row step.
    constexpr int kPass[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                 {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    std::size_t bytes = 0;
    for (int p = 0; p < passes; ++p) {
        // Counts the columns a pass takes, rounded up: the second pass starts at 4 and steps by 8,
        // so (24 - 4 + 7) / 8 = 3.
        const int columns = (kCutWidth - kPass[p][0] + kPass[p][1] - 1) / kPass[p][1];
        const int rows = (kCutHeight - kPass[p][2] + kPass[p][3] - 1) / kPass[p][3];
        // Each row of a pass has its own filter byte. Four passes give 30 + 30 + 38 + 95 = 193
        // bytes and hold 9 + 9 + 12 + 30 = 60 pixels, the share expected in
        // InterlacedCutAfterFourPasses.
        bytes += std::size_t(rows) * (1 + 3 * std::size_t(columns));
    }
    return bytes;
}

struct ArrivalCase {
    const char* name;
    std::function<ByteVector()> make;
    imaging::Shortfall shortfall;
    // Between 0 and 1, counting complete rows: a cut 5 bytes into the eighth row of 20 counts 7 /
    // 20.
    double arrived;                // share of the pixels
    // 1 by 1 for plain files. For interlaced ones a pixel fills the area that later passes would
    // have refined, 8 by 8 after the first pass alone.
    int cellWidth, cellHeight;     // what a known pixel stands for
    int rowsShown;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

ByteVector flipped(ByteVector bytes, std::size_t at)
{
    // XOR with a value other than zero changes the byte whatever it was, so the damage is certain.
    bytes[at] ^= 0x5A;
    return bytes;
}

// The file's IDAT chunks end after `rawBytes` of the rows; the trailer stays.
ByteVector idatEndingAfter(const ByteVector& file, std::size_t rawBytes)
{
    const std::size_t data = idatData(file);
    // Everything up to here is kept, then the chunk gets a new length and CRC. The chunk is thus
    // well formed, and what is missing shows up in the image data itself and not as a cut file.
    const std::size_t end = rawOffset(file, rawBytes);
    ByteVector out(file.begin(), file.begin() + std::ptrdiff_t(end));
    put32be(out, data - 8, std::uint32_t(end - data));
    const std::uint32_t crc = crcOf(out, data - 4, end - data + 4);
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(crc >> (24 - 8 * i)));
    // The complete IEND chunk: length 0, the type, and the CRC, which is the same in every file
    // because the chunk has no data.
    const ByteVector trailer = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

const std::vector<ArrivalCase>& arrivalCases()
{
    static const std::vector<ArrivalCase> cases = {
        {"CutInsideTheRows", [] { const ByteVector f = writePng(storedRecipe(false)); return cut(f, rawOffset(f, 7 * kCutRowBytes + 5)); },
         imaging::Shortfall::CutShort, 7.0 / kCutHeight, 1, 1, 7},
        {"CutRightAfterARow", [] { const ByteVector f = writePng(storedRecipe(false)); return cut(f, rawOffset(f, 13 * kCutRowBytes)); },
         imaging::Shortfall::CutShort, 13.0 / kCutHeight, 1, 1, 13},
        {"ImageDataEndsBeforeTheTrailer",
         [] { return idatEndingAfter(writePng(storedRecipe(false)), 11 * kCutRowBytes + 1); },
         imaging::Shortfall::CutShort, 11.0 / kCutHeight, 1, 1, 11},
        // IDAT chunks of 300 bytes: the third has a bad CRC, so only the rows
        // inside the first two (600 bytes less the zlib and block headers)
        // are shown, though the damage lies further on.
        {"ChunkWithAWrongCrc",
         [] {
             const ByteVector f = writePng(storedRecipe(false, 300));
             // Each chunk takes 300 + 12 bytes, so this lands in the middle of the third one's
             // data. The first two hold 600 - 2 - 5 = 593 bytes of rows, and 593 / 73 gives 8
             // whole rows.
             return flipped(f, idatData(f) + 2 * (300 + 12) + 150);
         },
         imaging::Shortfall::Damaged, 8.0 / kCutHeight, 1, 1, 8},
        {"UnknownFilterType",
         [] {
             ByteVector f = writePng(storedRecipe(false));
             // The filter byte of the sixth row. Type 9 does not exist, so the five rows above it
             // are the ones to be shown.
             const std::size_t at = rawOffset(f, 5 * kCutRowBytes);
             f[at] = 9;
             const std::size_t data = idatData(f);
             // Renews the chunk's CRC over its type and data, the length being read from 8 bytes
             // before the data. Otherwise the checksum would give the chunk away before the filter
             // type was looked at.
             put32be(f, data + imaging::be32(f.data() + data - 8), crcOf(f, data - 4, imaging::be32(f.data() + data - 8) + 4));
             return f;
         },
         imaging::Shortfall::Damaged, 5.0 / kCutHeight, 1, 1, 5},
        // Adam7: after four passes every other column of every fourth row.
        {"InterlacedCutAfterFourPasses",
         [] { const ByteVector f = writePng(storedRecipe(true)); return cut(f, rawOffset(f, passBytes(4) + 3)); },
         imaging::Shortfall::CutShort, 60.0 / (kCutWidth * kCutHeight), 2, 4, kCutHeight},
        // Two rows of the first pass: the picture's first sixteen rows, in
        // blocks of eight by eight.
        {"InterlacedCutInTheFirstPass",
         [] { const ByteVector f = writePng(storedRecipe(true)); return cut(f, rawOffset(f, 2 * (1 + 3 * 3) + 4)); },
         imaging::Shortfall::CutShort, 6.0 / (kCutWidth * kCutHeight), 8, 8, 16},
    };
    return cases;
}

class PngArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(PngArrival, ShowsWhatArrivedAndNothingElse)
{
    const ArrivalCase& c = GetParam();
    Picture out;
    // A partly arrived picture counts as Ok; the caller learns what is missing from completeness
    // and not from the status.
    ASSERT_EQ(png::decode(c.make(), {}, out), Status::Ok);
    EXPECT_EQ(out.completeness.shortfall, c.shortfall);
    EXPECT_NEAR(out.completeness.arrived, c.arrived, 1e-9);
    EXPECT_TRUE(shows(storedSource(), out, c.cellWidth, c.cellHeight, c.rowsShown));
}

INSTANTIATE_TEST_SUITE_P(Files, PngArrival, ::testing::ValuesIn(arrivalCases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(PngArrival, EveryCutShowsMoreOrFailsCleanly)
{
    const Picture source = makePicture(1100, 1000, PixelFormat::Rgb24, Pattern::Gradient);
    const ByteVector valid = encoded(source);
    // The trailer (IEND) carries no pixels; everything before it matters.
    double before = 0;
    // The step grows with n, giving 0, 1, 2, 3, 5, 7, 10, 14 and so on: every early cut that
    // matters for the headers, but few decodes of a large file. The bound keeps each cut short of
    // the data before the 12-byte trailer.
    for (std::size_t n = 0; n + 12 < valid.size(); n += 1 + n / 3) {
        Picture out;
        const Status s = png::decode(cut(valid, n), {}, out);
        if (s != Status::Ok) {
            EXPECT_EQ(s, Status::TruncatedData) << "cut at " << n;
            EXPECT_TRUE(out.empty());
            // Once some cut has shown rows, a longer one may not fail, since it holds everything
            // the shorter one did.
            EXPECT_EQ(before, 0) << "cut at " << n << " shows nothing, a shorter cut showed rows";
            continue;
        }
        ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort) << "cut at " << n;
        const double arrived = out.completeness.arrived;
        EXPECT_GE(arrived, before) << "cut at " << n;
        EXPECT_LT(arrived, 1) << "cut at " << n;
        before = arrived;
        // Turns the share back into whole rows, which works because our encoder's file is not
        // interlaced and rows count as complete or not at all.
        const int rows = int(std::lround(arrived * source.height()));
        EXPECT_TRUE(shows(source, out, 1, 1, rows)) << "cut at " << n;
    }
    // Keeps the loop from passing when every cut was refused or showed next to nothing.
    EXPECT_GT(before, 0.9);
}

TEST(PngArrival, AReducedDecodeOfACutFileShowsItsPartToo)
{
    const ByteVector f = writePng(storedRecipe(false));
    // Ten whole rows and two bytes of the eleventh. Reducing 24 by 20 to 6 by 5 takes blocks of 4
    // by 4, so 10 rows fill two blocks and leave the third half empty.
    const ByteVector file = cut(f, rawOffset(f, 10 * kCutRowBytes + 2));
    Picture out;
    ASSERT_EQ(png::decode(file, {6, 5}, out), Status::Ok);
    // Fixes the reduction at a factor of 4 in height, on which the limit of two shown rows below
    // depends.
    ASSERT_EQ(out.height(), 5);
    EXPECT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort);
    // Boxes of four rows: the first two are whole, the third lost its last
    // two rows and is not shown.
    const Picture expected = boxReduced(storedSource(), kCutWidth / 6, kCutHeight / 5);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            const std::uint8_t* p = out.pixels.row(y) + 4 * x;
            if (y >= 2) {
                // Only the alpha is checked here, since the colour of a transparent pixel means
                // nothing.
                EXPECT_EQ(p[3], 0) << x << "," << y;
                continue;
            }
            EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), rgbAt(expected, x, y)) << x << "," << y;
        }
}

// ------------------------------------------------------------------ corpus

}  // namespace
