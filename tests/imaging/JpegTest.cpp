#include "imaging/codecs/Jpeg.h"

#include "tests/support/CostlyRasters.h"
#include "tests/support/Fixtures.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using namespace testing_support::codec_test_names;
namespace jpeg = imaging::codecs::jpeg;

std::vector<std::uint8_t> encodeWithCodec(const Picture& picture) { return testing_support::encodedWith(jpeg::encode, picture); }

// The default request sets no target, and the round-trip tests rely on it giving the full stored
// size. A DecodeRequest{w, h} asks for a reduced decode instead.
Status decodeBytes(const std::vector<std::uint8_t>& bytes, Picture& out, DecodeRequest request = {})
{
    return jpeg::decode(bytes, request, out);
}

// An EXIF block holding only the Orientation tag, little-endian.
std::vector<std::uint8_t> exifWithOrientation(int orientation)
{
    // The IFD offset 8 counts from the 'I', 'I' byte-order mark, not from the APP1 identifier, so
    // the directory starts right after the TIFF header. A SHORT sits in the first two bytes of the
    // four-byte value field, low byte first, so orientation 6 is stored as 6, 0, 0, 0.
    return {'E', 'x', 'i', 'f', 0, 0,                      // APP1 identifier
            'I', 'I', 42, 0, 8, 0, 0, 0,                    // TIFF header, IFD at 8
            1, 0,                                           // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0,                   // Orientation, SHORT, count 1
            std::uint8_t(orientation), 0, 0, 0,             // value
            0, 0, 0, 0};                                    // no next IFD
}

// What libjpeg itself writes, for the variants our encoder never produces.
struct Variant {
    bool progressive = false;
    bool separateDcScans = false;  // progressive, one DC scan per component first
    J_COLOR_SPACE cmykStorage = JCS_UNKNOWN;  // JCS_CMYK or JCS_YCCK: `rows` are Adobe-inverted CMYK
    int orientation = 0;                      // EXIF APP1 when 1..8
    int quality = 95;
    bool optimized = false;                   // Huffman tables made for the picture
};

