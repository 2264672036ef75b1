// The GIF codec: round trips through the quantising encoder, its LZW code
// stream read back by giflib, its error-diffusing remap, decoder variants
// written here with giflib itself, reduced (first-passes-only) decoding, and
// files that are cut short or lie.

#include "imaging/core/Sinks.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/GifLzw.h"
#include "imaging/codecs/GifPalette.h"
#include "tests/support/Fixtures.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace testing_support::codec_test_names;
namespace gif = imaging::codecs::gif;

ByteVector encoded(const Picture& picture) { return testing_support::encodedWith(gif::encode, picture); }

Picture decoded(const ByteVector& bytes, DecodeRequest request = {})
{
    return testing_support::decodedWith(gif::decode, bytes, request);
}

// Pixel (x, y) widened to RGBA.
std::array<std::uint8_t, 4> rgba(const Picture& p, int x, int y)
{
    std::array<std::uint8_t, 4> out{};
    const std::size_t offset = std::size_t(x) * std::size_t(p.pixels.bytesPerPixel());
    imaging::convertRow(p.pixels.row(y) + offset, p.pixels.format(), out.data(), PixelFormat::Rgba32, 1);
    return out;
}

// ------------------------------------------------------------ round trips

struct RoundTripCase : PictureCase {
    PixelFormat decodedAs;
    double minPsnr;  // over the opaque pixels; infinity: exact
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class GifRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GifRoundTrip, KeepsColoursCloseAndTransparencyExact)
{
    const RoundTripCase& c = GetParam();
    const Picture original = c.picture(3);
    const Picture back = decoded(encoded(original));
    ASSERT_EQ(back.width(), original.width());
    ASSERT_EQ(back.height(), original.height());
    EXPECT_EQ(back.pixels.format(), c.decodedAs);
    double squared = 0;
    std::size_t opaque = 0;
    for (int y = 0; y < original.height(); ++y)
        for (int x = 0; x < original.width(); ++x) {
            const auto a = rgba(original, x, y);
            const auto b = rgba(back, x, y);
            if (a[3] < 128) {
                ASSERT_EQ(b[3], 0) << "x=" << x << " y=" << y;
                continue;
            }
            ASSERT_EQ(b[3], 255) << "x=" << x << " y=" << y;
            ++opaque;
            for (std::size_t ch = 0; ch < 3; ++ch)
                squared += (double(a[ch]) - b[ch]) * (double(a[ch]) - b[ch]);
        }
    if (opaque == 0)
        return;
    const double mse = squared / (3.0 * double(opaque));
    const double psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, c.minPsnr);
}