std::vector<std::uint8_t> writeVariant(const Picture& picture, const Variant& v,
                                       const std::vector<std::uint8_t>* cmykPixels = nullptr)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(picture.width());
    cinfo.image_height = JDIMENSION(picture.height());
    const bool cmyk = v.cmykStorage != JCS_UNKNOWN;
    const bool gray = picture.pixels.format() == PixelFormat::Gray8;
    cinfo.input_components = cmyk ? 4 : gray ? 1 : 3;
    cinfo.in_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, v.quality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;  // our encoder's
    if (cmyk)
        jpeg_set_colorspace(&cinfo, v.cmykStorage);  // writes the Adobe segment
    if (v.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.optimize_coding = v.optimized ? TRUE : FALSE;
    // Y, Cb and Cr DC each in a scan of its own, then all AC coefficients.
    static const jpeg_scan_info kSeparateDc[] = {
        {1, {0}, 0, 0, 0, 0}, {1, {1}, 0, 0, 0, 0}, {1, {2}, 0, 0, 0, 0},
        {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0},
    };
    if (v.separateDcScans) {
        cinfo.scan_info = kSeparateDc;
        cinfo.num_scans = 6;
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (v.orientation >= 1) {
        const auto exif = exifWithOrientation(v.orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    }
    std::vector<std::uint8_t> rgb(std::size_t(picture.width()) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = int(cinfo.next_scanline);
        JSAMPROW row;
        if (cmyk) {
            row = const_cast<JSAMPROW>(cmykPixels->data() + std::size_t(y) * std::size_t(picture.width()) * 4);
        } else if (picture.pixels.format() == PixelFormat::Rgba32) {
            imaging::convertRow(picture.pixels.row(y), PixelFormat::Rgba32, rgb.data(), PixelFormat::Rgb24,
                                picture.width());
            row = rgb.data();
        } else {
            row = const_cast<JSAMPROW>(picture.pixels.row(y));
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

::testing::AssertionResult near(std::array<int, 3> actual, std::array<int, 3> expected, int tolerance)
{
    for (std::size_t c = 0; c < 3; ++c)
        if (std::abs(actual[c] - expected[c]) > tolerance)
            return ::testing::AssertionFailure() << "(" << actual[0] << "," << actual[1] << "," << actual[2]
                                                 << ") expected (" << expected[0] << "," << expected[1] << ","
                                                 << expected[2] << ") within " << tolerance;
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ round trips

struct RoundTripCase : PictureCase {
    PixelFormat decodedFormat;
    // Lowest acceptable PSNR in decibels, where higher means closer to the source. It is not
    // consulted for RGBA sources.
    double minPsnr;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the struct's bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JpegRoundTrip, DecodesCloseToTheSource)
{
    const RoundTripCase& c = GetParam();
    const Picture source = c.picture();
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), c.decodedFormat);
    ASSERT_EQ(decoded.width(), c.width);
    ASSERT_EQ(decoded.height(), c.height);
    if (c.format == PixelFormat::Rgba32)
        return;  // flattened: compared in its own test
    EXPECT_GE(psnr(source, decoded), c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, JpegRoundTrip,
    ::testing::Values(
        RoundTripCase{{"opaque", 96, 64, PixelFormat::Rgb24, Pattern::Gradient}, PixelFormat::Rgb24, 36},
        RoundTripCase{{"grey", 64, 40, PixelFormat::Gray8, Pattern::Gradient}, PixelFormat::Gray8, 40},
        RoundTripCase{{"odd_size", 37, 19, PixelFormat::Rgb24, Pattern::Gradient}, PixelFormat::Rgb24, 33},
        RoundTripCase{{"one_pixel", 1, 1, PixelFormat::Rgb24, Pattern::Solid}, PixelFormat::Rgb24, 33},
        RoundTripCase{{"grey_one_pixel", 1, 1, PixelFormat::Gray8, Pattern::Solid}, PixelFormat::Gray8, 40},
        RoundTripCase{{"alpha_becomes_opaque", 33, 17, PixelFormat::Rgba32, Pattern::Gradient}, PixelFormat::Rgb24,
                      0}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(JpegEncode, FlattensAlphaOntoWhite)
{
    struct Block {
        std::uint8_t r, g, b, a;
        std::array<int, 3> expected;  // c*a/255 + 255*(255-a)/255
    };
    // The last row traced: alpha 64 leaves 255 - 64 = 191 of white, and red adds 200 * 64 / 255,
    // about 50, giving 241. Green adds about 10 for 201, and blue adds nothing for 191.
    const Block blocks[] = {
        {255, 0, 0, 0, {255, 255, 255}},   // fully transparent: white, whatever the colour
        {0, 0, 255, 255, {0, 0, 255}},     // opaque: unchanged
        {0, 0, 0, 128, {127, 127, 127}},   // half black over white
        {200, 40, 0, 64, {241, 201, 191}},
    };
    // 16x16 blocks side by side, so chroma subsampling stays inside a block.
    Picture picture;
    ASSERT_EQ(imaging::PixelBuffer::allocate(64, 16, PixelFormat::Rgba32, picture.pixels), Status::Ok);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) {
            const Block& b = blocks[x / 16];
            std::uint8_t* p = picture.pixels.row(y) + x * 4;
            p[0] = b.r, p[1] = b.g, p[2] = b.b, p[3] = b.a;
        }
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(picture), decoded), Status::Ok);
    // Samples the centre of each block, x = 8, 24, 40 and 56, away from the edges where
    // neighbouring colours could bleed in.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(near(rgbAt(decoded, i * 16 + 8, 8), blocks[i].expected, 4)) << "block " << i;
}

TEST(JpegEncode, WritesBaselineJfif)
{
    const auto bytes = encodeWithCodec(makePicture(40, 30, PixelFormat::Rgb24, Pattern::Gradient));
    // Fatal on purpose, since the checks below index into the bytes directly.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xE0);  // APP0 first
    // Offset 6 skips the two-byte SOI, the two-byte APP0 marker and its two-byte length. Comparing
    // five bytes includes the zero that ends the identifier.
    EXPECT_EQ(std::memcmp(bytes.data() + 6, "JFIF", 5), 0);
    // Inside entropy-coded data an FF byte is followed by a stuffed zero or a restart marker, so
    // scan data cannot produce this match.
    const std::uint8_t sof0[] = {0xFF, 0xC0};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), sof0, sof0 + 2), bytes.end());
}

class JpegTables : public ::testing::TestWithParam<PictureCase> {};

TEST_P(JpegTables, OptimisedForThePictureSamePixelsFewerBytes)
{
    const PictureCase& c = GetParam();
    const Picture picture = makePicture(c.width, c.height, c.format, c.pattern);
    const auto ours = encodeWithCodec(picture);
    // libjpeg at our quality and DCT with its example Huffman tables: the
    // pixels our encoder must keep while it spends fewer bytes on them.
    Variant exampleTables;
    exampleTables.quality = 75;
    const auto example = writeVariant(picture, exampleTables);
    EXPECT_LT(ours.size(), example.size());
    Picture fromOurs, fromExample;
    ASSERT_EQ(decodeBytes(ours, fromOurs), Status::Ok);
    ASSERT_EQ(decodeBytes(example, fromExample), Status::Ok);
    ASSERT_EQ(fromOurs.pixels.byteSize(), fromExample.pixels.byteSize());
    EXPECT_EQ(std::memcmp(fromOurs.pixels.data(), fromExample.pixels.data(), fromOurs.pixels.byteSize()), 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, JpegTables,
                         ::testing::Values(PictureCase{"rgb_gradient", 97, 61, PixelFormat::Rgb24, Pattern::Gradient},
                                           PictureCase{"rgb_noise", 64, 48, PixelFormat::Rgb24, Pattern::Noise},
                                           PictureCase{"gray_gradient", 70, 33, PixelFormat::Gray8, Pattern::Gradient},
                                           PictureCase{"gray_noise", 40, 40, PixelFormat::Gray8, Pattern::Noise}));

// ------------------------------------------------------------ decoder variants

// The quadrants written under each EXIF orientation come out upright.
class JpegOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(JpegOrientation, DecodesUpright)
{
    const OrientationCase& c = GetParam();
    constexpr int w = 64, h = 32;
    Variant v;
    v.orientation = c.orientation;
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(quadrants(w, h), v), decoded), Status::Ok);
    // The size is checked in displayed terms: where the orientation swaps the axes, the stored
    // 64x32 picture must come out as 32x64.
    const int dw = c.swapsSize() ? h : w, dh = c.swapsSize() ? w : h;
    ASSERT_EQ(decoded.width(), dw);
    ASSERT_EQ(decoded.height(), dh);
    // Inset from the picture's corners, so each sample lies well inside its quadrant rather than
    // on a colour boundary. The corners array is read as top left, top right, bottom left, bottom
    // right.
    const int in = 4;
    EXPECT_TRUE(near(rgbAt(decoded, in, in), quadrantColour(c.corners[0]), 24)) << "top left";
    EXPECT_TRUE(near(rgbAt(decoded, dw - 1 - in, in), quadrantColour(c.corners[1]), 24)) << "top right";
    EXPECT_TRUE(near(rgbAt(decoded, in, dh - 1 - in), quadrantColour(c.corners[2]), 24)) << "bottom left";
    EXPECT_TRUE(near(rgbAt(decoded, dw - 1 - in, dh - 1 - in), quadrantColour(c.corners[3]), 24)) << "bottom right";
}

TEST_P(JpegOrientation, ReducedDecodeCoversTheDisplayedTarget)
{
    const OrientationCase& c = GetParam();
    Variant v;
    v.orientation = c.orientation;
    // Displayed 100 wide, 400 tall (or the reverse): a target that is far
    // from square in stored terms catches a scale chosen without the swap.
    const int sw = c.swapsSize() ? 400 : 100, sh = c.swapsSize() ? 100 : 400;
    Picture decoded;
    // In eighths, 3/8 would give about 38x150, below the 40x160 target, while 4/8 gives 50x200.
    // Comparing a stored 400x100 picture with 40x160 without swapping would find 100 rows too few
    // for 160 and keep full size, which the last check rejects.
    ASSERT_EQ(decodeBytes(writeVariant(quadrants(sw, sh), v), decoded, DecodeRequest{40, 160}), Status::Ok);
    EXPECT_GE(decoded.width(), 40);
    EXPECT_GE(decoded.height(), 160);
    EXPECT_LT(decoded.height(), 400);
}

INSTANTIATE_TEST_SUITE_P(Exif, JpegOrientation, ::testing::ValuesIn(kOrientations),
    [](const auto& instance) { return "orientation_" + std::to_string(instance.param.orientation); });

TEST(JpegDecode, Progressive)
{
    const Picture source = makePicture(120, 80, PixelFormat::Rgb24, Pattern::Gradient);
    Variant v;
    v.progressive = true;
    const auto bytes = writeVariant(source, v);
    // Confirms that the writer really produced a progressive frame; otherwise the test could pass
    // on a baseline file and prove nothing.
    const std::uint8_t sof2[] = {0xFF, 0xC2};
    ASSERT_NE(std::search(bytes.begin(), bytes.end(), sof2, sof2 + 2), bytes.end());
    Picture decoded;
    ASSERT_EQ(decodeBytes(bytes, decoded), Status::Ok);
    EXPECT_GE(psnr(source, decoded), 36);
}

struct CmykCase {
    const char* name;
    J_COLOR_SPACE storage;
};

void PrintTo(const CmykCase& c, std::ostream* os) { *os << c.name; }

class JpegCmyk : public ::testing::TestWithParam<CmykCase> {};

TEST_P(JpegCmyk, ConvertsAdobeInvertedInksToRgb)
{
    // Adobe-inverted CMYK: each byte is 255 - ink. Blocks of 16x16.
    struct Block {
        std::array<std::uint8_t, 4> stored;
        std::array<int, 3> rgb;
    };
    const Block blocks[] = {
        {{255, 0, 0, 255}, {255, 0, 0}},        // magenta + yellow ink: red
        {{0, 255, 255, 255}, {0, 255, 255}},    // cyan ink only
        {{255, 255, 255, 128}, {128, 128, 128}}, // half black
        {{255, 255, 255, 255}, {255, 255, 255}}, // no ink
    };
    constexpr int w = 64, h = 16;
    std::vector<std::uint8_t> cmyk(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(&cmyk[(std::size_t(y) * w + std::size_t(x)) * 4], blocks[x / 16].stored.data(), 4);
    Variant v;
    v.cmykStorage = GetParam().storage;
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(solidPicture(w, h, 0, 0, 0), v, &cmyk), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), PixelFormat::Rgb24);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(near(rgbAt(decoded, i * 16 + 8, 8), blocks[i].rgb, 8)) << "block " << i;
}

INSTANTIATE_TEST_SUITE_P(Storage, JpegCmyk,
                         ::testing::Values(CmykCase{"cmyk", JCS_CMYK}, CmykCase{"ycck", JCS_YCCK}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(JpegDecode, CarriesTheIccProfile)
{
    // One chunk, and one larger than a marker segment holds (several APP2s).
    for (std::size_t size : {std::size_t(3000), std::size_t(150000)}) {
        Picture source = makePicture(32, 24, PixelFormat::Rgb24, Pattern::Gradient);
        source.iccProfile.resize(size);
        // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern along the
        // profile, so chunks joined in the wrong order do not look alike.
        for (std::size_t i = 0; i < size; ++i)
            source.iccProfile[i] = std::uint8_t(i * 7 + i / 251);
        Picture decoded;
        ASSERT_EQ(decodeBytes(encodeWithCodec(source), decoded), Status::Ok);
        EXPECT_EQ(decoded.iccProfile, source.iccProfile) << size << " bytes";
    }
}

struct ReducedCase {
    const char* name;
    int width, height;
    int targetW, targetH;
};

void PrintTo(const ReducedCase& c, std::ostream* os) { *os << c.name; }

class JpegReduced : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(JpegReduced, ReturnsAtLeastTheTargetOrTheFullPicture)
{
    const ReducedCase& c = GetParam();
    const Picture source = makePicture(c.width, c.height, PixelFormat::Rgb24, Pattern::Gradient);
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), decoded, DecodeRequest{c.targetW, c.targetH}), Status::Ok);
    // A picture smaller than the target in one direction only has to keep its own size there,
    // since decoding is not expected to enlarge.
    EXPECT_GE(decoded.width(), std::min(c.targetW, c.width));
    EXPECT_GE(decoded.height(), std::min(c.targetH, c.height));
    EXPECT_LE(decoded.width(), c.width);
    // DCT scaling works in eighths: never more than twice the target when
    // the picture is that large.
    if (c.width >= 2 * c.targetW && c.height >= 2 * c.targetH) {
        EXPECT_LT(decoded.width(), c.width);
        EXPECT_LE(decoded.width(), 2 * c.targetW + 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegReduced,
                         ::testing::Values(ReducedCase{"eighth", 800, 600, 100, 75},
                                           ReducedCase{"height_decides", 800, 600, 100, 100},
                                           ReducedCase{"odd", 333, 211, 41, 26},
                                           ReducedCase{"target_larger", 50, 40, 110, 110},
                                           ReducedCase{"wide_cell", 1000, 100, 110, 110}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(JpegDecode, ReducedSampleMatchesTheFullPicture)
{
    const Picture source = makePicture(640, 480, PixelFormat::Rgb24, Pattern::Gradient);
    Picture reduced;
    // 640x480 to 80x60 is exactly one eighth, where DCT scaling yields one pixel per 8x8 block.
    // That is why the reference is the source reduced by 8 in both directions.
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), reduced, DecodeRequest{80, 60}), Status::Ok);
    ASSERT_EQ(reduced.width(), 80);
    EXPECT_GE(psnr(boxReduced(source, 8, 8), reduced), 30);
}