constexpr double kExact = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GifRoundTrip,
    ::testing::Values(
        RoundTripCase{{"OpaqueGradient", 64, 48, PixelFormat::Rgb24, Pattern::Gradient}, PixelFormat::Rgb24, 30},
        RoundTripCase{{"AlphaGradient", 64, 48, PixelFormat::Rgba32, Pattern::Gradient}, PixelFormat::Rgba32, 30},
        RoundTripCase{{"GreyGradientIsExact", 64, 48, PixelFormat::Gray8, Pattern::Gradient}, PixelFormat::Gray8,
                      kExact},
        RoundTripCase{{"GreyNoiseIsExact", 31, 17, PixelFormat::Gray8, Pattern::Noise}, PixelFormat::Gray8, kExact},
        RoundTripCase{{"PaletteLikeIsExact", 40, 30, PixelFormat::Rgb24, Pattern::FewColors}, PixelFormat::Rgb24,
                      kExact},
        RoundTripCase{{"PaletteLikeAlphaIsExact", 40, 30, PixelFormat::Rgba32, Pattern::FewColors},
                      PixelFormat::Rgba32, kExact},
        RoundTripCase{{"Noise", 33, 31, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24, 18},
        RoundTripCase{{"NoiseAlpha", 33, 31, PixelFormat::Rgba32, Pattern::Noise}, PixelFormat::Rgba32, 18},
        RoundTripCase{{"OnePixel", 1, 1, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24, kExact},
        RoundTripCase{{"OnePixelGrey", 1, 1, PixelFormat::Gray8, Pattern::Noise}, PixelFormat::Gray8, kExact},
        RoundTripCase{{"OneColumn", 1, 9, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24, kExact},
        RoundTripCase{{"OddWidth", 17, 5, PixelFormat::Rgb24, Pattern::Noise}, PixelFormat::Rgb24, kExact},
        RoundTripCase{{"SolidAlphaChannelUnused", 20, 10, PixelFormat::Rgba32, Pattern::Solid}, PixelFormat::Rgb24,
                      kExact},
        // Several remapping bands, with and without a transparent region.
        RoundTripCase{{"LargeGradient", 900, 700, PixelFormat::Rgb24, Pattern::Gradient}, PixelFormat::Rgb24, 30},
        RoundTripCase{{"LargeAlphaGradient", 700, 500, PixelFormat::Rgba32, Pattern::Gradient}, PixelFormat::Rgba32,
                      30}),
    [](const auto& instance) { return std::string(instance.param.name); });

// `count` distinct opaque colours, each used at least once.
Picture distinctColours(int count, bool withTransparentPixel)
{
    const int width = 32;
    const int height = (count + (withTransparentPixel ? 1 : 0) + width - 1) / width;
    Picture p;
    EXPECT_EQ(PixelBuffer::allocate(width, height, PixelFormat::Rgba32, p.pixels), Status::Ok);
    for (int i = 0; i < width * height; ++i) {
        const int c = std::min(i, count - 1);
        std::uint8_t* px = p.pixels.row(i / width) + std::size_t(i % width) * 4;
        px[0] = std::uint8_t(c % 256);
        px[1] = std::uint8_t(c / 256 * 100 + 7);
        px[2] = std::uint8_t(c * 7 % 256);
        px[3] = 255;
    }
    if (withTransparentPixel)
        std::memset(p.pixels.row(height - 1) + std::size_t(width - 1) * 4, 0, 4);
    return p;
}

struct PaletteLimitCase {
    const char* name;
    int colours;
    bool transparent;
    bool exact;
};

void PrintTo(const PaletteLimitCase& c, std::ostream* os) { *os << c.name; }

class GifPaletteLimit : public ::testing::TestWithParam<PaletteLimitCase> {};

TEST_P(GifPaletteLimit, ExactUpToWhatThePaletteHolds)
{
    const PaletteLimitCase& c = GetParam();
    const Picture original = distinctColours(c.colours, c.transparent);
    const Picture back = decoded(encoded(original));
    if (c.exact) {
        EXPECT_TRUE(samePixels(original, back));
        return;
    }
    EXPECT_FALSE(samePixels(original, back));
    EXPECT_GT(testing_support::psnr(original, back), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Counts, GifPaletteLimit,
                         ::testing::Values(PaletteLimitCase{"Opaque256", 256, false, true},
                                           PaletteLimitCase{"Opaque257", 257, false, false},
                                           PaletteLimitCase{"Transparent255", 255, true, true},
                                           PaletteLimitCase{"Transparent256", 256, true, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(GifEncode, WritesGif89a)
{
    const ByteVector file = encoded(makePicture(8, 8, PixelFormat::Rgb24, Pattern::Gradient));
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
}

TEST(GifEncode, EmptyPictureIsRefused)
{
    MemorySink sink;
    EXPECT_EQ(gif::encode(Picture{}, sink), Status::EmptyObject);
}

TEST(GifEncode, PictureBeyondTheFormatsSizesIsRefused)
{
    const Picture wide = makePicture(70000, 1, PixelFormat::Gray8, Pattern::Solid);
    MemorySink sink;
    EXPECT_EQ(gif::encode(wide, sink), Status::TooLarge);
    EXPECT_EQ(sink.size(), 0u);
}

// ------------------------------------------------------------------- LZW

// Pictures of at most 256 colours keep their exact colours, so their index
// streams are whatever the test draws: these exercise the LZW coder, and
// decoding them back runs giflib's decoder over its code stream.
struct LzwCase {
    const char* name;
    int width, height;
    int colours;        // distinct colours, drawn from a fixed list
    int runLength;      // pixels of one colour in a row; 1: every pixel drawn anew
};

void PrintTo(const LzwCase& c, std::ostream* os) { *os << c.name; }

// Colour number i, distinct for every i below 256 and never grey, so the
// file keeps them apart and the decoder gives them back as RGB.
std::array<std::uint8_t, 3> listColour(int i)
{
    return {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t((i * 97 + 13) % 256)};
}

Picture lzwPicture(const LzwCase& c)
{
    std::mt19937 random(std::uint32_t(c.width * 31 + c.height * 7 + c.colours));
    std::vector<std::uint8_t> values;
    values.reserve(std::size_t(c.width) * std::size_t(c.height) * 3);
    int current = 0;
    for (std::size_t i = 0, n = std::size_t(c.width) * std::size_t(c.height); i < n; ++i) {
        // The first pixels show every colour once, so the count is exact.
        if (i < std::size_t(c.colours))
            current = int(i);
        else if (i % std::size_t(c.runLength) == 0)
            current = int(random() % std::uint32_t(c.colours));
        const auto rgb = listColour(current);
        values.insert(values.end(), rgb.begin(), rgb.end());
    }
    return pictureFrom(c.width, c.height, PixelFormat::Rgb24, values);
}

class GifLzw : public ::testing::TestWithParam<LzwCase> {};

TEST_P(GifLzw, GiflibReadsBackEveryIndex)
{
    const Picture original = lzwPicture(GetParam());
    const Picture back = decoded(encoded(original));
    EXPECT_EQ(back.pixels.format(), PixelFormat::Rgb24);
    EXPECT_TRUE(samePixels(original, back));
}

TEST_P(GifLzw, FileIsTheSameForAnyNumberOfThreads)
{
    const Picture original = lzwPicture(GetParam());
    std::vector<ByteVector> files;
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
        MemorySink sink;
        ASSERT_EQ(gif::detail::encode(original, sink, threads), Status::Ok);
        files.push_back(sink.bytes());
    }
    for (std::size_t i = 1; i < files.size(); ++i)
        EXPECT_EQ(files[i], files[0]) << "thread count number " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzw,
    ::testing::Values(
        // The smallest code size (2 bits) serves one to four colours.
        LzwCase{"OneColour", 37, 23, 1, 1}, LzwCase{"TwoColours", 64, 64, 2, 1},
        LzwCase{"FourColours", 50, 40, 4, 1}, LzwCase{"FiveColours", 50, 40, 5, 1},
        // Random bytes fill the dictionary again and again: codes grow to
        // 12 bits and clear codes follow.
        LzwCase{"FullPaletteNoise", 300, 300, 256, 1}, LzwCase{"SeventeenColoursNoise", 211, 97, 17, 1},
        LzwCase{"OnePixelWide", 1, 5000, 256, 1}, LzwCase{"OnePixelHigh", 5000, 1, 256, 1},
        // Long runs make long strings; a run can cross rows and segments.
        LzwCase{"LongRuns", 2000, 700, 3, 100000}, LzwCase{"MediumRuns", 999, 333, 40, 77},
        // Several segments, joined at bit offsets that are not byte ones.
        LzwCase{"SegmentsOfNoise", 1024, 1100, 256, 1}, LzwCase{"SegmentsOfFewColours", 777, 1500, 6, 3}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --------------------------------------------------------------- remapping

Picture noisePicture(int width, int height, PixelFormat format, std::uint32_t seed)
{
    return makePicture(width, height, format, Pattern::Noise, seed);
}

gif::detail::Palette paletteOf(int opaque, bool transparent, std::uint32_t seed)
{
    std::mt19937 random(seed);
    gif::detail::Palette palette;
    for (int i = 0; i < opaque; ++i)
        for (int c = 0; c < 3; ++c)
            palette.colours[i][c] = std::uint8_t(random());
    palette.count = opaque;
    if (transparent)
        palette.transparentIndex = palette.count++;
    return palette;
}

PixelBuffer remapped(const Picture& picture, const gif::detail::Palette& palette, unsigned threads)
{
    PixelBuffer indices;
    EXPECT_EQ(PixelBuffer::allocate(picture.width(), picture.height(), PixelFormat::Gray8, indices), Status::Ok);
    EXPECT_EQ(gif::detail::remap(picture.pixels, palette, threads, indices), Status::Ok);
    return indices;
}

struct RemapCase {
    const char* name;
    int opaqueEntries;
    bool transparent;
    PixelFormat format;
};

void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class GifRemap : public ::testing::TestWithParam<RemapCase> {};

TEST_P(GifRemap, IndicesStayInThePaletteAndTransparencyIsExact)
{
    const RemapCase& c = GetParam();
    const Picture picture = noisePicture(157, 93, c.format, 11);
    const gif::detail::Palette palette = paletteOf(c.opaqueEntries, c.transparent, 5);
    const PixelBuffer indices = remapped(picture, palette, 4);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const int index = indices.row(y)[x];
            ASSERT_LT(index, palette.count) << "x=" << x << " y=" << y;
            const bool clear = c.format == PixelFormat::Rgba32 && rgba(picture, x, y)[3] < 128;
            if (c.transparent) {
                ASSERT_EQ(index == palette.transparentIndex, clear) << "x=" << x << " y=" << y;
            }
        }
}

TEST_P(GifRemap, ColoursOfThePaletteFindThemselves)
{
    const RemapCase& c = GetParam();
    const gif::detail::Palette palette = paletteOf(c.opaqueEntries, c.transparent, 9);
    // Every pixel is one of the palette's opaque colours: no error to pass on.
    std::mt19937 random(3);
    const int width = 120, height = 80;
    std::vector<std::uint8_t> values;
    std::vector<int> drawn;
    for (int i = 0; i < width * height; ++i) {
        int entry = int(random() % std::uint32_t(palette.count));
        if (entry == palette.transparentIndex)
            entry = 0;
        drawn.push_back(entry);
        values.insert(values.end(), palette.colours[entry], palette.colours[entry] + 3);
    }
    const PixelBuffer indices = remapped(pictureFrom(width, height, PixelFormat::Rgb24, values), palette, 3);
    for (int i = 0; i < width * height; ++i)
        ASSERT_EQ(int(indices.row(i / width)[i % width]), drawn[std::size_t(i)]) << "pixel " << i;
}

TEST_P(GifRemap, IndicesAreTheSameForAnyNumberOfThreads)
{
    const RemapCase& c = GetParam();
    // Tall enough for several bands.
    const Picture picture = noisePicture(200, 4000, c.format, 17);
    const gif::detail::Palette palette = paletteOf(c.opaqueEntries, c.transparent, 23);
    const PixelBuffer one = remapped(picture, palette, 1);
    for (unsigned threads : {2u, 7u, 16u}) {
        const PixelBuffer more = remapped(picture, palette, threads);
        EXPECT_EQ(std::memcmp(one.data(), more.data(), one.byteSize()), 0) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Palettes, GifRemap,
    ::testing::Values(RemapCase{"OneEntry", 1, false, PixelFormat::Rgb24},
                      RemapCase{"ThreeEntries", 3, false, PixelFormat::Rgb24},
                      RemapCase{"HundredEntries", 100, false, PixelFormat::Rgb24},
                      RemapCase{"FullPalette", 256, false, PixelFormat::Rgb24},
                      RemapCase{"FiveAndTransparent", 5, true, PixelFormat::Rgba32},
                      RemapCase{"FullAndTransparent", 255, true, PixelFormat::Rgba32}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Opaque pixels with transparent neighbours all round, above and before
// them, receive no error: each must get exactly its nearest entry.
struct NearestCase {
    const char* name;
    int spread;  // palette colours within this of a centre (256: anywhere)
};

void PrintTo(const NearestCase& c, std::ostream* os) { *os << c.name; }

class GifNearest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(GifNearest, IsolatedPixelsGetTheirNearestEntry)
{
    const int spread = GetParam().spread;
    std::mt19937 random(41);
    auto around = [&](int centre) {
        return spread >= 256 ? std::uint8_t(random())
                             : std::uint8_t(centre - spread / 2 + int(random() % unsigned(spread)));
    };
    gif::detail::Palette palette;
    palette.count = 200;
    for (int i = 0; i < palette.count; ++i) {
        palette.colours[i][0] = around(100);
        palette.colours[i][1] = around(150);
        palette.colours[i][2] = around(60);
    }
    palette.transparentIndex = palette.count++;
    const int width = 240, height = 240;
    std::vector<std::uint8_t> values(std::size_t(width) * height * 4, 0);
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            std::uint8_t* p = &values[(std::size_t(y) * width + std::size_t(x)) * 4];
            // Most near the palette's colours, some anywhere.
            const bool anywhere = random() % 4 == 0;
            p[0] = anywhere ? std::uint8_t(random()) : around(100);
            p[1] = anywhere ? std::uint8_t(random()) : around(150);
            p[2] = anywhere ? std::uint8_t(random()) : around(60);
            p[3] = 255;
        }
    const PixelBuffer indices = remapped(pictureFrom(width, height, PixelFormat::Rgba32, values), palette, 4);
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            const std::uint8_t* p = &values[(std::size_t(y) * width + std::size_t(x)) * 4];
            int best = 0;
            long bestDistance = std::numeric_limits<long>::max();
            for (int i = 0; i < palette.count - 1; ++i) {
                long d = 0;
                for (int c = 0; c < 3; ++c)
                    d += long(p[c] - palette.colours[i][c]) * (p[c] - palette.colours[i][c]);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            ASSERT_EQ(int(indices.row(y)[x]), best) << "x=" << x << " y=" << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Palettes, GifNearest,
                         ::testing::Values(NearestCase{"SpreadOverTheCube", 256}, NearestCase{"Crowded", 40},
                                           NearestCase{"VeryCrowded", 12}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(GifRemapOther, ThePaletteOfAnEqualPairGivesTheLowerIndex)
{
    gif::detail::Palette palette;
    palette.count = 3;
    const std::uint8_t twice[3] = {10, 200, 30};
    std::memcpy(palette.colours[1], twice, 3);
    std::memcpy(palette.colours[2], twice, 3);
    const PixelBuffer indices = remapped(pictureFrom(2, 1, PixelFormat::Rgb24, {10, 200, 30, 10, 200, 30}), palette, 1);
    EXPECT_EQ(indices.row(0)[0], 1);
    EXPECT_EQ(indices.row(0)[1], 1);
}

// Pure red's answer, entry 0, is what an empty slot of the dither's kept
// answers holds; black's, entry 0, is all zeros. Every corner of the colour
// cube, in a palette that holds them all (black first, red elsewhere),
// finds its own entry, whatever answers were kept before.
TEST(GifRemapOther, TheColourCubesCornersFindTheirOwnEntries)
{
    gif::detail::Palette palette;
    palette.count = 8;
    std::vector<std::uint8_t> rgb, rgbOpaque;
    for (int i = 0; i < palette.count; ++i) {
        const std::uint8_t corner[3] = {std::uint8_t(i & 4 ? 255 : 0), std::uint8_t(i & 2 ? 255 : 0),
                                        std::uint8_t(i & 1 ? 255 : 0)};
        std::memcpy(palette.colours[i], corner, 3);
        rgb.insert(rgb.end(), corner, corner + 3);
        rgbOpaque.insert(rgbOpaque.end(), corner, corner + 3);
        rgbOpaque.push_back(255);
    }
    const Picture rgbPicture = pictureFrom(palette.count, 1, PixelFormat::Rgb24, rgb);
    const Picture rgbaPicture = pictureFrom(palette.count, 1, PixelFormat::Rgba32, rgbOpaque);
    for (const Picture* picture : {&rgbPicture, &rgbaPicture}) {
        const PixelBuffer indices = remapped(*picture, palette, 1);
        for (int i = 0; i < palette.count; ++i)
            EXPECT_EQ(int(indices.row(0)[i]), i)
                << "corner " << i << ", " << picture->pixels.bytesPerPixel() << " bytes a pixel";
    }
}

TEST(GifRemapOther, APaletteWithoutAnOpaqueEntryIsRefused)
{
    const Picture picture = noisePicture(8, 8, PixelFormat::Rgba32, 1);
    PixelBuffer indices;
    ASSERT_EQ(PixelBuffer::allocate(8, 8, PixelFormat::Gray8, indices), Status::Ok);
    gif::detail::Palette onlyClear;
    onlyClear.count = 1;
    onlyClear.transparentIndex = 0;
    EXPECT_EQ(gif::detail::remap(picture.pixels, onlyClear, 2, indices), Status::InvalidParameter);
}

TEST(GifEncode, PaletteSeesEveryPhaseOfAFinePattern)
{
    // Two gradients woven as a checkerboard, large enough that the palette
    // is learnt from a sample: a grid whose steps are all even would see
    // only one of them (about 11 dB).
    const int size = 800;
    std::vector<std::uint8_t> values;
    values.reserve(std::size_t(size) * size * 3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            if ((x + y) % 2 == 0)
                values.insert(values.end(), {std::uint8_t(x * 255 / size), 40, 60});
            else
                values.insert(values.end(), {30, std::uint8_t(y * 255 / size), 200});
        }
    const Picture woven = pictureFrom(size, size, PixelFormat::Rgb24, values);
    EXPECT_GT(testing_support::psnr(woven, decoded(encoded(woven))), 40.0);
}

TEST(GifEncode, QuantisedFileIsTheSameForAnyNumberOfThreads)
{
    // Far more than 256 colours, and large enough for several bands,
    // k-means jobs and LZW segments.
    const Picture picture = makePicture(900, 1300, PixelFormat::Rgba32, Pattern::Gradient, 5);
    std::vector<ByteVector> files;
    for (unsigned threads : {1u, 2u, 15u}) {
        MemorySink sink;
        ASSERT_EQ(gif::detail::encode(picture, sink, threads), Status::Ok);
        files.push_back(sink.bytes());
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(files[2], files[0]);
}

// ------------------------------------------------------- decoder variants

struct FrameRecipe {
    int left = 0, top = 0, width = 1, height = 1;
    bool interlaced = false;
    std::vector<GifColorType> localMap;
    int transparent = -1;
    ByteVector indices;  // rows top to bottom
};

struct GifRecipe {
    int screenWidth = 1, screenHeight = 1;
    std::vector<GifColorType> globalMap;
    bool comment = false;  // an extension to skip before the first frame
    std::vector<FrameRecipe> frames;
};

int appendBytes(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<ByteVector*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// giflib wants maps of a power-of-two size; the rest is black.
ColorMapObject* makeMap(const std::vector<GifColorType>& colours)
{
    if (colours.empty())
        return nullptr;
    int size = 2;
    while (size < int(colours.size()))
        size *= 2;
    std::vector<GifColorType> padded = colours;
    padded.resize(std::size_t(size), GifColorType{0, 0, 0});
    return GifMakeMapObject(size, padded.data());
}

ByteVector writeGif(const GifRecipe& recipe)
{
    ByteVector out;
    int error = 0;
    GifFileType* g = EGifOpen(&out, appendBytes, &error);
    EGifSetGifVersion(g, true);
    ColorMapObject* global = makeMap(recipe.globalMap);
    EXPECT_EQ(EGifPutScreenDesc(g, recipe.screenWidth, recipe.screenHeight, 8, 0, global), GIF_OK);
    GifFreeMapObject(global);
    if (recipe.comment) {
        EXPECT_EQ(EGifPutComment(g, "made by the test"), GIF_OK);
    }
    for (const FrameRecipe& f : recipe.frames) {
        if (f.transparent >= 0) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = f.transparent;
            GifByteType ext[4];
            const std::size_t n = EGifGCBToExtension(&gcb, ext);
            EXPECT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext), GIF_OK);
        }
        ColorMapObject* local = makeMap(f.localMap);
        EXPECT_EQ(EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlaced, local), GIF_OK);
        GifFreeMapObject(local);
        ByteVector rows = f.indices;
        auto line = [&](int y) {
            EXPECT_EQ(EGifPutLine(g, rows.data() + std::size_t(y) * std::size_t(f.width), f.width), GIF_OK);
        };
        if (f.interlaced) {
            for (const auto& [start, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}})
                for (int y = start; y < f.height; y += step)
                    line(y);
        } else {
            for (int y = 0; y < f.height; ++y)
                line(y);
        }
    }
    EXPECT_EQ(EGifCloseFile(g, &error), GIF_OK);
    return out;
}

void patchScreen(ByteVector& file, int width, int height)
{
    file[6] = std::uint8_t(width);
    file[7] = std::uint8_t(width >> 8);
    file[8] = std::uint8_t(height);
    file[9] = std::uint8_t(height >> 8);
}

// The first image descriptor's size, in a file with a four-colour global map
// and nothing between it and the first frame.
void patchFrameSize(ByteVector& file, int width, int height)
{
    constexpr std::size_t kDescriptor = 13 + 4 * 3;
    ASSERT_EQ(file[kDescriptor], 0x2C);
    file[kDescriptor + 5] = std::uint8_t(width);
    file[kDescriptor + 6] = std::uint8_t(width >> 8);
    file[kDescriptor + 7] = std::uint8_t(height);
    file[kDescriptor + 8] = std::uint8_t(height >> 8);
}

const std::vector<GifColorType> kRgbMap = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {90, 80, 70}};

// One frame on a screen, with kRgbMap as the global map.
ByteVector oneFrameGif(int screenWidth, int screenHeight, FrameRecipe frame)
{
    GifRecipe s;
    s.screenWidth = screenWidth;
    s.screenHeight = screenHeight;
    s.globalMap = kRgbMap;
    s.frames.push_back(std::move(frame));
    return writeGif(s);
}

struct OpaquePixel {
    int x, y;
    GifColorType colour;
};

// A transparent screen with these pixels opaque on it.
Picture onTransparentScreen(int width, int height, const std::vector<OpaquePixel>& opaque)
{
    std::vector<std::uint8_t> v(std::size_t(width) * std::size_t(height) * 4, 0);
    for (const OpaquePixel& o : opaque) {
        std::uint8_t* p = &v[(std::size_t(o.y) * std::size_t(width) + std::size_t(o.x)) * 4];
        p[0] = o.colour.Red;
        p[1] = o.colour.Green;
        p[2] = o.colour.Blue;
        p[3] = 255;
    }
    return pictureFrom(width, height, PixelFormat::Rgba32, v);
}

// A transparent screen with an opaque rectangle of one colour on it.
Picture onTransparentScreen(int width, int height, int left, int top, int w, int h, GifColorType colour)
{
    std::vector<OpaquePixel> opaque;
    for (int y = top; y < top + h; ++y)
        for (int x = left; x < left + w; ++x)
            opaque.push_back({x, y, colour});
    return onTransparentScreen(width, height, opaque);
}

struct VariantCase {
    const char* name;
    std::function<ByteVector()> file;
    std::function<Picture()> expected;
};

ByteVector rowsOf(int width, int height, int modulo)
{
    ByteVector v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v.push_back(std::uint8_t((x + 2 * y) % modulo));
    return v;
}

const std::vector<VariantCase>& variantCases()
{
    static const std::vector<VariantCase> cases = {
        {"FrameAtOffsetOnLargerScreen",
         [] { return oneFrameGif(4, 3, {2, 1, 2, 2, false, {}, -1, {0, 1, 2, 3}}); },
         [] {
             return onTransparentScreen(4, 3,
                                        {{2, 1, kRgbMap[0]}, {3, 1, kRgbMap[1]}, {2, 2, kRgbMap[2]}, {3, 2, kRgbMap[3]}});
         }},
        {"TransparentIndexAfterAComment",
         [] {
             GifRecipe s;
             s.screenWidth = 3;
             s.globalMap = kRgbMap;
             s.comment = true;
             s.frames.push_back({0, 0, 3, 1, false, {}, 1, {0, 1, 2}});
             return writeGif(s);
         },
         [] { return pictureFrom(3, 1, PixelFormat::Rgba32, {200, 0, 0, 255, 0, 0, 0, 0, 0, 0, 200, 255}); }},
        {"TransparentIndexUnusedIsOpaque",
         [] {
             GifRecipe s;
             s.screenWidth = 2;
             s.globalMap = kRgbMap;
             s.frames.push_back({0, 0, 2, 1, false, {}, 3, {0, 1}});
             return writeGif(s);
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgb24, {200, 0, 0, 0, 200, 0}); }},
        {"LocalMapWins",
         [] {
             GifRecipe s;
             s.screenWidth = 2;
             s.globalMap = kRgbMap;
             s.frames.push_back({0, 0, 2, 1, false, {{1, 2, 3}, {4, 5, 6}}, -1, {1, 0}});
             return writeGif(s);
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgb24, {4, 5, 6, 1, 2, 3}); }},
        {"InterlacedRowsComeBackInOrder",
         [] {
             GifRecipe s;
             s.screenWidth = 3;
             s.screenHeight = 11;
             s.globalMap = {{0, 0, 0}, {60, 60, 60}, {120, 120, 120}, {180, 180, 180}, {240, 240, 240}};
             s.frames.push_back({0, 0, 3, 11, true, {}, -1, rowsOf(3, 11, 5)});
             return writeGif(s);
         },
         [] {
             std::vector<std::uint8_t> v;
             for (std::uint8_t i : rowsOf(3, 11, 5))
                 v.push_back(std::uint8_t(i * 60));
             return pictureFrom(3, 11, PixelFormat::Gray8, v);
         }},
        {"OversizeFrameIsClipped",
         [] {
             GifRecipe s;
             s.screenWidth = 6;
             s.screenHeight = 5;
             s.globalMap = kRgbMap;
             s.frames.push_back({0, 0, 6, 5, false, {}, -1, rowsOf(6, 5, 4)});
             ByteVector file = writeGif(s);
             patchScreen(file, 4, 3);
             return file;
         },
         [] {
             std::vector<std::uint8_t> v;
             const ByteVector all = rowsOf(6, 5, 4);
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 4; ++x) {
                     const GifColorType c = kRgbMap[all[std::size_t(y * 6 + x)]];
                     v.insert(v.end(), {c.Red, c.Green, c.Blue});
                 }
             return pictureFrom(4, 3, PixelFormat::Rgb24, v);
         }},
        {"FrameHangingOverTheEdge",
         [] {
             GifRecipe s;
             s.screenWidth = 3;
             s.screenHeight = 2;
             s.globalMap = kRgbMap;
             s.frames.push_back({1, 1, 1, 1, false, {}, -1, {2}});
             s.frames[0].width = 3;
             s.frames[0].height = 2;
             s.frames[0].indices = {0, 1, 2, 3, 0, 1};
             return writeGif(s);
         },
         [] { return onTransparentScreen(3, 2, {{1, 1, kRgbMap[0]}, {2, 1, kRgbMap[1]}}); }},
        {"ZeroScreenTakesTheFrameSize",
         [] {
             GifRecipe s;
             s.screenWidth = 2;
             s.screenHeight = 2;
             s.globalMap = kRgbMap;
             s.frames.push_back({0, 0, 2, 2, false, {}, -1, {3, 2, 1, 0}});
             ByteVector file = writeGif(s);
             patchScreen(file, 0, 0);
             return file;
         },
         [] { return pictureFrom(2, 2, PixelFormat::Rgb24, {90, 80, 70, 0, 0, 200, 0, 200, 0, 200, 0, 0}); }},
        // Screens that cost far more than their frame are cropped to it; see
        // kFreeScreenPixels and kScreenPerFramePixels in the decoder.
        {"HugeScreenIsCroppedToItsFrame",
         [] { return oneFrameGif(16384, 16384, {8000, 9000, 2, 2, false, {}, -1, {0, 1, 2, 3}}); },
         [] { return pictureFrom(2, 2, PixelFormat::Rgb24, {200, 0, 0, 0, 200, 0, 0, 0, 200, 90, 80, 70}); }},
        {"HugeScreenIsCroppedToThePartOfTheFrameOnIt",
         [] { return oneFrameGif(16384, 16384, {16382, 16383, 3, 2, false, {}, -1, {0, 1, 2, 3, 0, 1}}); },
         [] { return pictureFrom(2, 1, PixelFormat::Rgb24, {200, 0, 0, 0, 200, 0}); }},
        {"ScreenAtTheFreeSizeKeepsItsMargins",
         [] { return oneFrameGif(2048, 2048, {3, 2, 1, 1, false, {}, -1, {1}}); },
         [] { return onTransparentScreen(2048, 2048, 3, 2, 1, 1, {0, 200, 0}); }},
        {"LargeScreenUpToSixteenFramesKeepsItsMargins",
         [] { return oneFrameGif(4096, 1040, {100, 7, 1040, 260, false, {}, -1, ByteVector(1040 * 260, 2)}); },
         [] { return onTransparentScreen(4096, 1040, 100, 7, 1040, 260, {0, 0, 200}); }},
        {"OnlyTheFirstFrame",
         [] {
             GifRecipe s;
             s.screenWidth = 2;
             s.globalMap = kRgbMap;
             s.frames.push_back({0, 0, 2, 1, false, {}, -1, {0, 1}});
             s.frames.push_back({0, 0, 2, 1, false, {}, -1, {2, 3}});
             return writeGif(s);
         },
         [] { return pictureFrom(2, 1, PixelFormat::Rgb24, {200, 0, 0, 0, 200, 0}); }},
    };
    return cases;
}

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class GifVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(GifVariant, DecodesAsExpected)
{
    const VariantCase& c = GetParam();
    const ByteVector file = c.file();
    const Picture expected = c.expected();
    const Picture back = decoded(file);
    EXPECT_EQ(back.pixels.format(), expected.pixels.format());
    EXPECT_TRUE(samePixels(expected, back));
}

INSTANTIATE_TEST_SUITE_P(Files, GifVariant, ::testing::ValuesIn(variantCases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(GifDecode, SniffWantsAGifSignature)
{
    EXPECT_TRUE(gif::sniff(Bytes(reinterpret_cast<const std::uint8_t*>("GIF89a"), 6)));
    EXPECT_TRUE(gif::sniff(Bytes(reinterpret_cast<const std::uint8_t*>("GIF87a"), 6)));
    EXPECT_FALSE(gif::sniff(Bytes(reinterpret_cast<const std::uint8_t*>("GIF88a"), 6)));
    EXPECT_FALSE(gif::sniff(Bytes(reinterpret_cast<const std::uint8_t*>("GIF8"), 4)));
}

// ------------------------------------------------------- reduced decoding

struct ReducedCase {
    const char* name;
    int width, height;
    int targetWidth, targetHeight;
    int expectedHeight;  // 0: the full height
};

void PrintTo(const ReducedCase& c, std::ostream* os) { *os << c.name; }

class GifReduced : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(GifReduced, OurInterlacedFilesStopAfterThePassesNeeded)
{
    const ReducedCase& c = GetParam();
    const ByteVector file = encoded(makePicture(c.width, c.height, PixelFormat::Rgb24, Pattern::Gradient));
    const Picture full = decoded(file);
    const Picture small = decoded(file, {c.targetWidth, c.targetHeight});
    ASSERT_FALSE(small.empty());
    EXPECT_GE(small.width(), std::min(c.targetWidth, c.width));
    EXPECT_GE(small.height(), std::min(c.targetHeight, c.height));
    EXPECT_EQ(small.height(), c.expectedHeight ? c.expectedHeight : c.height);
    // Every kept row is the full picture's row, averaged across.
    const int fy = (c.height + small.height() - 1) / small.height();
    const int fx = (c.width + small.width() - 1) / small.width();
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x) {
            const int x0 = x * fx, x1 = std::min(c.width, x0 + fx);
            for (std::size_t ch = 0; ch < 3; ++ch) {
                int sum = 0;
                for (int sx = x0; sx < x1; ++sx)
                    sum += rgba(full, sx, y * fy)[ch];
                const int n = x1 - x0;
                ASSERT_EQ(int(rgba(small, x, y)[ch]), (sum + n / 2) / n) << "x=" << x << " y=" << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Targets, GifReduced,
                         ::testing::Values(ReducedCase{"FirstPass", 400, 320, 50, 40, 40},
                                           ReducedCase{"TwoPasses", 400, 320, 50, 60, 80},
                                           ReducedCase{"ThreePasses", 400, 321, 50, 150, 161},
                                           ReducedCase{"AllPasses", 400, 320, 50, 200, 0},
                                           ReducedCase{"TargetLargerThanPicture", 40, 30, 400, 300, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(GifReducedOther, NonInterlacedFilesDecodeWhole)
{
    GifRecipe s;
    s.screenWidth = 40;
    s.screenHeight = 32;
    s.globalMap = kRgbMap;
    s.frames.push_back({0, 0, 40, 32, false, {}, -1, rowsOf(40, 32, 4)});
    const ByteVector file = writeGif(s);
    EXPECT_TRUE(samePixels(decoded(file), decoded(file, {5, 4})));
}

// ------------------------------------------- LZW minimum code sizes above 8

// Code streams joined bit to bit, least significant first, as bytes.
class JoinedStreams {
public:
    Status append(const gif::detail::CodeStream& stream)
    {
        for (std::uint64_t bit = 0; bit < stream.bits; ++bit) {
            pending_ |= ((stream.words[bit / 32] >> (bit % 32)) & 1u) << count_;
            if (++count_ == 8) {
                bytes_.push_back(std::uint8_t(pending_));
                pending_ = 0;
                count_ = 0;
            }
        }
        return Status::Ok;
    }
    ByteVector bytes() const
    {
        ByteVector out = bytes_;
        if (count_ > 0)
            out.push_back(std::uint8_t(pending_));
        return out;
    }

private:
    ByteVector bytes_;
    std::uint32_t pending_ = 0;
    int count_ = 0;
};

// Bytes cut into sub-blocks of at most 255, then the empty one that ends them.
ByteVector subBlocks(const ByteVector& data)
{
    ByteVector out;
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
}

// Our encoder's LZW of these indices (stored order) at any minimum code size.
ByteVector lzwOf(const PixelBuffer& indices, int minCodeSize, bool interlaced = false)
{
    std::vector<int> rows;
    const std::pair<int, int> passes[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    if (interlaced) {
        for (const auto& [start, step] : passes)
            for (int y = start; y < indices.height(); y += step)
                rows.push_back(y);
    } else {
        for (int y = 0; y < indices.height(); ++y)
            rows.push_back(y);
    }
    JoinedStreams joined;
    EXPECT_EQ(gif::detail::compressRows(indices, rows, minCodeSize, 2,
                                        [&](const gif::detail::CodeStream& stream) { return joined.append(stream); }),
              Status::Ok);
    return joined.bytes();
}

// A GIF of one full-screen image with a 256-colour global table (colour i
// is listColour(i)) and the given image data, written byte by byte since
// giflib writes no code size above 8.
ByteVector gifWithData(int width, int height, int minCodeSize, const ByteVector& lzw, bool interlaced = false,
                       int transparent = -1)
{
    ByteWriter w;
    w.raw({'G', 'I', 'F', '8', '9', 'a'}).u16(unsigned(width)).u16(unsigned(height)).u8(0xF7).u8(0).u8(0);
    for (int i = 0; i < 256; ++i) {
        const auto c = listColour(i);
        w.u8(c[0]).u8(c[1]).u8(c[2]);
    }
    if (transparent >= 0)
        w.raw({0x21, 0xF9, 4, 1, 0, 0, std::uint8_t(transparent), 0});
    w.u8(0x2C).u16(0).u16(0).u16(unsigned(width)).u16(unsigned(height)).u8(interlaced ? 0x40 : 0);
    w.u8(unsigned(minCodeSize)).raw(subBlocks(lzw)).u8(0x3B);
    return w.take();
}

// Indices below `colours`, in runs of `run` along the rows.
PixelBuffer indexPattern(int width, int height, int colours, int run, std::uint32_t seed)
{
    std::mt19937 random(seed);
    PixelBuffer indices;
    EXPECT_EQ(PixelBuffer::allocate(width, height, PixelFormat::Gray8, indices), Status::Ok);
    int current = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if ((y * width + x) % run == 0)
                current = int(random() % std::uint32_t(colours));
            indices.row(y)[x] = std::uint8_t(current);
        }
    return indices;
}

struct CodeSizeCase {
    const char* name;
    int minCodeSize;
    int width, height;
    int colours, run;
    bool interlaced;
};

void PrintTo(const CodeSizeCase& c, std::ostream* os) { *os << c.name; }

class GifLzwReader : public ::testing::TestWithParam<CodeSizeCase> {};

// Our reader gives back every index our encoder wrote, at every code size:
// the sizes giflib reads too, and those it refuses.
TEST_P(GifLzwReader, ReadsBackEveryIndex)
{
    const CodeSizeCase& c = GetParam();
    const PixelBuffer indices = indexPattern(c.width, c.height, c.colours, c.run, 5);
    const ByteVector data = subBlocks(lzwOf(indices, c.minCodeSize));
    gif::detail::LzwDecoder reader(data, c.minCodeSize);
    std::vector<std::uint16_t> row(std::size_t(c.width));
    for (int y = 0; y < c.height; ++y) {
        ASSERT_EQ(reader.read(row.data(), row.size()), Status::Ok) << "row " << y;
        for (int x = 0; x < c.width; ++x)
            ASSERT_EQ(row[std::size_t(x)], indices.row(y)[x]) << x << "," << y;
    }
}

// The decoder shows such files as giflib shows the same pixels at code size 8.
TEST_P(GifLzwReader, DecodesTheFileAsItsCodeSize8Twin)
{
    const CodeSizeCase& c = GetParam();
    const PixelBuffer indices = indexPattern(c.width, c.height, c.colours, c.run, 9);
    Picture expected, actual;
    ASSERT_EQ(gif::decode(gifWithData(c.width, c.height, 8, lzwOf(indices, 8, c.interlaced), c.interlaced), {},
                          expected),
              Status::Ok);
    ASSERT_EQ(gif::decode(gifWithData(c.width, c.height, c.minCodeSize, lzwOf(indices, c.minCodeSize, c.interlaced),
                                      c.interlaced),
                          {}, actual),
              Status::Ok);
    EXPECT_TRUE(samePixels(expected, actual));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzwReader,
    ::testing::Values(CodeSizeCase{"size_2_four_colours", 2, 61, 40, 4, 1, false},
                      CodeSizeCase{"size_5_runs", 5, 200, 30, 32, 9, false},
                      CodeSizeCase{"size_8_noise", 8, 300, 200, 256, 1, false},
                      CodeSizeCase{"size_9_noise", 9, 300, 200, 256, 1, false},
                      CodeSizeCase{"size_10_few_colours", 10, 123, 77, 5, 3, true},
                      CodeSizeCase{"size_11_noise", 11, 400, 300, 256, 1, false},
                      CodeSizeCase{"size_11_long_runs", 11, 2000, 50, 3, 5000, true},
                      // Several of the encoder's segments, each ending in a clear code.
                      CodeSizeCase{"size_11_segments", 11, 1024, 1100, 200, 2, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Literal codes, each 12 bits wide from the start at code size 11.
ByteVector literalCodes(const std::vector<unsigned>& codes)
{
    ByteVector out;
    std::uint32_t pending = 0;
    int count = 0;
    for (unsigned code : codes) {
        pending |= code << count;
        for (count += 12; count >= 8; count -= 8, pending >>= 8)
            out.push_back(std::uint8_t(pending));
    }
    if (count > 0)
        out.push_back(std::uint8_t(pending));
    return out;
}

TEST(GifCodeSize11, IndicesPastTheColourTableAreBlackAndTheTransparentOneClear)
{
    constexpr unsigned kClear = 2048, kEnd = 2049;
    const ByteVector file = gifWithData(4, 1, 11, literalCodes({kClear, 7, 300, 2047, 9, kEnd}), false, 9);
    Picture p;
    ASSERT_EQ(gif::decode(file, {}, p), Status::Ok);
    ASSERT_EQ(p.pixels.format(), PixelFormat::Rgba32);
    const auto seven = listColour(7);
    EXPECT_EQ(rgba(p, 0, 0), (std::array<std::uint8_t, 4>{seven[0], seven[1], seven[2], 255}));
    EXPECT_EQ(rgba(p, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(rgba(p, 2, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(rgba(p, 3, 0)[3], 0);
}

TEST(GifCodeSize11, ReducedDecodeReadsTheFirstPasses)
{
    const PixelBuffer indices = indexPattern(640, 480, 256, 1, 3);
    const ByteVector file = gifWithData(640, 480, 11, lzwOf(indices, 11, true), true);
    Picture full, reduced;
    ASSERT_EQ(gif::decode(file, {}, full), Status::Ok);
    ASSERT_EQ(gif::decode(file, DecodeRequest{80, 60}, reduced), Status::Ok);
    EXPECT_GE(reduced.width(), 80);
    EXPECT_GE(reduced.height(), 60);
    EXPECT_LT(reduced.height(), 480);
}

struct BadCodeCase {
    const char* name;
    std::function<ByteVector()> make;
    Status expected;
};

void PrintTo(const BadCodeCase& c, std::ostream* os) { *os << c.name; }

class GifBadCodes : public ::testing::TestWithParam<BadCodeCase> {};

TEST_P(GifBadCodes, FailWithTheirStatus)
{
    Picture out;
    EXPECT_EQ(gif::decode(GetParam().make(), {}, out), GetParam().expected);
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifBadCodes,
    ::testing::Values(
        // Codes of 13 bits do not exist.
        BadCodeCase{"code_size_12", [] { return gifWithData(4, 1, 12, literalCodes({4096, 1, 2, 3, 4})); },
                    Status::CorruptData},
        // An entry the dictionary has not made yet.
        BadCodeCase{"code_ahead_of_the_dictionary",
                    [] { return gifWithData(4, 1, 11, literalCodes({2048, 7, 3000, 1, 2049})); },
                    Status::CorruptData},
        BadCodeCase{"end_code_before_the_last_pixel",
                    [] { return gifWithData(4, 1, 11, literalCodes({2048, 7, 8, 2049})); }, Status::TruncatedData},
        BadCodeCase{"data_cut_before_the_first_row_ends",
                    [] {
                        ByteVector file = gifWithData(300, 200, 11, lzwOf(indexPattern(300, 200, 256, 1, 1), 11));
                        file.resize(file.size() / 500);
                        return file;
                    },
                    Status::TruncatedData}),
    [](const auto& instance) { return std::string(instance.param.name); });


// ------------------------------------------------------------- bad input

ByteVector cut(const ByteVector& v, std::size_t n) { return ByteVector(v.begin(), v.begin() + std::ptrdiff_t(n)); }

ByteVector smallGif()
{
    GifRecipe s;
    s.screenWidth = 30;
    s.screenHeight = 20;
    s.globalMap = kRgbMap;
    s.frames.push_back({0, 0, 30, 20, true, {}, -1, rowsOf(30, 20, 4)});
    return writeGif(s);
}

struct BadCase {
    const char* name;
    std::function<ByteVector()> make;
    Status expected;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class GifBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(GifBadInput, FailsWithStatus)
{
    const ByteVector file = GetParam().make();
    Picture out;
    EXPECT_EQ(gif::decode(file, {}, out), GetParam().expected);
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifBadInput,
    ::testing::Values(
        BadCase{"Empty", [] { return ByteVector{}; }, Status::TruncatedData},
        BadCase{"SignatureOnly", [] { return ByteVector{'G', 'I', 'F', '8', '9', 'a'}; }, Status::TruncatedData},
        BadCase{"CutInsideScreenDescriptor", [] { return cut(smallGif(), 9); }, Status::TruncatedData},
        BadCase{"CutInsideColourMap", [] { return cut(smallGif(), 16); }, Status::TruncatedData},
        BadCase{"CutBeforeTheImage", [] { return cut(smallGif(), 13 + 12); }, Status::TruncatedData},
        BadCase{"CutInsidePixelData", [] { return cut(smallGif(), smallGif().size() - 20); }, Status::TruncatedData},
        BadCase{"GarbageAfterSignature",
                [] {
                    ByteVector g = cut(smallGif(), 13 + 12);
                    for (int i = 0; i < 100; ++i)
                        g.push_back(std::uint8_t(i * 37 + 11));
                    return g;
                },
                Status::CorruptData},
        BadCase{"NoImageAtAll",
                [] {
                    ByteVector g = cut(smallGif(), 13 + 12);
                    g.push_back(';');
                    return g;
                },
                Status::CorruptData},
        BadCase{"FrameClaims60000Squared",
                [] {
                    GifRecipe s;
                    s.globalMap = kRgbMap;
                    s.frames.push_back({0, 0, 1, 1, false, {}, -1, {1}});
                    ByteVector file = writeGif(s);
                    patchScreen(file, 60000, 60000);
                    patchFrameSize(file, 60000, 60000);
                    return file;
                },
                Status::OutOfMemory},
        BadCase{"FrameWhollyOffAHugeScreen",
                [] { return oneFrameGif(16384, 16384, {20000, 100, 1, 1, false, {}, -1, {1}}); },
                Status::CorruptData}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ------------------------------------------------------------- cut short

// Indices that LZW packs poorly, so the frame's data spans many sub-blocks.
ByteVector scatteredIndices(int width, int height)
{
    ByteVector v;
    std::uint32_t state = 12345;
    for (int i = 0; i < width * height; ++i) {
        state = state * 1103515245u + 12345u;
        v.push_back(std::uint8_t((state >> 16) % 4));
    }
    return v;
}

constexpr int kFrameWidth = 64;
constexpr int kFrameHeight = 48;

ByteVector frameGif(bool interlaced, int screenWidth = kFrameWidth, int screenHeight = kFrameHeight, int left = 0,
                    int top = 0)
{
    return oneFrameGif(screenWidth, screenHeight,
                       {left, top, kFrameWidth, kFrameHeight, interlaced, {}, -1,
                        scatteredIndices(kFrameWidth, kFrameHeight)});
}

// Canvas row `y` of `got` is row `from` of `full`: the same colours, opaque
// wherever the frame painted them.
bool sameRow(const Picture& full, int from, const Picture& got, int y)
{
    const auto alphaAt = [](const Picture& p, int x, int row) {
        return p.pixels.format() == PixelFormat::Rgba32 ? p.pixels.row(row)[4 * x + 3] : 255;
    };
    for (int x = 0; x < got.width(); ++x) {
        const bool painted = alphaAt(full, x, from) != 0;
        if (alphaAt(got, x, y) != (painted ? 255 : 0) || (painted && rgbAt(got, x, y) != rgbAt(full, x, from)))
            return false;
    }
    return true;
}

bool transparentRow(const Picture& got, int y)
{
    if (got.pixels.format() != PixelFormat::Rgba32)
        return false;
    for (int x = 0; x < got.width(); ++x)
        if (got.pixels.row(y)[4 * x + 3] != 0)
            return false;
    return true;
}

TEST(GifCutShort, EveryCutShowsTheRowsThatArrivedOrFailsCleanly)
{
    const ByteVector valid = frameGif(false);
    const Picture full = decoded(valid);
    double before = 0;
    // The last byte is the trailer, which carries nothing the picture needs.
    for (std::size_t n = 0; n + 1 < valid.size(); n += 1 + n / 9) {
        Picture out;
        const Status s = gif::decode(cut(valid, n), {}, out);
        if (s != Status::Ok) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(before, 0) << "cut at " << n << " shows nothing, a shorter cut showed rows";
            continue;
        }
        if (out.completeness.complete()) {
            EXPECT_TRUE(samePixels(full, out)) << "cut at " << n;
            continue;
        }
        ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort) << "cut at " << n;
        EXPECT_GE(out.completeness.arrived, before) << "cut at " << n;
        before = out.completeness.arrived;
        const int rows = int(std::lround(out.completeness.arrived * kFrameHeight));
        for (int y = 0; y < kFrameHeight; ++y)
            ASSERT_TRUE(y < rows ? sameRow(full, y, out, y) : transparentRow(out, y)) << "cut at " << n << " row " << y;
    }
    EXPECT_GT(before, 0.7);
}

// After p whole passes every 8th, 4th or 2nd row is known and stands for
// the rows below it until the next.
TEST(GifCutShort, AnInterlacedFrameShowsItsWholePassesOverTheRowsBetween)
{
    const ByteVector valid = frameGif(true);
    const Picture full = decoded(valid);
    constexpr int kRowsAfterPasses[4] = {6, 12, 24, 48};  // of 48
    constexpr int kStep[4] = {8, 4, 2, 1};
    int seen = 0;
    for (double share : {0.3, 0.55, 0.8}) {
        Picture out;
        ASSERT_EQ(gif::decode(cut(valid, std::size_t(double(valid.size()) * share)), {}, out), Status::Ok) << share;
        ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort) << share;
        const int decodedRows = int(std::lround(out.completeness.arrived * kFrameHeight));
        int passes = 0;
        while (passes < 4 && kRowsAfterPasses[passes] <= decodedRows)
            ++passes;
        ASSERT_GT(passes, 0) << share;
        const int step = kStep[passes - 1];
        seen |= 1 << passes;
        for (int y = 0; y < kFrameHeight; ++y)
            EXPECT_TRUE(sameRow(full, y - y % step, out, y)) << share << " row " << y;
    }
    EXPECT_GT(__builtin_popcount(unsigned(seen)), 1) << "the cuts should end in different passes";
}

TEST(GifCutShort, AFrameOnALargerScreenLosesOnlyItsOwnRows)
{
    const ByteVector valid = frameGif(false, 100, 80, 20, 10);
    const Picture full = decoded(valid);
    Picture out;
    ASSERT_EQ(gif::decode(cut(valid, valid.size() / 2), {}, out), Status::Ok);
    ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort);
    const int rows = int(std::lround(out.completeness.arrived * kFrameHeight));
    EXPECT_GT(rows, 0);
    for (int y = 0; y < 80; ++y) {
        const bool arrived = y < 10 + rows;
        EXPECT_TRUE(arrived ? sameRow(full, y, out, y) : transparentRow(out, y)) << "row " << y;
    }
}

TEST(GifDamaged, ShowsTheRowsBeforeTheDamage)
{
    const ByteVector valid = frameGif(false);
    const Picture full = decoded(valid);
    ByteVector damaged = valid;
    // Codes past the end of the table, in the middle of the image data.
    const std::size_t at = valid.size() / 2;
    for (std::size_t i = at; i < at + 8; ++i)
        damaged[i] = 0xFF;
    Picture out;
    ASSERT_EQ(gif::decode(damaged, {}, out), Status::Ok);
    ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::Damaged);
    const int rows = int(std::lround(out.completeness.arrived * kFrameHeight));
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, kFrameHeight);
    for (int y = 0; y < kFrameHeight; ++y)
        EXPECT_TRUE(y < rows ? sameRow(full, y, out, y) : transparentRow(out, y)) << "row " << y;
}

// Cut later, our reader's frame shows the rows that arrived, as giflib's do.
TEST(GifWideCodes, DataCutShortShowsTheRowsThatArrived)
{
    const ByteVector whole = gifWithData(300, 200, 11, lzwOf(indexPattern(300, 200, 256, 1, 1), 11));
    const Picture full = decoded(whole);
    Picture out;
    ASSERT_EQ(gif::decode(cut(whole, whole.size() / 2), {}, out), Status::Ok);
    ASSERT_EQ(out.completeness.shortfall, imaging::Shortfall::CutShort);
    const int rows = int(std::lround(out.completeness.arrived * 200));
    EXPECT_GT(rows, 40);
    EXPECT_LT(rows, 160);
    for (int y = 0; y < 200; ++y)
        ASSERT_TRUE(y < rows ? sameRow(full, y, out, y) : transparentRow(out, y)) << "row " << y;
}

// ------------------------------------------------------------------ corpus

}  // namespace