// A progressive file's eighth-scale preview comes from its DC scans alone;
// it must still look like the picture, not like a grey or half-built one.
// With one DC scan per component, stopping after the first scan would lose
// the colour.
TEST(JpegDecode, ProgressiveEighthScaleMatchesTheFullPicture)
{
    const Picture source = makePicture(640, 480, PixelFormat::Rgb24, Pattern::Gradient);
    for (const bool separateDc : {false, true}) {
        SCOPED_TRACE(separateDc ? "separate DC scans" : "simple progression");
        Variant v;
        v.progressive = true;
        v.separateDcScans = separateDc;
        const auto bytes = writeVariant(source, v);
        Picture full;
        // The reference is the full decode of the same bytes rather than the source, so
        // compression loss affects both sides and the comparison isolates the reduced path.
        ASSERT_EQ(decodeBytes(bytes, full), Status::Ok);
        Picture reduced;
        ASSERT_EQ(decodeBytes(bytes, reduced, DecodeRequest{80, 60}), Status::Ok);
        ASSERT_EQ(reduced.width(), 80);
        ASSERT_EQ(reduced.height(), 60);
        EXPECT_GE(psnr(boxReduced(full, 8, 8), reduced), 30);
    }
}

// ------------------------------------------------------------ bad input

std::vector<std::uint8_t> sampleJpeg()
{
    return encodeWithCodec(makePicture(160, 120, PixelFormat::Rgb24, Pattern::Noise));
}

std::vector<std::uint8_t> sampleProgressiveJpeg(PixelFormat format = PixelFormat::Rgb24)
{
    Variant v;
    v.progressive = true;
    return writeVariant(makePicture(160, 120, format, Pattern::Noise), v);
}

// Returns the offset of the first FF byte followed by the given code, or bytes.size() when there
// is none. It matches byte pairs without parsing segments. Writing the bound as i + 1 < size keeps
// an empty vector from wrapping around.
std::size_t findMarker(const std::vector<std::uint8_t>& bytes, std::uint8_t marker)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == marker)
            return i;
    return bytes.size();
}

// Rewrites only the dimensions in the frame header, leaving the compressed data as it was. The
// argument is taken by value, so the caller's bytes do not change. The input must contain a
// baseline or progressive frame header.
std::vector<std::uint8_t> withFrameSize(std::vector<std::uint8_t> bytes, int width, int height)
{
    constexpr std::uint8_t kBaselineFrame = 0xC0;
    constexpr std::uint8_t kProgressiveFrame = 0xC2;
    // A missing marker yields bytes.size(), so the minimum selects whichever frame type is
    // present.
    const std::size_t sof = std::min(findMarker(bytes, kBaselineFrame), findMarker(bytes, kProgressiveFrame));
    EXPECT_LT(sof + 9, bytes.size());
    // After the marker come a two-byte length and one precision byte, so height is at offset 5 and
    // width at 7, both big-endian. 16000 is 0x3E80 and is stored as 3E, 80.
    bytes[sof + 5] = std::uint8_t(height >> 8);
    bytes[sof + 6] = std::uint8_t(height);
    bytes[sof + 7] = std::uint8_t(width >> 8);
    bytes[sof + 8] = std::uint8_t(width);
    return bytes;
}

struct BadCase {
    const char* name;
    // A plain function pointer, which the capture-free lambdas below convert to. The bytes are
    // built when the test runs, not when the table is initialised.
    std::vector<std::uint8_t> (*make)();
    Status expected;
};

const BadCase kBadInputs[] = {
    {"empty", [] { return std::vector<std::uint8_t>{}; }, Status::TruncatedData},
    {"signature_only", [] { return std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}; }, Status::TruncatedData},
    {"garbage_after_signature",
     [] {
         std::vector<std::uint8_t> b{0xFF, 0xD8, 0xFF};
         for (int i = 0; i < 500; ++i)
             b.push_back(std::uint8_t(i * 37 + 11));
         return b;
     },
     Status::CorruptData},
    {"not_a_jpeg", [] { return std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}; }, Status::UnknownImageFormat},
    {"cut_in_the_tables",
     [] {
         auto b = sampleJpeg();
         // Keeps the marker, the length, the table class byte and five of the sixteen code-length
         // counts, so the data ends inside a Huffman table.
         b.resize(findMarker(b, 0xC4) + 10);
         return b;
     },
     Status::TruncatedData},
    {"cut_right_after_scan_header",
     [] {
         auto b = sampleJpeg();
         const std::size_t sos = findMarker(b, 0xDA);
         b.resize(sos + 2 + (std::size_t{b[sos + 2]} << 8 | b[sos + 3]));
         return b;
     },
     Status::TruncatedData},
    {"lying_size_over_the_pixel_cap", [] { return withFrameSize(sampleJpeg(), 60000, 60000); }, Status::OutOfMemory},
    {"lying_size_in_a_tiny_file", [] { return withFrameSize(sampleJpeg(), 16000, 16000); }, Status::TruncatedData},
    // libjpeg would set aside whole-picture coefficient buffers (768 MB)
    // before reading a single scan.
    {"lying_progressive_size_in_a_tiny_file",
     [] { return withFrameSize(sampleProgressiveJpeg(), 16000, 16000); }, Status::TruncatedData},
    // The first scan cut short: libjpeg zeroes every block it did not get.
    {"lying_progressive_size_cut_in_the_first_scan",
     [] {
         auto b = withFrameSize(sampleProgressiveJpeg(PixelFormat::Gray8), 16000, 16000);
         const std::size_t sos = findMarker(b, 0xDA);
         b.resize(sos + 2 + (std::size_t{b[sos + 2]} << 8 | b[sos + 3]) + 16);
         return b;
     },
     Status::TruncatedData},
    {"zero_width", [] { return withFrameSize(sampleJpeg(), 0, 120); }, Status::CorruptData},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class JpegBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(JpegBadInput, FailsCleanly)
{
    const BadCase& c = GetParam();
    Picture out;
    const Status s = decodeBytes(c.make(), out);
    if (c.expected == Status::Ok) {
        // Accepted as a damaged photo or refused: either way, no crash and
        // a consistent result.
        EXPECT_EQ(s == Status::Ok, !out.empty()) << imaging::statusText(s);
        return;
    }
    EXPECT_EQ(s, c.expected) << imaging::statusText(s);
    // A failed decode must leave the output empty, so a caller cannot mistake a partial picture
    // for a result.
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ------------------------------------------------------------ scans

// Scans past a few dozen walks over the picture are not read: the picture
// shows what the scans before them made, arithmetic coding or Huffman, and
// says it is not whole.
TEST(JpegScans, ThoseBeyondTheLimitAreNotRead)
{
    // Fewer scans than the count allows, but each walks every block.
    const auto file = testing_support::arithmeticProgressiveJpeg(64, 1, 200, 64);
    Picture got;
    ASSERT_EQ(decodeBytes(file, got), Status::Ok);
    EXPECT_EQ(got.width(), 64);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::Damaged);
    // Twenty are read whole.
    Picture fewer;
    ASSERT_EQ(decodeBytes(testing_support::arithmeticProgressiveJpeg(64, 1, 20, 64), fewer), Status::Ok);
    EXPECT_TRUE(fewer.completeness.complete());
}

// Every coefficient of a picture of several scans is kept until its last
// scan: with the pixels, more than a picture may take is refused before
// libjpeg sets any of it aside.
TEST(JpegScans, CoefficientsCountAgainstThePictureLimit)
{
    Picture got;
    EXPECT_EQ(decodeBytes(testing_support::arithmeticProgressiveJpeg(16384, 3, 2, 256 << 10), got),
              Status::OutOfMemory);
    EXPECT_TRUE(got.empty());
}

// ------------------------------------------------------------ cut short

// Rows [0, rows) of `got` are those of `full` exactly, the rest transparent.
::testing::AssertionResult showsRowsOf(const Picture& full, const Picture& got, int rows)
{
    if (got.width() != full.width() || got.height() != full.height() || got.pixels.format() != PixelFormat::Rgba32)
        return ::testing::AssertionFailure() << "not the picture's size with room for transparency";
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x) {
            const std::uint8_t* p = got.pixels.row(y) + 4 * x;
            if (y >= rows) {
                if (p[3] != 0)
                    return ::testing::AssertionFailure() << "row " << y << " is not transparent";
                continue;
            }
            if (p[3] != 255 || std::array<int, 3>{p[0], p[1], p[2]} != rgbAt(full, x, y))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is not what arrived";
        }
    return ::testing::AssertionSuccess();
}

// How many rows from the top are opaque (all of them in a picture without
// transparency).
int opaqueRows(const Picture& picture)
{
    if (picture.pixels.format() != PixelFormat::Rgba32)
        return picture.height();
    int rows = 0;
    while (rows < picture.height() && picture.pixels.row(rows)[3] == 255)
        ++rows;
    return rows;
}

// The offset of the first scan's data.
std::size_t scanData(const std::vector<std::uint8_t>& bytes)
{
    const std::size_t sos = findMarker(bytes, 0xDA);
    return sos + 2 + std::size_t(bytes[sos + 2] << 8 | bytes[sos + 3]);
}

struct CutCase {
    const char* name;
    bool progressive;
    double at;  // where the file is cut, as a share of its scan data
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class JpegCutShort : public ::testing::TestWithParam<CutCase> {};

// A file of one scan shows its rows of MCUs up to the one the data ended in,
// less the one before (drawn with help from the missing one); a progressive
// file shows what its scans made, all rows once the first scan is whole.
TEST_P(JpegCutShort, ShowsTheRowsThatArrivedExactly)
{
    const CutCase& c = GetParam();
    const Picture source = makePicture(256, 256, PixelFormat::Rgb24, Pattern::Gradient);
    Variant v;
    v.progressive = c.progressive;
    const auto bytes = writeVariant(source, v);
    Picture full;
    ASSERT_EQ(decodeBytes(bytes, full), Status::Ok);
    const std::size_t data = scanData(bytes);
    auto cut = bytes;
    cut.resize(data + std::size_t(double(bytes.size() - data) * c.at));
    Picture got;
    ASSERT_EQ(decodeBytes(cut, got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::CutShort);
    EXPECT_GT(got.completeness.arrived, 0);
    EXPECT_LT(got.completeness.arrived, 1);
    const int rows = opaqueRows(got);
    if (!c.progressive) {
        // Whole rows of MCUs, but the last: its chroma is upsampled with
        // the row below, which did not arrive.
        EXPECT_EQ((rows + 1) % 16, 0) << rows;
        EXPECT_NEAR(got.completeness.arrived, double(rows) / 256, 1e-9);
        EXPECT_TRUE(showsRowsOf(full, got, rows));
        EXPECT_GT(rows, int(256 * c.at) - 40);
        EXPECT_LE(rows, int(256 * c.at));
    } else {
        EXPECT_EQ(rows, 256);
        // The first scans: coarse, but the picture.
        EXPECT_TRUE(near(rgbAt(got, 128, 128), rgbAt(source, 128, 128), 24));
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, JpegCutShort,
                         ::testing::Values(CutCase{"BaselineAtATenth", false, 0.12}, CutCase{"BaselineAtHalf", false, 0.5},
                                           CutCase{"BaselineNearTheEnd", false, 0.97},
                                           CutCase{"ProgressiveAtHalf", true, 0.5},
                                           CutCase{"ProgressiveNearTheEnd", true, 0.97}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(JpegCutShort, AProgressiveFileCutInItsFirstScanShowsTheRowsItReached)
{
    const Picture source = makePicture(256, 256, PixelFormat::Rgb24, Pattern::Noise);
    Variant v;
    v.progressive = true;
    const auto bytes = writeVariant(source, v);
    const std::size_t data = scanData(bytes);
    // The first scan's data ends at the first marker after it (not a
    // stuffed 0xFF 0x00).
    std::size_t end = data;
    while (end + 1 < bytes.size() && !(bytes[end] == 0xFF && bytes[end + 1] != 0))
        ++end;
    auto cut = bytes;
    cut.resize(data + (end - data) / 2);
    // At full size, and at the eighth a cell reads only the DC scan for.
    for (const int scale : {1, 8}) {
        Picture got;
        const int side = 256 / scale;
        ASSERT_EQ(decodeBytes(cut, got, scale == 1 ? DecodeRequest{} : DecodeRequest{side, side}), Status::Ok);
        ASSERT_EQ(got.height(), side);
        EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::CutShort);
        const int rows = opaqueRows(got);
        EXPECT_EQ(rows % (16 / scale), 0) << "whole rows of MCUs";
        EXPECT_GT(rows, 0);
        EXPECT_LT(rows, side);
        for (int y = rows; y < side; ++y)
            ASSERT_EQ(got.pixels.row(y)[4 * (side / 2) + 3], 0) << "row " << y << " at 1/" << scale;
    }
}

TEST(JpegDamaged, ShowsTheRowsBeforeTheDamageAndNothingMadeUpAfter)
{
    const Picture source = makePicture(256, 256, PixelFormat::Rgb24, Pattern::Noise);
    const auto bytes = encodeWithCodec(source);
    Picture full;
    ASSERT_EQ(decodeBytes(bytes, full), Status::Ok);
    const std::size_t data = scanData(bytes);
    auto damaged = bytes;
    // A marker in the middle of the scan (a restart marker in a file that
    // has no restart interval): libjpeg gives up on the rest of the scan.
    const std::size_t at = data + (bytes.size() - data) / 2;
    damaged[at] = 0xFF;
    damaged[at + 1] = 0xD5;
    Picture got;
    ASSERT_EQ(decodeBytes(damaged, got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::Damaged);
    const int rows = opaqueRows(got);
    EXPECT_GT(rows, 32);
    EXPECT_LT(rows, 256 * 6 / 10);
    EXPECT_NEAR(got.completeness.arrived, double(rows) / 256, 1e-9);
    EXPECT_TRUE(showsRowsOf(full, got, rows));
}

TEST(JpegDamaged, HarmlessWarningsSayNothing)
{
    const Picture source = makePicture(64, 48, PixelFormat::Rgb24, Pattern::Gradient);
    const auto bytes = encodeWithCodec(source);
    Picture clean;
    ASSERT_EQ(decodeBytes(bytes, clean), Status::Ok);
    // Stray bytes before a marker: libjpeg warns and skips them.
    auto stray = bytes;
    const std::size_t dht = findMarker(stray, 0xC4);
    stray.insert(stray.begin() + std::ptrdiff_t(dht), {0x12, 0x34, 0x56});
    Picture got;
    ASSERT_EQ(decodeBytes(stray, got), Status::Ok);
    EXPECT_TRUE(got.completeness.complete());
    EXPECT_TRUE(samePixels(clean, got));
}

TEST(JpegCutShort, NothingArrivedStaysAFailure)
{
    const auto bytes = encodeWithCodec(makePicture(256, 256, PixelFormat::Rgb24, Pattern::Noise));
    auto cut = bytes;
    cut.resize(scanData(bytes) + 100);
    Picture got;
    EXPECT_EQ(decodeBytes(cut, got), Status::TruncatedData);
    EXPECT_TRUE(got.empty());
}

// ------------------------------------------------------ larger pictures

// Pictures of more than half a million pixels are coded in bands on
// several threads and joined with restart markers.
struct EncodeBandCase : PictureCase {
    bool withProfile = false;
};

void PrintTo(const EncodeBandCase& c, std::ostream* os) { *os << c.name; }

class JpegEncodeBands : public ::testing::TestWithParam<EncodeBandCase> {};

Picture bandedSource(const EncodeBandCase& c)
{
    Picture picture = makePicture(c.width, c.height, c.format, c.pattern);
    if (c.withProfile) {
        picture.iccProfile.resize(70000);  // two APP2 segments
        for (std::size_t i = 0; i < picture.iccProfile.size(); ++i)
            picture.iccProfile[i] = std::uint8_t(i * 13 + i / 509);
    }
    return picture;
}

// The case's picture, its alpha composited onto white, as JPEG, which has
// none, shows it.
Picture onWhite(const EncodeBandCase& c)
{
    Picture picture = bandedSource(c);
    if (picture.pixels.format() != PixelFormat::Rgba32)
        return picture;
    Picture flat = makePicture(picture.width(), picture.height(), PixelFormat::Rgb24, Pattern::Solid);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint8_t* p = picture.pixels.row(y) + 4 * x;
            for (int ch = 0; ch < 3; ++ch)
                flat.pixels.row(y)[3 * x + ch] = std::uint8_t((p[ch] * p[3] + 255 * (255 - p[3]) + 127) / 255);
        }
    return flat;
}

std::vector<std::uint8_t> encodedWithThreads(const Picture& picture, unsigned threads)
{
    imaging::MemorySink sink;
    EXPECT_EQ(jpeg::detail::encode(picture, sink, threads), Status::Ok);
    return sink.bytes();
}

// The restart markers after the scan header, in the order they stand.
std::vector<std::uint8_t> restartMarkers(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> found;
    for (std::size_t i = findMarker(bytes, 0xDA) + 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7)
            found.push_back(bytes[i + 1]);
    return found;
}

TEST_P(JpegEncodeBands, SamePixelsAsOnePassWhateverTheThreads)
{
    const EncodeBandCase& c = GetParam();
    const Picture source = bandedSource(c);
    const auto ours = encodedWithThreads(source, 4);
    EXPECT_TRUE(ours == encodedWithThreads(source, 1)) << "the file depends on the threads";
    EXPECT_TRUE(ours == encodedWithThreads(source, 3)) << "the file depends on the threads";

    // libjpeg in one pass at our quality and DCT, its tables made for the
    // picture: the pixels must be those, for a few bytes of markers more.
    Variant onePass;
    onePass.quality = 75;
    onePass.optimized = true;
    const auto reference = writeVariant(onWhite(c), onePass);
    Picture fromOurs, fromReference;
    ASSERT_EQ(decodeBytes(ours, fromOurs), Status::Ok);
    ASSERT_EQ(decodeBytes(reference, fromReference), Status::Ok);
    ASSERT_EQ(fromOurs.pixels.format(), fromReference.pixels.format());
    ASSERT_EQ(fromOurs.pixels.byteSize(), fromReference.pixels.byteSize());
    EXPECT_EQ(std::memcmp(fromOurs.pixels.data(), fromReference.pixels.data(), fromOurs.pixels.byteSize()), 0);
    EXPECT_EQ(fromOurs.iccProfile, source.iccProfile);

    // RST0..RST7 in turn, one between each two bands.
    const std::vector<std::uint8_t> markers = restartMarkers(ours);
    ASSERT_GE(markers.size(), 1u) << "not coded in bands";
    for (std::size_t i = 0; i < markers.size(); ++i)
        EXPECT_EQ(markers[i], 0xD0 + i % 8) << "marker " << i;
    constexpr std::size_t kBytesPerBand = 16;  // a marker, the bits padding a byte, a DC coded afresh
    // The reference carries no profile.
    const std::size_t profileBytes = source.iccProfile.empty() ? 0 : source.iccProfile.size() + 64;
    EXPECT_LE(ours.size(), reference.size() + kBytesPerBand * (markers.size() + 1) + profileBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, JpegEncodeBands,
    ::testing::Values(
        // Sides that are not whole MCUs: padding blocks at the right edge
        // of every band and at the bottom of the last.
        EncodeBandCase{{"rgb_noise", 1100, 803, PixelFormat::Rgb24, Pattern::Noise}},
        EncodeBandCase{{"rgb_gradient_tall", 701, 2003, PixelFormat::Rgb24, Pattern::Gradient}, true},
        EncodeBandCase{{"rgb_gradient_wide", 9000, 70, PixelFormat::Rgb24, Pattern::Gradient}},
        EncodeBandCase{{"gray_gradient", 1500, 1001, PixelFormat::Gray8, Pattern::Gradient}},
        EncodeBandCase{{"gray_noise", 1024, 1024, PixelFormat::Gray8, Pattern::Noise}},
        EncodeBandCase{{"rgba_gradient", 1000, 1100, PixelFormat::Rgba32, Pattern::Gradient}}),
    [](const ::testing::TestParamInfo<EncodeBandCase>& instance) { return std::string(instance.param.name); });

}  // namespace

// ------------------------------------------------------------ decoding in bands

namespace {

// Collects what a decode in bands hands over, checking the order as it goes.
class CollectedRows final : public imaging::RowSink {
public:
    Status begin(int width, int height, PixelFormat format) override
    {
        begun_ = true;
        return PixelBuffer::allocate(width, height, format, pixels_);
    }
    Status take(const imaging::PixelView& band, int top) override
    {
        EXPECT_TRUE(begun_);
        EXPECT_EQ(top, next_) << "bands in order, none missing";
        EXPECT_LE(band.height(), largestBand_) << "never more than a band held";
        for (int r = 0; r < band.height(); ++r)
            std::memcpy(pixels_.row(top + r), band.row(r), std::size_t(band.width() * band.bytesPerPixel()));
        next_ = top + band.height();
        return next_ >= stopAt_ ? Status::WriteFailed : Status::Ok;
    }
    PixelBuffer pixels_;
    int next_ = 0;
    int largestBand_ = 16;
    int stopAt_ = 1 << 30;  // the row from which the sink refuses more

private:
    bool begun_ = false;
};

struct DecodeBandCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
};

void PrintTo(const DecodeBandCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> cmykVariant(J_COLOR_SPACE storage)
{
    constexpr int w = 37, h = 21;
    const Picture colours = makePicture(w, h, PixelFormat::Rgba32, Pattern::Noise, 5);
    std::vector<std::uint8_t> cmyk(colours.pixels.data(), colours.pixels.data() + colours.pixels.byteSize());
    Variant v;
    v.cmykStorage = storage;
    return writeVariant(solidPicture(w, h, 0, 0, 0), v, &cmyk);
}

// Every layout our decoder reads, in sizes that do and do not fill whole
// bands: the bands are exactly the rows the whole decode makes.
const DecodeBandCase kDecodeBandCases[] = {
    {"OursColour", [] { return encodeWithCodec(makePicture(333, 77, PixelFormat::Rgb24, Pattern::Noise, 3)); }},
    {"OursGrey", [] { return encodeWithCodec(makePicture(64, 48, PixelFormat::Gray8, Pattern::Gradient)); }},
    {"OursOneRow", [] { return encodeWithCodec(makePicture(40, 1, PixelFormat::Rgb24, Pattern::Noise, 7)); }},
    {"OursFlattenedAlpha", [] { return encodeWithCodec(makePicture(50, 33, PixelFormat::Rgba32, Pattern::Gradient)); }},
    {"Progressive", [] { Variant v; v.progressive = true; return writeVariant(makePicture(120, 80, PixelFormat::Rgb24, Pattern::Noise, 9), v); }},
    {"Cmyk", [] { return cmykVariant(JCS_CMYK); }},
    {"Ycck", [] { return cmykVariant(JCS_YCCK); }},
    {"UprightExif", [] { Variant v; v.orientation = 1; return writeVariant(quadrants(64, 32), v); }},
};

class JpegDecodeBands : public ::testing::TestWithParam<DecodeBandCase> {};

}  // namespace

TEST_P(JpegDecodeBands, AreTheRowsOfTheWholeDecode)
{
    const std::vector<std::uint8_t> bytes = GetParam().bytes();
    Picture whole;
    ASSERT_EQ(decodeBytes(bytes, whole), Status::Ok);
    CollectedRows rows;
    ASSERT_EQ(jpeg::decodeRows(bytes, rows), Status::Ok);
    ASSERT_EQ(rows.next_, whole.height());
    ASSERT_EQ(rows.pixels_.format(), whole.pixels.format());
    ASSERT_EQ(rows.pixels_.width(), whole.width());
    for (int y = 0; y < whole.height(); ++y)
        ASSERT_EQ(std::memcmp(rows.pixels_.row(y), whole.pixels.row(y), std::size_t(whole.width() * whole.pixels.bytesPerPixel())), 0)
            << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegDecodeBands, ::testing::ValuesIn(kDecodeBandCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// What the whole decode finishes only once whole, or shows only in part,
// is not handed over in bands; a sink that refuses stops the decode.
TEST(JpegDecodeBandsRefused, ReorientedCutShortOrStoppedBySink)
{
    Variant turned;
    turned.orientation = 6;
    CollectedRows rows;
    EXPECT_EQ(jpeg::decodeRows(writeVariant(quadrants(64, 32), turned), rows), Status::UnsupportedFeature);

    auto cut = encodeWithCodec(makePicture(256, 256, PixelFormat::Rgb24, Pattern::Gradient));
    cut.resize(cut.size() * 6 / 10);
    CollectedRows cutRows;
    EXPECT_EQ(jpeg::decodeRows(cut, cutRows), Status::TruncatedData);

    CollectedRows stopping;
    stopping.stopAt_ = 32;
    EXPECT_EQ(jpeg::decodeRows(encodeWithCodec(makePicture(64, 100, PixelFormat::Rgb24, Pattern::Noise, 2)), stopping),
              Status::WriteFailed);
    EXPECT_EQ(stopping.next_, 32) << "no band after the refusal";

    CollectedRows none;
    EXPECT_EQ(jpeg::decodeRows(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, none), Status::UnknownImageFormat);
}
