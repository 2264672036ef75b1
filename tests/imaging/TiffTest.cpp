/*
 * Tests a TIFF codec by decoding files from several sources and comparing the pictures with
 * expected pixels, formats, statuses and completeness. Round trips use the codec's own encoder;
 * layouts it does not write are described in a Variant, which writeVariant turns into a file
 * through libtiff; malformed headers are assembled byte by byte with handMade. Nearly every case
 * ends in decodeBytes, with a DecodeRequest when a reduced picture is wanted. The cut and damage
 * tests first ask libtiff where a strip or tile lies, then truncate or alter the bytes there and
 * check which pixels survive. Tests share only constants and helper functions, so each one builds
 * its own input.
 */
#include "imaging/codecs/Tiff.h"
#include "imaging/codecs/TiffSamples.h"

#include "tests/support/Fixtures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <tiffio.h>

namespace {

using namespace testing_support::codec_test_names;
namespace tiff = imaging::codecs::tiff;

// Binds the shared helper to this codec's encode function, so the tests handle a plain byte
// vector.
std::vector<std::uint8_t> encodeWithCodec(const Picture& picture) { return testing_support::encodedWith(tiff::encode, picture); }

// Takes the request last, unlike tiff::decode, so that it can be defaulted; tests that want the
// full-size picture leave it out, and the reduced tests pass a target width and height.
Status decodeBytes(const std::vector<std::uint8_t>& bytes, Picture& out, DecodeRequest request = {})
{
    return tiff::decode(bytes, request, out);
}

// ------------------------------------------------------------ round trips

class TiffRoundTrip : public ::testing::TestWithParam<PictureCase> {};

// The format is asserted apart from the pixels, so a picture that came back with the right colours
// in a wider layout would still fail.
TEST_P(TiffRoundTrip, IsExact)
{
    const PictureCase& c = GetParam();
    // The case holds a recipe, and the picture is generated only when its test runs, so the
    // multi-megabyte cases do not all sit in memory at once.
    const Picture source = c.picture();
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), c.format);
    EXPECT_TRUE(samePixels(source, decoded));
}

// The sizes probe row handling: 37 RGB pixels make rows of 111 bytes, and the 1'500'001-pixel case
// makes rows of 4,500,003 bytes. Case names become part of the test name, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TiffRoundTrip,
    ::testing::Values(PictureCase{"opaque", 64, 48, PixelFormat::Rgb24, Pattern::Gradient},
                      PictureCase{"opaque_noise_odd_width", 37, 5, PixelFormat::Rgb24, Pattern::Noise},
                      PictureCase{"alpha", 33, 20, PixelFormat::Rgba32, Pattern::Gradient},
                      PictureCase{"alpha_noise_odd_width", 101, 3, PixelFormat::Rgba32, Pattern::Noise},
                      PictureCase{"few_colours_with_transparency", 45, 31, PixelFormat::Rgba32, Pattern::FewColors},
                      PictureCase{"grey", 17, 13, PixelFormat::Gray8, Pattern::Noise},
                      PictureCase{"one_pixel", 1, 1, PixelFormat::Rgb24, Pattern::Noise},
                      PictureCase{"one_pixel_alpha", 1, 1, PixelFormat::Rgba32, Pattern::Noise},
                      PictureCase{"one_pixel_grey", 1, 1, PixelFormat::Gray8, Pattern::Noise},
                      PictureCase{"one_column", 1, 300, PixelFormat::Rgb24, Pattern::Noise},
                      // Several megabytes: compressed on several threads.
                      PictureCase{"large_alpha", 1500, 1300, PixelFormat::Rgba32, Pattern::Noise},
                      PictureCase{"large_opaque", 2001, 1000, PixelFormat::Rgb24, Pattern::Gradient},
                      // Rows of several megabytes: each strip deflated in
                      // segments joined into its one stream.
                      PictureCase{"wide_rows_noise", 1'500'001, 3, PixelFormat::Rgb24, Pattern::Noise},
                      PictureCase{"wide_rows_alpha", 1'100'003, 2, PixelFormat::Rgba32, Pattern::Gradient},
                      PictureCase{"wide_row_grey", 5'000'001, 1, PixelFormat::Gray8, Pattern::Gradient}),
    [](const auto& instance) { return std::string(instance.param.name); });

// An alpha channel that is 255 everywhere carries no information, so the picture must come back as
// Rgb24 although Rgba32 went in.
TEST(TiffRoundTrip, OpaqueAlphaChannelDecodesWithoutAlpha)
{
    const Picture source = testing_support::solidPicture(9, 7, 10, 20, 30, 255);
    Picture rgba;
    // The same colours are widened to Rgba32 for the encoder, while the Rgb24 original stays
    // behind as the expected result.
    ASSERT_EQ(imaging::convertPixels(source.pixels, PixelFormat::Rgba32, rgba.pixels), Status::Ok);
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(rgba), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), PixelFormat::Rgb24);
    EXPECT_TRUE(samePixels(source, decoded));
}

TEST(TiffRoundTrip, CarriesTheIccProfile)
{
    Picture source = makePicture(20, 10, PixelFormat::Rgb24, Pattern::Gradient);
    // 70000 bytes is more than a 16-bit length can count, so a profile size squeezed into 16 bits
    // would show up here.
    source.iccProfile.resize(70000);
    // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 3328 + 1, which is 1 modulo 256. A block that is dropped or shifted by 256 bytes
    // therefore changes the comparison.
    for (std::size_t i = 0; i < source.iccProfile.size(); ++i)
        source.iccProfile[i] = std::uint8_t(i * 13 + i / 256);
    Picture decoded;
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), decoded), Status::Ok);
    EXPECT_EQ(decoded.iccProfile, source.iccProfile);
}

// Reads the encoder's file back with libtiff instead of the codec's own decoder, so a mistake
// shared by encoder and decoder cannot hide.
TEST(TiffEncode, WritesUnassociatedAlphaAndLosslessCompression)
{
    const auto bytes = encodeWithCodec(makePicture(30, 20, PixelFormat::Rgba32, Pattern::Gradient));
    TempDir dir;
    // TIFFOpen takes a path, so the encoded bytes have to go through a file on disk.
    testing_support::writeFile(dir / "a.tif", bytes);
    TIFF* tif = TIFFOpen((dir / "a.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // The extras pointer will point into memory owned by the TIFF handle, so it may be read only
    // until TIFFClose.
    std::uint16_t count = 0, *extras = nullptr, compression = 0, samples = 0;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extras));
    // This stops the test before extras[0] is read if the tag lists a number of extra samples
    // other than one.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(extras[0], EXTRASAMPLE_UNASSALPHA);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(samples, 4);
    TIFFClose(tif);
}

// ------------------------------------------------------------ decoder variants

// A TIFF written by libtiff itself, for layouts our encoder never produces.
struct Variant {
    // Width and height have no usable default; every test sets them, directly or through
    // variantOf, before writing.
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 3, bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    // Zero in predictor, sampleFormat, orientation or inkSet means the tag is not written at all,
    // so the file relies on the reader's default for it.
    std::uint16_t predictor = 0;
    std::uint16_t sampleFormat = 0;
    std::uint16_t orientation = 0;
    // One entry for each sample beyond the colour channels, so its length is part of `samples`:
    // RGB with alpha has samples = 4 and one entry here.
    std::vector<std::uint16_t> extras;
    std::uint16_t inkSet = 0;
    // A separate flag is needed because 0 is a legitimate bound: a range of 0 to 4095 could not be
    // told from an unset one by its values.
    bool rangeDeclared = false;  // SMinSampleValue and SMaxSampleValue
    double minSample = 0, maxSample = 0;
    std::uint32_t rowsPerStrip = 0;  // 0: libtiff's default
    // When this is non-zero it takes precedence and rowsPerStrip is ignored.
    std::uint32_t tile = 0;          // square tiles of this size when non-zero
    // Values are 16-bit, so an 8-bit colour c is stored as c * 257. The three channels must have
    // equal length, since writeVariant splits the vector into thirds.
    std::vector<std::uint16_t> colormap;  // r..., g..., b...
    // Samples of each row, contiguous (planar files are split here);
    // 16-bit samples in native order; 1-bit rows packed.
    std::vector<std::uint8_t> data;
};

// Sets the tags, then feeds the contiguous `data` to libtiff as strips or tiles, splitting it by
// plane when the layout is planar, and returns the finished file's bytes. `data` must hold height
// rows of contigRow bytes. Tiled or planar variants also need samples of whole bytes, because
// those paths copy sample by sample in bytes.
std::vector<std::uint8_t> writeVariant(const Variant& v)
{
    TempDir dir;
    const auto path = dir / "v.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // The ASSERT macros return void and cannot be used in a function with a result, hence an
    // EXPECT followed by an early return. The empty vector then makes the caller's decode fail
    // too.
    EXPECT_NE(tif, nullptr);
    if (!tif)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, v.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, v.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, v.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, v.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, v.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, v.planar);
    // Compression comes before the predictor and the JPEG settings because libtiff only knows
    // those tags once the codec that defines them has been selected.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, v.compression);
    if (v.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, v.predictor);
    if (v.sampleFormat)
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, v.sampleFormat);
    if (v.orientation)
        TIFFSetField(tif, TIFFTAG_ORIENTATION, v.orientation);
    // libtiff checks the number of extras against the samples per pixel, so that tag must already
    // be set.
    if (!v.extras.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(v.extras.size()), v.extras.data());
    if (v.inkSet)
        TIFFSetField(tif, TIFFTAG_INKSET, v.inkSet);
    if (v.rangeDeclared) {
        TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, v.minSample);
        TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, v.maxSample);
    }
    if (!v.colormap.empty()) {
        // libtiff reads 2^bits entries from each of the three pointers, so an 8-bit palette needs
        // 768 values: red from 0, green from 256, blue from 512.
        const std::size_t n = v.colormap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, v.colormap.data(), v.colormap.data() + n, v.colormap.data() + 2 * n);
    }
    if (v.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        // In this mode libtiff accepts RGB rows for a YCbCr file and converts the colours itself,
        // so `data` can stay RGB.
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // In separate planes a row holds one sample per pixel, in contiguous files all of them.
    const std::size_t pixelBits = std::size_t(v.bits) * (v.planar == PLANARCONFIG_CONTIG ? v.samples : 1);
    // Rounding up gives each row whole bytes: ten 1-bit pixels take (10 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = (std::size_t(v.width) * pixelBits + 7) / 8;
    // The stride of `data`, which is contiguous whatever the file's layout. For 41 RGB pixels of
    // 16 bits it is 246 bytes, while rowBytes of a planar file is 82; in contiguous files the two
    // are equal.
    const std::size_t contigRow = (std::size_t(v.width) * v.bits * v.samples + 7) / 8;
    const std::size_t sampleBytes = v.bits / 8;
    if (v.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, v.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, v.tile);
        const std::size_t pixelBytes = sampleBytes * v.samples;
        const bool contiguous = v.planar == PLANARCONFIG_CONTIG;
        const std::size_t tileBytes = contiguous ? pixelBytes : sampleBytes;  // per pixel in one plane
        std::vector<std::uint8_t> tile(std::size_t(v.tile) * v.tile * tileBytes, 0);
        // A contiguous file is written as a single pass with plane 0; a planar one repeats the
        // whole grid of tiles for each sample.
        for (int plane = 0; plane < (contiguous ? 1 : v.samples); ++plane)
            for (std::uint32_t ty = 0; ty < v.height; ty += v.tile)
                for (std::uint32_t tx = 0; tx < v.width; tx += v.tile) {
                    // Tiles are stored at full size even where they reach past the picture.
                    // Clearing the buffer keeps that margin zero instead of leaving pixels of the
                    // previous tile in it: at 41 x 27 with 16-pixel tiles, the last column uses 9
                    // of its 16 columns and the bottom row 11 of its 16 rows.
                    std::fill(tile.begin(), tile.end(), 0);
                    // The bounds are clipped to the picture, since `data` has no pixels beyond its
                    // edges.
                    for (std::uint32_t y = ty; y < std::min(v.height, ty + v.tile); ++y)
                        for (std::uint32_t x = tx; x < std::min(v.width, tx + v.tile); ++x)
                            std::memcpy(&tile[((y - ty) * v.tile + (x - tx)) * tileBytes],
                                        &v.data[y * contigRow + x * pixelBytes + std::size_t(plane) * sampleBytes],
                                        tileBytes);
                    TIFFWriteTile(tif, tile.data(), tx, ty, 0, std::uint16_t(plane));
                }
    } else {
        // The default is worked out from the row size, so width, bits, samples and planar layout
        // must be set before this call.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, v.rowsPerStrip ? v.rowsPerStrip : TIFFDefaultStripSize(tif, 0));
        std::vector<std::uint8_t> row(rowBytes);
        const int planes = v.planar == PLANARCONFIG_CONTIG ? 1 : v.samples;
        // Plane is the outer loop so that the rows of each strip arrive in order and strip after
        // strip; a compressed strip cannot be written out of sequence.
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < v.height; ++y) {
                if (planes == 1) {
                    std::memcpy(row.data(), &v.data[y * contigRow], rowBytes);
                } else {
                    // Picks one sample from each pixel: in 8-bit RGB, plane 1 takes bytes 1, 4, 7
                    // and so on of the contiguous row.
                    for (std::uint32_t x = 0; x < v.width; ++x)
                        std::memcpy(&row[x * sampleBytes],
                                    &v.data[y * contigRow + (x * v.samples + std::uint32_t(plane)) * sampleBytes],
                                    sampleBytes);
                }
                EXPECT_EQ(TIFFWriteScanline(tif, row.data(), y, std::uint16_t(plane)), 1);
            }
    }
    // Closing flushes the last strip and writes the directory, so the file is complete only after
    // this and must not be read back earlier.
    TIFFClose(tif);
    return testing_support::readFile(path);
}

// The samples of a picture as a contiguous 8-bit, 16-bit (v * 257) or
// 32-bit float (v / 255) layout.
std::vector<std::uint8_t> samplesOf(const Picture& p, int bits)
{
    std::vector<std::uint8_t> out;
    const std::size_t n = p.pixels.byteSize();
    if (bits == 8)
        return std::vector<std::uint8_t>(p.pixels.data(), p.pixels.data() + n);
    out.resize(n * std::size_t(bits / 8));
    for (std::size_t i = 0; i < n; ++i) {
        if (bits == 16) {
            // Multiplying by 257 repeats the byte in both halves: 200 becomes 51400, or 0xC8C8,
            // and 255 becomes 65535.
            const std::uint16_t v = std::uint16_t(p.pixels.data()[i] * 257);
            // memcpy avoids writing a wider type through a byte pointer that may not be aligned
            // for it.
            std::memcpy(&out[2 * i], &v, 2);
        } else {
            const float v = float(p.pixels.data()[i]) / 255.0f;
            std::memcpy(&out[4 * i], &v, 4);
        }
    }
    return out;
}

// Describes the picture as an uncompressed, contiguous, stripped file; tests then change single
// fields of the result. `bits` must be a depth samplesOf handles: 8, 16 or 32.
Variant variantOf(const Picture& p, int bits = 8)
{
    Variant v;
    v.width = std::uint32_t(p.width());
    v.height = std::uint32_t(p.height());
    // The picture formats used here have one byte per channel, so bytes per pixel equals the
    // number of samples.
    v.samples = std::uint16_t(p.pixels.bytesPerPixel());
    v.bits = std::uint16_t(bits);
    v.photometric = p.pixels.format() == PixelFormat::Gray8 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    if (p.pixels.format() == PixelFormat::Rgba32)
        v.extras = {EXTRASAMPLE_UNASSALPHA};
    // Without this tag 32-bit samples would count as unsigned integers, and the floats' bit
    // patterns would be read as huge numbers.
    if (bits == 32)
        v.sampleFormat = SAMPLEFORMAT_IEEEFP;
    v.data = samplesOf(p, bits);
    return v;
}

struct ExactVariantCase {
    const char* name;
    PixelFormat format;
    // Runs after variantOf has filled in the picture, so it can override any field. It is a plain
    // function pointer, so the lambdas given for it cannot capture anything.
    void (*adjust)(Variant&);
    int bits;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages instead of
// a dump of the struct's bytes.
void PrintTo(const ExactVariantCase& c, std::ostream* os) { *os << c.name; }

class TiffExactVariant : public ::testing::TestWithParam<ExactVariantCase> {};

TEST_P(TiffExactVariant, DecodesEveryPixel)
{
    const ExactVariantCase& c = GetParam();
    // 41 x 27 divides evenly by neither the tile size nor the strip height used below: with five
    // rows per strip the sixth strip has only two rows, so partial strips and partial tiles are
    // both read.
    const Picture source = makePicture(41, 27, c.format, Pattern::Noise, 7);
    Variant v = variantOf(source, c.bits);
    c.adjust(v);
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), c.format);
    EXPECT_TRUE(samePixels(source, decoded));
}

// Every entry stores the same kind of noise picture without loss, so compression, predictor,
// tiling, planes and depth may change the file but never a decoded pixel.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffExactVariant,
    ::testing::Values(
        ExactVariantCase{"rgb_strips_uncompressed", PixelFormat::Rgb24, [](Variant& v) { v.rowsPerStrip = 5; }, 8},
        ExactVariantCase{"rgb_lzw_predictor", PixelFormat::Rgb24,
                         [](Variant& v) { v.compression = COMPRESSION_LZW, v.predictor = PREDICTOR_HORIZONTAL; }, 8},
        ExactVariantCase{"grey_packbits", PixelFormat::Gray8, [](Variant& v) { v.compression = COMPRESSION_PACKBITS; }, 8},
        ExactVariantCase{"rgba_unassociated_zstd", PixelFormat::Rgba32,
                         [](Variant& v) { v.compression = COMPRESSION_ZSTD; }, 8},
        ExactVariantCase{"rgb_tiled", PixelFormat::Rgb24, [](Variant& v) { v.tile = 16; }, 8},
        ExactVariantCase{"rgba_tiled_deflate", PixelFormat::Rgba32,
                         [](Variant& v) { v.tile = 16, v.compression = COMPRESSION_ADOBE_DEFLATE; }, 8},
        ExactVariantCase{"rgb_planar_separate", PixelFormat::Rgb24,
                         [](Variant& v) { v.planar = PLANARCONFIG_SEPARATE; }, 8},
        ExactVariantCase{"rgb_16_bit", PixelFormat::Rgb24, [](Variant&) {}, 16},
        ExactVariantCase{"rgba_16_bit_tiled", PixelFormat::Rgba32, [](Variant& v) { v.tile = 16; }, 16},
        ExactVariantCase{"grey_16_bit", PixelFormat::Gray8, [](Variant&) {}, 16},
        ExactVariantCase{"rgb_float", PixelFormat::Rgb24, [](Variant&) {}, 32},
        ExactVariantCase{"grey_float_predictor", PixelFormat::Gray8,
                         [](Variant& v) { v.compression = COMPRESSION_ADOBE_DEFLATE, v.predictor = PREDICTOR_FLOATINGPOINT; },
                         32},
        ExactVariantCase{"rgb_16_bit_planar_lzw", PixelFormat::Rgb24,
                         [](Variant& v) { v.planar = PLANARCONFIG_SEPARATE, v.compression = COMPRESSION_LZW; }, 16}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ------------------------------------------------------------ sample layouts

// IEEE half precision of a value it holds exactly (zero or a normal number).
std::uint16_t toHalf(double v)
{
    if (v == 0)
        return 0;
    int exponent = 0;
    // frexp yields a fraction in [0.5, 1), while a float's mantissa is in [1, 2). Doubling the
    // fraction lowers the exponent by one, which turns the bias of 15 into the 14 added below.
    const double fraction = std::frexp(std::fabs(v), &exponent);  // |v| = fraction * 2^exponent
    // For 0.5 the fraction is 0.5 and the exponent 0, giving 14 << 10 = 0x3800. For 65504 the
    // exponent is 16 and the mantissa 1023, giving 0x7BFF, the largest finite half.
    const auto bits = std::uint16_t((exponent + 14) << 10 | int(std::lround((fraction * 2 - 1) * 1024)));
    return v < 0 ? std::uint16_t(bits | 0x8000) : bits;
}

// The samples of one row of `v.width` pixels, given sample by sample in the
// file's own units, stored as libtiff takes them: contiguous, packed most
// significant bit first below 8 bits and at 12, in native order at 8 bits
// and above.
std::vector<std::uint8_t> packRow(const Variant& v, const std::vector<double>& values)
{
    // The row's length comes from the number of values, not from v.width, so a whole picture can
    // be packed in one call as long as its rows need no padding bits.
    const std::size_t n = values.size();
    std::vector<std::uint8_t> out((n * v.bits + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = values[i];
        // The destination offset follows from the sample's own type, so every call must pass a
        // type exactly v.bits wide; hence the explicit casts below.
        auto put = [&](auto sample) { std::memcpy(&out[i * sizeof sample], &sample, sizeof sample); };
        if (v.sampleFormat == SAMPLEFORMAT_IEEEFP) {
            // A half has no built-in type here, so toHalf supplies its bit pattern as a 16-bit
            // integer.
            if (v.bits == 16)
                put(toHalf(d));
            else if (v.bits == 32)
                put(float(d));
            else
                put(d);
        } else if (v.sampleFormat == SAMPLEFORMAT_INT) {
            if (v.bits == 8)
                put(std::int8_t(d));
            else if (v.bits == 16)
                put(std::int16_t(d));
            else
                put(std::int32_t(d));
        } else if (v.bits == 8 || v.bits == 16 || v.bits == 32) {
            if (v.bits == 8)
                put(std::uint8_t(d));
            else if (v.bits == 16)
                put(std::uint16_t(d));
            else
                put(std::uint32_t(d));
        } else {
            // The remaining depths are packed bit by bit, highest bit first. In a 12-bit row
            // sample 1 starts at bit 12, so its top bit lands in out[1] under mask 0x80 >> 4 =
            // 0x08; the samples 4095 and 0 become FF F0 00.
            const auto value = std::uint32_t(d);
            for (int b = 0; b < v.bits; ++b)
                if (value >> (v.bits - 1 - b) & 1) {
                    // Only set bits are written, which relies on `out` having been created full of
                    // zeros.
                    const std::size_t bit = i * std::size_t(v.bits) + std::size_t(b);
                    out[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
                }
        }
    }
    return out;
}

// One row of pixels in a layout libtiff writes and what every pixel must
// come out as: the expectations are worked out by hand (or, for L*a*b*, by
// an independent conversion through D50 XYZ, Bradford's adaptation to D65
// and the sRGB primaries), never by the code under test.
struct SampleCase {
    const char* name;
    // Leaves width, height and data open, since the test derives them from `samples`.
    Variant (*layout)();
    // The count must be a multiple of the layout's samples per pixel, because the picture's width
    // is the quotient. Doubles hold every 32-bit integer exactly, so one type serves all the
    // depths.
    std::vector<double> samples;  // pixel by pixel, sample by sample
    PixelFormat format;
    // One byte per channel of `format`, pixel after pixel: one for Gray8, three for Rgb24, four
    // for Rgba32.
    std::vector<std::uint8_t> expected;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// Always declares a sample format, unlike a bare Variant, whose zero leaves the tag out.
Variant layout(std::uint16_t photometric, std::uint16_t samples, std::uint16_t bits,
               std::uint16_t sampleFormat = SAMPLEFORMAT_UINT)
{
    Variant v;
    v.photometric = photometric;
    v.samples = samples;
    v.bits = bits;
    v.sampleFormat = sampleFormat;
    return v;
}

// Works on a copy and returns it, so modifiers can be nested, as in
// planar(withAlpha(layout(...))).
Variant planar(Variant v)
{
    v.planar = PLANARCONFIG_SEPARATE;
    return v;
}

// Only labels the last sample as alpha; `samples` must already count it, so RGB with alpha is
// layout(..., 4, ...) passed through here.
Variant withAlpha(Variant v, std::uint16_t kind = EXTRASAMPLE_UNASSALPHA)
{
    v.extras = {kind};
    return v;
}

Variant withRange(Variant v, double low, double high)
{
    v.rangeDeclared = true;
    v.minSample = low;
    v.maxSample = high;
    return v;
}

// Four inks per pixel in the order cyan, magenta, yellow, black.
Variant cmyk(std::uint16_t bits) { return layout(PHOTOMETRIC_SEPARATED, 4, bits); }
Variant grey(std::uint16_t bits, std::uint16_t sampleFormat = SAMPLEFORMAT_UINT)
{
    return layout(PHOTOMETRIC_MINISBLACK, 1, bits, sampleFormat);
}

const SampleCase kSampleCases[] = {
    // Ink (1 - c)(1 - k) of white, rounded once.
    {"cmyk_16_bit", [] { return cmyk(16); },
     {0, 0, 0, 0, 65535, 0, 0, 0, 0, 65535, 0, 0, 0, 0, 65535, 0, 0, 0, 0, 65535, 32768, 16384, 0, 8192},
     PixelFormat::Rgb24,
     {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0, 112, 167, 223}},
    {"cmyk_16_bit_planar_lzw",
     [] {
         // The planes are compressed as well, so each one is a separate LZW stream that has to be
         // decoded before the inks can be combined.
         Variant v = planar(cmyk(16));
         v.compression = COMPRESSION_LZW;
         return v;
     },
     {0, 0, 0, 0, 65535, 0, 0, 0, 32768, 16384, 0, 8192}, PixelFormat::Rgb24,
     {255, 255, 255, 0, 255, 255, 112, 167, 223}},
    // libtiff's own reader truncates: (235 * 245) / 255 would be 225.
    {"cmyk_8_bit_rounds", [] { return cmyk(8); }, {10, 0, 200, 20, 0, 0, 0, 0, 255, 128, 64, 0}, PixelFormat::Rgb24,
     {226, 235, 51, 255, 255, 255, 0, 127, 191}},
    {"cmyk_8_bit_with_alpha", [] { return withAlpha(layout(PHOTOMETRIC_SEPARATED, 5, 8)); },
     {0, 0, 0, 0, 128, 255, 255, 255, 255, 255}, PixelFormat::Rgba32, {255, 255, 255, 128, 0, 0, 0, 255}},
    {"grey_12_bit", [] { return grey(12); }, {0, 4095, 2048, 1, 4094, 1000}, PixelFormat::Gray8,
     {0, 255, 128, 0, 255, 62}},
    {"rgb_12_bit_lzw",
     [] {
         // 12-bit samples straddle bytes, so the decompressed rows still have to be unpacked
         // before scaling: 3000 * 255 / 4095 = 186.8 gives 187.
         Variant v = layout(PHOTOMETRIC_RGB, 3, 12);
         v.compression = COMPRESSION_LZW;
         return v;
     },
     {4095, 0, 2047, 100, 3000, 4000}, PixelFormat::Rgb24, {255, 0, 127, 6, 187, 249}},
    {"grey_5_bit", [] { return grey(5); }, {0, 31, 16, 1}, PixelFormat::Gray8, {0, 255, 132, 8}},
    {"grey_4_bit_with_alpha", [] { return withAlpha(layout(PHOTOMETRIC_MINISBLACK, 2, 4)); },
     {15, 15, 5, 10, 0, 15, 9, 3}, PixelFormat::Rgba32,
     {255, 255, 255, 255, 85, 85, 85, 170, 0, 0, 0, 255, 153, 153, 153, 51}},
    // Integers span their type; signed ones from the most negative value up.
    {"grey_32_bit_unsigned", [] { return grey(32); }, {0, 4294967295.0, 2147483648.0, 16843009, 2147483647},
     PixelFormat::Gray8, {0, 255, 128, 1, 127}},
    {"grey_32_bit_signed", [] { return grey(32, SAMPLEFORMAT_INT); }, {-2147483648.0, 2147483647, 0, -1},
     PixelFormat::Gray8, {0, 255, 128, 127}},
    {"grey_16_bit_signed", [] { return grey(16, SAMPLEFORMAT_INT); }, {-32768, 32767, 0, -129}, PixelFormat::Gray8,
     {0, 255, 128, 127}},
    {"grey_8_bit_signed", [] { return grey(8, SAMPLEFORMAT_INT); }, {-128, 127, 0, -1}, PixelFormat::Gray8,
     {0, 255, 128, 127}},
    {"rgb_32_bit_unsigned", [] { return layout(PHOTOMETRIC_RGB, 3, 32); }, {4294967295.0, 0, 2147483648.0},
     PixelFormat::Rgb24, {255, 0, 128}},
    // A declared range is the picture's for wide integers and floats...
    {"grey_32_bit_signed_declared_range", [] { return withRange(grey(32, SAMPLEFORMAT_INT), -1000, 1000); },
     {-1000, 1000, 0, 500, 2000, -5000}, PixelFormat::Gray8, {0, 255, 128, 191, 255, 0}},
    {"grey_float_declared_range", [] { return withRange(grey(32, SAMPLEFORMAT_IEEEFP), -10, 1000); },
     {-10, 1000, 495, 2000}, PixelFormat::Gray8, {0, 255, 128, 255}},
    // ... but 8- and 16-bit unsigned samples always span their type.
    {"grey_16_bit_declared_range_ignored", [] { return withRange(grey(16), 0, 4095); }, {4095, 65535, 0},
     PixelFormat::Gray8, {16, 255, 0}},
    // Floats without a declared range are 0..1.
    {"grey_64_bit_float", [] { return grey(64, SAMPLEFORMAT_IEEEFP); }, {0, 1, 0.5, -3, 7, 0.2}, PixelFormat::Gray8,
     {0, 255, 128, 0, 255, 51}},
    {"rgb_64_bit_float", [] { return layout(PHOTOMETRIC_RGB, 3, 64, SAMPLEFORMAT_IEEEFP); }, {1, 0.5, 0, 0.2, 2, -1},
     PixelFormat::Rgb24, {255, 128, 0, 51, 255, 0}},
    {"grey_16_bit_float", [] { return grey(16, SAMPLEFORMAT_IEEEFP); }, {0, 1, 0.5, 0.25, 65504, -2},
     PixelFormat::Gray8, {0, 255, 128, 64, 255, 0}},
    {"rgb_float_planar", [] { return planar(layout(PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP)); },
     {1, 0.5, 0, 0.2, 2, -1}, PixelFormat::Rgb24, {255, 128, 0, 51, 255, 0}},
    {"min_is_white_16_bit", [] { return layout(PHOTOMETRIC_MINISWHITE, 1, 16); }, {0, 65535, 257}, PixelFormat::Gray8,
     {255, 0, 254}},
    {"min_is_white_8_bit_with_alpha", [] { return withAlpha(layout(PHOTOMETRIC_MINISWHITE, 2, 8)); },
     {0, 45, 4, 50, 255, 255}, PixelFormat::Rgba32, {255, 255, 255, 45, 251, 251, 251, 50, 0, 0, 0, 255}},
    // Planes with extra samples: alpha in a plane of its own, and extras
    // that are not alpha left out.
    {"grey_with_alpha_planar", [] { return planar(withAlpha(layout(PHOTOMETRIC_MINISBLACK, 2, 8))); },
     {10, 255, 200, 100}, PixelFormat::Rgba32, {10, 10, 10, 255, 200, 200, 200, 100}},
    {"rgba_planar", [] { return planar(withAlpha(layout(PHOTOMETRIC_RGB, 4, 8))); }, {1, 2, 3, 4, 250, 251, 252, 253},
     PixelFormat::Rgba32, {1, 2, 3, 4, 250, 251, 252, 253}},
    {"rgba_16_bit_associated_planar",
     [] { return planar(withAlpha(layout(PHOTOMETRIC_RGB, 4, 16), EXTRASAMPLE_ASSOCALPHA)); },
     {16384, 6554, 0, 32768, 65535, 0, 0, 65535, 0, 0, 0, 0}, PixelFormat::Rgba32,
     {128, 51, 0, 128, 255, 0, 0, 255, 0, 0, 0, 0}},
    {"rgb_with_two_unspecified_extras_planar",
     [] {
         Variant v = planar(layout(PHOTOMETRIC_RGB, 5, 8));
         // Neither extra is declared as alpha, so samples such as 99 and 98 must vanish and the
         // result stay Rgb24 instead of gaining transparency.
         v.extras = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED};
         return v;
     },
     {1, 2, 3, 99, 98, 250, 251, 252, 97, 96}, PixelFormat::Rgb24, {1, 2, 3, 250, 251, 252}},
    {"cmyk_with_alpha_planar", [] { return planar(withAlpha(layout(PHOTOMETRIC_SEPARATED, 5, 8))); },
     {0, 0, 0, 0, 128, 255, 255, 255, 255, 255}, PixelFormat::Rgba32, {255, 255, 255, 128, 0, 0, 0, 255}},
    // L*a*b* (D50) to sRGB: white is white, grey keeps a* = b* = 0.
    {"cielab_8_bit", [] { return layout(PHOTOMETRIC_CIELAB, 3, 8); },
     {255, 0, 0, 0, 0, 0, 128, 0, 0, 180, 226, 20, 100, 25, 216, 200, 10, 60}, PixelFormat::Rgb24,
     {255, 255, 255, 0, 0, 0, 119, 119, 119, 122, 187, 135, 105, 79, 158, 234, 186, 77}},
    {"icclab_8_bit", [] { return layout(PHOTOMETRIC_ICCLAB, 3, 8); }, {255, 128, 128, 180, 98, 148},
     PixelFormat::Rgb24, {255, 255, 255, 122, 187, 135}},
    // The sRGB primaries in 16-bit L*a*b*.
    {"cielab_16_bit", [] { return layout(PHOTOMETRIC_CIELAB, 3, 16); },
     {65535, 0, 0, 32768, 0, 0, 35580, 20688, 17891, 57552, 45238, 20733, 19377, 17484, 36856}, PixelFormat::Rgb24,
     {255, 255, 255, 119, 119, 119, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
    // ICC's 16-bit L* ends at 0xFF00.
    {"icclab_16_bit", [] { return layout(PHOTOMETRIC_ICCLAB, 3, 16); }, {65280, 32768, 32768, 0, 32768, 32768},
     PixelFormat::Rgb24, {255, 255, 255, 0, 0, 0}},
    {"cielab_with_alpha_planar", [] { return planar(withAlpha(layout(PHOTOMETRIC_CIELAB, 4, 8))); },
     {255, 0, 0, 77, 128, 0, 0, 255}, PixelFormat::Rgba32, {255, 255, 255, 77, 119, 119, 119, 255}},
};

class TiffSampleLayout : public ::testing::TestWithParam<SampleCase> {};

// Runs each table row as a picture one pixel high, which keeps the expected bytes short enough to
// check by hand.
TEST_P(TiffSampleLayout, DecodesEveryPixelExactly)
{
    const SampleCase& c = GetParam();
    Variant v = c.layout();
    // For example, the 24 numbers of the first CMYK case divided by 4 inks make 6 pixels.
    v.width = std::uint32_t(c.samples.size() / v.samples);
    v.height = 1;
    // Packing needs the sample format and depth, so it has to follow c.layout().
    v.data = packRow(v, c.samples);
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    const Picture expected = pictureFrom(int(v.width), 1, c.format, c.expected);
    EXPECT_EQ(decoded.pixels.format(), c.format);
    EXPECT_TRUE(samePixels(expected, decoded));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffSampleLayout, ::testing::ValuesIn(kSampleCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Valid layouts nobody here reads say so: a variant we do not decode, not a
// damaged file.
struct UndecodedCase {
    const char* name;
    Variant (*layout)();
};

void PrintTo(const UndecodedCase& c, std::ostream* os) { *os << c.name; }

class TiffUndecodedLayout : public ::testing::TestWithParam<UndecodedCase> {};

// UnsupportedFeature tells a caller that the file may be fine for other software; CorruptData here
// would report a valid file as broken.
TEST_P(TiffUndecodedLayout, IsUnsupportedNotDamaged)
{
    Variant v = GetParam().layout();
    v.width = 4;
    v.height = 2;
    // Each row is rounded up to whole bytes before multiplying by the height: 12-bit L*a*b* needs
    // 4 * 3 * 12 = 144 bits, so 18 bytes a row and 36 in all. The sample values do not matter, as
    // the layout alone must be refused.
    v.data.assign((std::size_t(v.width) * v.samples * v.bits + 7) / 8 * v.height, 0x40);
    Picture out;
    EXPECT_EQ(decodeBytes(writeVariant(v), out), Status::UnsupportedFeature);
    // A refusal must leave no half-made picture in the output.
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffUndecodedLayout,
    ::testing::Values(UndecodedCase{"complex_floats", [] { return grey(64, SAMPLEFORMAT_COMPLEXIEEEFP); }},
                      UndecodedCase{"float_24_bit", [] { return grey(24, SAMPLEFORMAT_IEEEFP); }},
                      UndecodedCase{"signed_24_bit", [] { return grey(24, SAMPLEFORMAT_INT); }},
                      UndecodedCase{"cielab_12_bit", [] { return layout(PHOTOMETRIC_CIELAB, 3, 12); }},
                      UndecodedCase{"itu_lab", [] { return layout(PHOTOMETRIC_ITULAB, 3, 8); }},
                      UndecodedCase{"separated_other_inks",
                                    [] {
                                        Variant v = cmyk(8);
                                        // Four samples alone do not make CMYK: with this ink set
                                        // the inks are something else, so the usual (1 - c)(1 - k)
                                        // formula would give wrong colours.
                                        v.inkSet = INKSET_MULTIINK;
                                        return v;
                                    }},
                      UndecodedCase{"separated_16_bit_other_inks",
                                    [] {
                                        Variant v = cmyk(16);
                                        // The same refusal at 16 bits, so that it does not depend
                                        // on the sample depth.
                                        v.inkSet = INKSET_MULTIINK;
                                        return v;
                                    }},
                      UndecodedCase{"ycbcr_16_bit", [] { return layout(PHOTOMETRIC_YCBCR, 3, 16); }}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Compares two converters for the same layout that differ only in the second constructor argument,
// one far below and one far above the size of the row.
TEST(TiffRowConverter, LargeLabPicturesConvertEachColourOnceToTheSameResult)
{
    // A picture large enough keeps the colours it met; they must be the ones
    // a fresh conversion gives, the first time and every later time.
    namespace detail = imaging::codecs::tiff::detail;
    detail::SampleLayout lab;
    lab.colour = detail::ColourModel::CieLab;
    lab.samples = 3;
    constexpr int width = 4096;
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    // The multiplication scatters neighbouring indices over the byte range, so the row holds many
    // different colours instead of a smooth ramp.
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = std::uint8_t(i * 2654435761u >> 13);
    // One pointer is enough because the samples are contiguous; convert takes an array of plane
    // pointers.
    const std::uint8_t* planes[] = {row.data()};
    const detail::RowConverter fresh(lab, 1);
    const detail::RowConverter keeping(lab, std::uint64_t{1} << 28);
    std::vector<std::uint8_t> expected(row.size()), first(row.size()), again(row.size());
    fresh.convert(planes, expected.data(), width);
    keeping.convert(planes, first.data(), width);
    // The same converter gets the same row again, so this time the colours have been met before.
    // Comparing only the first result would miss an error in what was kept.
    keeping.convert(planes, again.data(), width);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(again, expected);
}

// JPEG is lossy, so the result is held to a minimum signal-to-noise ratio instead of equality.
TEST(TiffDecode, JpegCompressedCmyk)
{
    Variant v = cmyk(8);
    v.width = 48;
    v.height = 32;
    // JPEG strips must hold whole blocks of rows, so the strip height has to be a multiple of 8.
    v.rowsPerStrip = 16;
    v.compression = COMPRESSION_JPEG;
    Picture expected;
    ASSERT_EQ(PixelBuffer::allocate(48, 32, PixelFormat::Rgb24, expected.pixels), Status::Ok);
    for (std::uint32_t y = 0; y < v.height; ++y)
        for (std::uint32_t x = 0; x < v.width; ++x) {
            // Cyan across, black down: red falls with both, green and blue with black.
            const int c = int(x * 5), k = int(y * 4);
            v.data.insert(v.data.end(), {std::uint8_t(c), 0, 0, std::uint8_t(k)});
            std::uint8_t* px = expected.pixels.row(int(y)) + 3 * x;
            // At the bottom right corner red is (255 - 235) * (255 - 124) / 255 = 10.27, so 10,
            // while green and blue are 131 because magenta and yellow are zero.
            px[0] = std::uint8_t(std::lround((255 - c) * (255 - k) / 255.0));
            px[1] = px[2] = std::uint8_t(255 - k);
        }
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    EXPECT_EQ(decoded.pixels.format(), PixelFormat::Rgb24);
    EXPECT_GE(psnr(expected, decoded), 35);
}

TEST(TiffReduced, SamplesPlanesOfAnyLayout)
{
    // 16-bit CMYK in planes, reduced through the strips it samples: the same
    // as the full decode box-reduced, to within the sampling.
    constexpr std::uint32_t w = 300, h = 200;
    Variant v = planar(cmyk(16));
    v.width = w;
    v.height = h;
    // Seven rows per strip do not divide the ten source rows behind each reduced row, so many
    // blocks take their rows from two strips.
    v.rowsPerStrip = 7;
    std::vector<double> samples;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            samples.insert(samples.end(), {x * 200.0, y * 300.0, (x + y) * 100.0, 0});
    // The whole picture is packed as if it were one row, which works because 16-bit samples leave
    // no padding at the end of a row.
    const std::vector<std::uint8_t> row = packRow(v, samples);
    v.data = row;
    const auto file = writeVariant(v);
    Picture full, reduced;
    ASSERT_EQ(decodeBytes(file, full), Status::Ok);
    ASSERT_EQ(decodeBytes(file, reduced, DecodeRequest{30, 20}), Status::Ok);
    // The reduced size must be exact here, since boxReduced by 10 gives 30 x 20 and the comparison
    // needs equal sizes.
    ASSERT_EQ(reduced.width(), 30);
    ASSERT_EQ(reduced.height(), 20);
    EXPECT_GE(psnr(boxReduced(full, 10, 10), reduced), 35);
}

TEST(TiffDecode, Palette)
{
    Variant v;
    v.width = 4;
    v.height = 2;
    v.samples = 1;
    v.photometric = PHOTOMETRIC_PALETTE;
    v.data = {0, 1, 2, 3, 3, 2, 1, 0};
    const std::array<std::array<int, 3>, 4> colours = {{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {10, 20, 30}}};
    // Sized for 8-bit indices: libtiff reads 256 entries per channel even though only four are
    // used.
    v.colormap.assign(3 * 256, 0);
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            v.colormap[std::size_t(c * 256 + i)] = std::uint16_t(colours[std::size_t(i)][std::size_t(c)] * 257);
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    ASSERT_EQ(decoded.pixels.format(), PixelFormat::Rgb24);
    for (int i = 0; i < 8; ++i) {
        // The second row lists the same indices backwards, so an error in row order or direction
        // would swap colours.
        const std::uint8_t* px = decoded.pixels.row(i / 4) + (i % 4) * 3;
        const auto& want = colours[v.data[std::size_t(i)]];
        EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), want) << "pixel " << i;
    }
}

// Group 4 fax compression works on packed 1-bit rows, and min-is-white makes a set bit black;
// missing that inversion would exchange 0 and 255 throughout.
TEST(TiffDecode, BilevelMinIsWhite)
{
    Variant v;
    v.width = 10;
    v.height = 2;
    v.samples = 1;
    v.bits = 1;
    v.photometric = PHOTOMETRIC_MINISWHITE;
    v.compression = COMPRESSION_CCITTFAX4;
    // Row 0: the first 8 pixels ink (1 = black here), then white; row 1 the reverse.
    v.data = {0xFF, 0x00, 0x00, 0xC0};
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    ASSERT_EQ(decoded.pixels.format(), PixelFormat::Gray8);
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(decoded.pixels.row(0)[x], x < 8 ? 0 : 255) << x;
        EXPECT_EQ(decoded.pixels.row(1)[x], x < 8 ? 255 : 0) << x;
    }
}

// Stored colours are multiplied by alpha and must be divided by it again on reading. Rounding to 8
// bits before storage loses detail, so the check allows an error that grows as alpha falls.
TEST(TiffDecode, AssociatedAlphaBecomesStraight)
{
    struct Px {
        std::uint8_t r, g, b, a;
    };
    const Px straight[] = {{200, 100, 50, 255}, {200, 100, 50, 128}, {255, 0, 90, 64}, {10, 20, 30, 0}};
    for (const bool planar : {false, true}) {  // our fast path, and our general one
        Variant v;
        v.width = 4;
        v.height = 1;
        v.samples = 4;
        v.extras = {EXTRASAMPLE_ASSOCALPHA};
        v.planar = planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
        for (const Px& p : straight) {
            for (const std::uint8_t c : {p.r, p.g, p.b})
                v.data.push_back(std::uint8_t((c * p.a + 127) / 255));  // premultiplied
            v.data.push_back(p.a);
        }
        Picture decoded;
        ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
        ASSERT_EQ(decoded.pixels.format(), PixelFormat::Rgba32);
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* px = decoded.pixels.row(0) + i * 4;
            const Px& want = straight[i];
            EXPECT_EQ(px[3], want.a) << "pixel " << i << (planar ? " planar" : "");
            // With alpha 0 every stored colour is 0, so the original cannot be recovered and only
            // the alpha is checked; the division below would also be by zero.
            if (want.a == 0)
                continue;
            // One stored step is worth 255 / alpha steps after division: the tolerance is 2 at
            // alpha 128 and 4 at alpha 64.
            const int tolerance = 255 / want.a + 1;  // the premultiplied value lost that much
            EXPECT_NEAR(px[0], want.r, tolerance) << "pixel " << i << (planar ? " planar" : "");
            EXPECT_NEAR(px[1], want.g, tolerance) << "pixel " << i << (planar ? " planar" : "");
            EXPECT_NEAR(px[2], want.b, tolerance) << "pixel " << i << (planar ? " planar" : "");
        }
    }
}

TEST(TiffDecode, UnassociatedAlphaInPlanesIsExact)
{
    // libtiff's RGBA reader would premultiply into 8 bits and lose colour
    // under low alpha; separate planes are ours.
    const Picture source = makePicture(23, 9, PixelFormat::Rgba32, Pattern::Gradient);
    // 16 bits and separate planes together steer the file away from the plain 8-bit contiguous
    // layout; variantOf has already declared the alpha as unassociated.
    Variant v = variantOf(source, 16);
    v.planar = PLANARCONFIG_SEPARATE;
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    ASSERT_EQ(decoded.pixels.format(), PixelFormat::Rgba32);
    EXPECT_TRUE(samePixels(source, decoded));
}

// Pure cyan, no ink and full black are the extremes of the formula, so the answers are exact: red
// vanishes under cyan, no ink is white, and black alone removes all three colours.
TEST(TiffDecode, Cmyk)
{
    Variant v;
    v.width = 3;
    v.height = 1;
    v.samples = 4;
    v.photometric = PHOTOMETRIC_SEPARATED;
    v.data = {255, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 255};
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    ASSERT_EQ(decoded.pixels.format(), PixelFormat::Rgb24);
    const std::uint8_t* p = decoded.pixels.row(0);
    EXPECT_EQ((std::array<int, 9>{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]}),
              (std::array<int, 9>{0, 255, 255, 255, 255, 255, 0, 0, 0}));
}

TEST(TiffDecode, JpegCompressedYCbCr)
{
    const Picture source = makePicture(64, 48, PixelFormat::Rgb24, Pattern::Gradient);
    Variant v = variantOf(source);
    v.compression = COMPRESSION_JPEG;
    v.photometric = PHOTOMETRIC_YCBCR;
    // A JPEG strip must be a whole number of block rows: with libtiff's default 2 x 2 chroma
    // subsampling that is 16 rows.
    v.rowsPerStrip = 16;
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    EXPECT_GE(psnr(source, decoded), 35);
}

// The same quadrants through each of the readers.
enum class Reading { Direct, Planes, LibtiffPalette };

// The picture's colours as a palette file, which libtiff's reader reads.
Variant paletted(const Picture& p)
{
    Variant v = variantOf(p);
    v.samples = 1;
    v.photometric = PHOTOMETRIC_PALETTE;
    v.colormap.assign(3 * 256, 0);
    std::vector<std::array<std::uint8_t, 3>> colours;
    std::vector<std::uint8_t> indices;
    for (std::size_t i = 0; i + 2 < v.data.size(); i += 3) {
        const std::array<std::uint8_t, 3> c = {v.data[i], v.data[i + 1], v.data[i + 2]};
        auto at = std::find(colours.begin(), colours.end(), c);
        if (at == colours.end()) {
            // insert may move the vector, so its returned iterator replaces the old one; the
            // subtraction that gives the index further down depends on that.
            at = colours.insert(colours.end(), c);
            for (int k = 0; k < 3; ++k)
                v.colormap[std::size_t(k) * 256 + colours.size() - 1] = std::uint16_t(c[std::size_t(k)] * 257);
        }
        indices.push_back(std::uint8_t(at - colours.begin()));
    }
    // Replaced only after the loop, which is still reading the RGB bytes from v.data.
    v.data = indices;
    return v;
}

const char* readingName(Reading r)
{
    switch (r) {
    case Reading::Direct: return "_contiguous";
    case Reading::Planes: return "_planar";
    case Reading::LibtiffPalette: return "_palette";
    }
    // Reached only by a value outside the enumeration, but without it the function could end
    // without returning a string.
    return "";
}

// The quadrants stored under each Orientation value come out upright.
class TiffOrientation : public ::testing::TestWithParam<std::tuple<OrientationCase, Reading>> {};

TEST_P(TiffOrientation, DecodesUpright)
{
    const auto& [c, reading] = GetParam();
    // Unequal sides make a missing exchange of width and height visible in the size checks.
    constexpr int w = 6, h = 4;
    Variant v = reading == Reading::LibtiffPalette ? paletted(quadrants(w, h)) : variantOf(quadrants(w, h));
    v.orientation = std::uint16_t(c.orientation);
    if (reading == Reading::Planes)
        v.planar = PLANARCONFIG_SEPARATE;
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    // Orientations that turn the picture by a quarter exchange the sides, so 6 x 4 as stored is
    // displayed as 4 x 6.
    const int dw = c.swapsSize() ? h : w, dh = c.swapsSize() ? w : h;
    ASSERT_EQ(decoded.width(), dw);
    ASSERT_EQ(decoded.height(), dh);
    // Four corners of different quadrants tell the eight orientations apart, mirrored ones
    // included; a single corner could not.
    EXPECT_EQ(rgbAt(decoded, 0, 0), quadrantColour(c.corners[0])) << "top left";
    EXPECT_EQ(rgbAt(decoded, dw - 1, 0), quadrantColour(c.corners[1])) << "top right";
    EXPECT_EQ(rgbAt(decoded, 0, dh - 1), quadrantColour(c.corners[2])) << "bottom left";
    EXPECT_EQ(rgbAt(decoded, dw - 1, dh - 1), quadrantColour(c.corners[3])) << "bottom right";
}

INSTANTIATE_TEST_SUITE_P(Tag, TiffOrientation,
                         ::testing::Combine(::testing::ValuesIn(kOrientations),
                                            ::testing::Values(Reading::Direct, Reading::Planes,
                                                              Reading::LibtiffPalette)),
                         [](const auto& instance) {
                             // Joins both parameters, giving names such as orientation_6_planar,
                             // so each combination is unique.
                             return "orientation_" + std::to_string(std::get<0>(instance.param).orientation) +
                                    readingName(std::get<1>(instance.param));
                         });

// ------------------------------------------------------------ reduced decode

TEST(TiffReduced, SamplesOurOwnStripsDownToTheTarget)
{
    const Picture source = makePicture(600, 400, PixelFormat::Rgb24, Pattern::Gradient);
    Picture reduced;
    // 600 x 400 asked down to 60 x 40 is a whole factor of 10 both ways, so the result can be
    // compared with an exact box reduction.
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), reduced, DecodeRequest{60, 40}), Status::Ok);
    EXPECT_EQ(reduced.width(), 60);
    EXPECT_EQ(reduced.height(), 40);
    EXPECT_GE(psnr(boxReduced(source, 10, 10), reduced), 35);
}

struct ReducedCase {
    const char* name;
    int width, height;
    PixelFormat format;
    int targetW, targetH;
};

void PrintTo(const ReducedCase& c, std::ostream* os) { *os << c.name; }

class TiffReducedSize : public ::testing::TestWithParam<ReducedCase> {};

// The target is a lower bound, not an exact size: the decoder may return more pixels but not
// fewer, and it never has to enlarge a small picture.
TEST_P(TiffReducedSize, ReturnsAtLeastTheTarget)
{
    const ReducedCase& c = GetParam();
    const Picture source = makePicture(c.width, c.height, c.format, Pattern::Noise);
    Picture reduced;
    ASSERT_EQ(decodeBytes(encodeWithCodec(source), reduced, DecodeRequest{c.targetW, c.targetH}), Status::Ok);
    EXPECT_EQ(reduced.pixels.format(), c.format);
    // Taking the smaller of target and source covers pictures below the target: 50 x 30 asked for
    // at 110 x 110 only has to give 50 x 30.
    EXPECT_GE(reduced.width(), std::min(c.targetW, c.width));
    EXPECT_GE(reduced.height(), std::min(c.targetH, c.height));
    // Only when both sides are at least twice the target must the decoder really reduce. At 1000 x
    // 560 for 110 x 110 this applies; the 20 x 3000 case is too narrow, so only its minimum size
    // is checked.
    if (c.width >= 2 * c.targetW && c.height >= 2 * c.targetH) {
        EXPECT_LT(reduced.width(), c.width);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TiffReducedSize,
                         ::testing::Values(ReducedCase{"cell", 1000, 560, PixelFormat::Rgb24, 110, 110},
                                           ReducedCase{"odd", 331, 207, PixelFormat::Rgba32, 40, 26},
                                           ReducedCase{"grey", 500, 500, PixelFormat::Gray8, 110, 110},
                                           ReducedCase{"target_larger", 50, 30, PixelFormat::Rgb24, 110, 110},
                                           ReducedCase{"tall", 20, 3000, PixelFormat::Rgb24, 110, 110}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(TiffReduced, TargetIsInDisplayedOrientation)
{
    // Stored 400 x 100, displayed 100 x 400 after orientation 6.
    Variant v = variantOf(makePicture(400, 100, PixelFormat::Rgb24, Pattern::Gradient));
    // Asking for 25 x 100 is a quarter of the displayed picture. Compared with the stored sides,
    // the 100 rows asked for would equal the 100 rows present and nothing would be reduced; the
    // last check, on a height below 400, catches that.
    v.orientation = ORIENTATION_RIGHTTOP;
    v.rowsPerStrip = 4;
    Picture reduced;
    ASSERT_EQ(decodeBytes(writeVariant(v), reduced, DecodeRequest{25, 100}), Status::Ok);
    EXPECT_GE(reduced.width(), 25);
    EXPECT_GE(reduced.height(), 100);
    EXPECT_LT(reduced.height(), 400);
}

TEST(TiffReduced, TiledFileStillCoversTheTarget)
{
    Variant v = variantOf(makePicture(200, 120, PixelFormat::Rgb24, Pattern::Gradient));
    // 200 x 120 is no multiple of 32, so the last tiles are partly margin. Only the lower bounds
    // are checked, which leaves the decoder free in how far it reduces a tiled file.
    v.tile = 32;
    Picture reduced;
    ASSERT_EQ(decodeBytes(writeVariant(v), reduced, DecodeRequest{20, 12}), Status::Ok);
    EXPECT_GE(reduced.width(), 20);
    EXPECT_GE(reduced.height(), 12);
}

// ------------------------------------------------------------ bad input

// A little-endian classic TIFF with one directory of (tag, type, count,
// value) entries, written in the given order; the directory sits at 8 and
// `trailing` bytes of filler follow it.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// Lays out the 8-byte header, the entry count, 12 bytes per entry, a zero for "no next directory"
// and then the filler. TIFF expects entries in ascending tag order, which callers must provide.
std::vector<std::uint8_t> handMade(const std::vector<Entry>& entries, std::size_t trailing)
{
    std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Writes the low byte first to match the "II" mark at the start, whatever the byte order of
    // the machine running the test.
    auto put16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put16(std::uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(e.tag), put16(e.type), put32(e.count);
        // A single SHORT occupies the first two of the four value bytes, and the other two are
        // padding.
        if (e.type == TIFF_SHORT && e.count == 1)
            put16(e.value), put16(0);
        else
            put32(e.value);
    }
    put32(0);
    b.resize(b.size() + trailing, 0x55);
    return b;
}

// Describes one 8-bit min-is-black sample per pixel in one strip, whose offset and byte count are
// stored directly in their entries. Exactly 64 bytes of data follow, so any larger stripBytes
// promises more than the file holds.
std::vector<std::uint8_t> rgbHeader(std::uint32_t width, std::uint32_t height, std::uint32_t stripBytes,
                                    std::uint16_t compression = COMPRESSION_NONE, std::uint32_t rowsPerStrip = 0)
{
    // The strip starts right after the directory (8 + 2 + n*12 + 4).
    const std::uint32_t n = 9;
    const std::uint32_t stripAt = 8 + 2 + n * 12 + 4;
    return handMade({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, width},
                     {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, height},
                     {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8},
                     {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, compression},
                     {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK},
                     {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, stripAt},
                     {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1},
                     {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, rowsPerStrip ? rowsPerStrip : height},
                     {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, stripBytes}},
                    64);
}

// Takes the vector by value and returns the shortened copy. The minimum keeps a size beyond the
// end from padding the file with zeros.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size)
{
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
}

// ------------------------------------------------------------ cut short

// Rows or rectangles of `got` are `full`'s, or transparent where `lost`
// says.
::testing::AssertionResult showsAllBut(const Picture& full, const Picture& got,
                                       const std::function<bool(int, int)>& lost)
{
    // Rgba32 is required even for an opaque source: an incomplete picture needs alpha to mark what
    // is missing.
    if (got.width() != full.width() || got.height() != full.height() || got.pixels.format() != PixelFormat::Rgba32)
        return ::testing::AssertionFailure() << "not the picture's size with room for transparency";
    std::vector<std::uint8_t> want(std::size_t(full.width()) * 4);
    for (int y = 0; y < got.height(); ++y) {
        // The complete picture may be Rgb24 or another format, so each of its rows is brought to
        // Rgba32 before the bytes are compared.
        imaging::convertRow(full.pixels.row(y), full.pixels.format(), want.data(), PixelFormat::Rgba32, full.width());
        for (int x = 0; x < got.width(); ++x) {
            const std::uint8_t* p = got.pixels.row(y) + 4 * x;
            if (lost(x, y)) {
                if (p[3] != 0)
                    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is not transparent";
            } else if (std::memcmp(p, want.data() + 4 * x, 4) != 0) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is not what arrived";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Where a chunk's data lies in a file, as libtiff reads it.
std::pair<std::uint64_t, std::uint64_t> chunkAt(const std::vector<std::uint8_t>& file, std::uint32_t chunk)
{
    TempDir dir;
    testing_support::writeFile(dir / "c.tif", file);
    TIFF* tif = TIFFOpen((dir / "c.tif").c_str(), "r");
    EXPECT_NE(tif, nullptr);
    if (!tif)
        return {0, 0};
    const std::pair<std::uint64_t, std::uint64_t> at{TIFFGetStrileOffset(tif, chunk), TIFFGetStrileByteCount(tif, chunk)};
    TIFFClose(tif);
    return at;
}

// Alters data only and leaves size, offsets and directory as they were, so the file looks complete
// and only decompression can notice.
std::vector<std::uint8_t> damagedChunk(std::vector<std::uint8_t> file, std::uint32_t chunk)
{
    const auto [offset, bytes] = chunkAt(file, chunk);
    // Starts two bytes in, leaving a zlib stream's header intact so that the failure arises in the
    // compressed data. Every third byte is changed, and exclusive-or with a non-zero value
    // guarantees a different byte.
    for (std::uint64_t i = offset + 2; i < offset + bytes; i += 3)
        file[std::size_t(i)] ^= 0xA5;
    return file;
}

// 40 rows make five strips of 8. Tiles of 16 make four columns and three rows, the bottom row
// being half outside the picture.
constexpr int kCutW = 64, kCutH = 40, kRowsPerStrip = 8, kTile = 16;

Picture cutSource(PixelFormat format = PixelFormat::Rgb24) { return makePicture(kCutW, kCutH, format, Pattern::Noise); }

TEST(TiffCutShort, AFileCutInItsStripsShowsTheStripsBeforeTheCut)
{
    const Picture source = cutSource();
    // With the directory ahead of the pixel data, a cut costs strips but leaves the tags readable;
    // the codec's own files end with the directory and could not be tested this way.
    const auto file = testing_support::directoryFirstTiff(source, kRowsPerStrip);
    const auto [third, bytes] = chunkAt(file, 2);
    Picture got;
    // The cut falls halfway through strip 2, so only strips 0 and 1 are whole: 16 of 40 rows, an
    // `arrived` of 0.4.
    ASSERT_EQ(decodeBytes(cut(file, std::size_t(third + bytes / 2)), got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::CutShort);
    EXPECT_DOUBLE_EQ(got.completeness.arrived, 16.0 / kCutH);
    EXPECT_TRUE(showsAllBut(source, got, [](int, int y) { return y >= 2 * kRowsPerStrip; }));
}

TEST(TiffDamaged, ADamagedStripIsLostAndTheStripsAfterItStillShow)
{
    const Picture source = cutSource(PixelFormat::Rgba32);
    // Strip 2 covers rows 16 to 23. Strips are compressed independently, so the two after it must
    // still decode, leaving 32 of 40 rows.
    const auto file = damagedChunk(testing_support::directoryFirstTiff(source, kRowsPerStrip, 0, true), 2);
    Picture got;
    ASSERT_EQ(decodeBytes(file, got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::Damaged);
    EXPECT_DOUBLE_EQ(got.completeness.arrived, 32.0 / kCutH);
    EXPECT_TRUE(showsAllBut(source, got, [](int, int y) { return y / kRowsPerStrip == 2; }));
}

TEST(TiffCutShort, TilesBeyondTheCutAreLostTileByTile)
{
    const Picture source = cutSource();
    const auto file = testing_support::directoryFirstTiff(source, 0, kTile);
    // Tiles run across, then down: four across, three down; cut in the sixth.
    const auto [sixth, bytes] = chunkAt(file, 5);
    Picture got;
    ASSERT_EQ(decodeBytes(cut(file, std::size_t(sixth + bytes / 2)), got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::CutShort);
    // Numbers the tile a pixel lies in, row * 4 + column, and counts everything from tile 5 on as
    // lost; the half-present tile 5 is included.
    const auto lost = [](int x, int y) { return (y / kTile) * (kCutW / kTile) + x / kTile >= 5; };
    // Counted pixel by pixel because the bottom tiles show only 8 of their 16 rows: tiles 5 to 7
    // lose 768 pixels and tiles 8 to 11 lose 512, so 1280 of 2560 are gone and `arrived` is 0.5.
    double lostPixels = 0;
    for (int y = 0; y < kCutH; ++y)
        for (int x = 0; x < kCutW; ++x)
            lostPixels += lost(x, y);
    EXPECT_DOUBLE_EQ(got.completeness.arrived, 1 - lostPixels / (kCutW * kCutH));
    EXPECT_TRUE(showsAllBut(source, got, lost));
}

TEST(TiffCutShort, AReducedDecodeLosesTheRowsItSamplesFromLostStrips)
{
    const Picture source = cutSource();
    const auto file = testing_support::directoryFirstTiff(source, kRowsPerStrip);
    const auto [fourth, bytes] = chunkAt(file, 3);
    Picture got;
    // A single byte of the fourth strip is left, so 24 source rows are whole. Reducing 40 rows to
    // 10 takes four per output row, which makes the first six output rows opaque.
    ASSERT_EQ(decodeBytes(cut(file, std::size_t(fourth + 1)), got, DecodeRequest{16, 10}), Status::Ok);
    ASSERT_EQ(got.height(), 10);
    ASSERT_EQ(got.pixels.format(), PixelFormat::Rgba32);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::CutShort);
    // Blocks of four rows: those of the first three strips show, the rest
    // are transparent.
    for (int y = 0; y < got.height(); ++y)
        EXPECT_EQ(got.pixels.row(y)[3], y < 6 ? 255 : 0) << "row " << y;
}

TEST(TiffDamaged, LibtiffsOwnReaderLosesADamagedStripToo)
{
    Variant v;
    v.width = 32;
    v.height = 24;
    v.samples = 1;
    v.photometric = PHOTOMETRIC_PALETTE;
    v.compression = COMPRESSION_ADOBE_DEFLATE;
    v.rowsPerStrip = 8;
    v.colormap.assign(3 * 256, 0);
    // Only the first 256 entries, the red channel, are filled, so index i decodes to the colour
    // (i, 0, 0).
    for (int i = 0; i < 256; ++i)
        v.colormap[std::size_t(i)] = std::uint16_t(i * 257);
    for (int i = 0; i < 32 * 24; ++i)
        v.data.push_back(std::uint8_t(i * 7));
    const auto whole = writeVariant(v);
    // The undamaged file is decoded first to serve as the reference, so the test does not repeat
    // the palette lookup by hand.
    Picture full;
    ASSERT_EQ(decodeBytes(whole, full), Status::Ok);
    Picture got;
    // Strip 1 holds rows 8 to 15 of 24, so two of the three strips, and two thirds of the rows,
    // remain.
    ASSERT_EQ(decodeBytes(damagedChunk(whole, 1), got), Status::Ok);
    EXPECT_EQ(got.completeness.shortfall, imaging::Shortfall::Damaged);
    EXPECT_DOUBLE_EQ(got.completeness.arrived, 2.0 / 3);
    EXPECT_TRUE(showsAllBut(full, got, [](int, int y) { return y / 8 == 1; }));
}

// A strip far larger than the picture is read a row at a time: what
// arrives is the same.
TEST(TiffDecode, AStripLargerThanThePictureIsReadRowByRow)
{
    Variant v;
    v.width = 64;
    v.height = 64;
    v.samples = 2000;  // 32-bit floats: 32 MB in one strip for a 16 KB picture
    v.bits = 32;
    v.sampleFormat = SAMPLEFORMAT_IEEEFP;
    v.photometric = PHOTOMETRIC_MINISBLACK;
    v.compression = COMPRESSION_ADOBE_DEFLATE;
    // All samples but the first are marked as unspecified, so the pixel counts as plain grey and
    // the decoder has to skip 1999 floats for each one.
    v.extras.assign(1999, EXTRASAMPLE_UNSPECIFIED);
    v.rowsPerStrip = 64;
    v.data.assign(std::size_t(64) * 64 * 2000 * 4, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const float grey = float((x + y) % 64) / 63.0f;
            // A pixel takes 2000 * 4 = 8000 bytes, and only its first float is set; a wrong stride
            // would hit zeros and show black.
            std::memcpy(v.data.data() + (std::size_t(y) * 64 + std::size_t(x)) * 2000 * 4, &grey, 4);
        }
    Picture decoded;
    ASSERT_EQ(decodeBytes(writeVariant(v), decoded), Status::Ok);
    ASSERT_EQ(decoded.pixels.format(), PixelFormat::Gray8);
    for (int y = 0; y < 64; y += 7)
        for (int x = 0; x < 64; x += 5)
            ASSERT_EQ(decoded.pixels.row(y)[x], std::uint8_t(std::lround((x + y) % 64 / 63.0 * 255))) << x << "," << y;
}

// Noise compresses poorly, so the file has a good amount of strip data ahead of its directory for
// the cuts to fall into.
std::vector<std::uint8_t> sample() { return encodeWithCodec(makePicture(64, 40, PixelFormat::Rgb24, Pattern::Noise)); }

struct BadCase {
    const char* name;
    // A function instead of stored bytes, so an input is built only when its test runs.
    std::vector<std::uint8_t> (*make)();
    Status expected;
};

// The expected status separates bytes that are absent from bytes that are wrong. A directory
// offset of 256 in a 10-byte file is truncation, whereas the garbage directory has room for its
// three entries and so is corrupt. A 16 x 16 strip needs 256 bytes and only 64 follow, so it is
// cut short. A 1 x 1000000 picture with one row per strip needs a million offsets but lists one,
// which contradicts itself.
const BadCase kBadInputs[] = {
    {"empty", [] { return std::vector<std::uint8_t>{}; }, Status::TruncatedData},
    {"signature_only", [] { return std::vector<std::uint8_t>{'I', 'I', 42, 0}; }, Status::TruncatedData},
    {"not_a_tiff", [] { return std::vector<std::uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0}; }, Status::UnknownImageFormat},
    {"garbage_directory",
     [] {
         // The last two bytes announce three entries, which need 36 bytes plus 4 for the next
         // offset; the 200 bytes that follow are enough, so what fails is their content.
         std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
         for (int i = 0; i < 200; ++i)
             b.push_back(std::uint8_t(i * 91 + 7));
         return b;
     },
     Status::CorruptData},
    {"directory_past_the_end", [] { return std::vector<std::uint8_t>{'I', 'I', 42, 0, 0, 1, 0, 0, 0, 0}; },
     Status::TruncatedData},
    // Our files keep the directory last: any cut loses it.
    {"cut_after_header", [] { return cut(sample(), 8); }, Status::TruncatedData},
    {"cut_in_half", [] { return cut(sample(), sample().size() / 2); }, Status::TruncatedData},
    {"cut_in_the_directory", [] { return cut(sample(), sample().size() - 20); }, Status::TruncatedData},
    {"strip_cut_short", [] { return rgbHeader(16, 16, 256); }, Status::TruncatedData},
    {"lying_size_over_the_pixel_cap", [] { return rgbHeader(60000, 60000, 64); }, Status::OutOfMemory},
    {"lying_size_in_a_tiny_file", [] { return rgbHeader(16000, 16000, 16000u * 16000u); }, Status::TruncatedData},
    // 64 bytes of deflate cannot make a tenth of 256 MB: cut short, before
    // the picture is made.
    {"deflate_strip_promising_a_huge_picture",
     [] { return rgbHeader(16000, 16000, 64, COMPRESSION_ADOBE_DEFLATE); }, Status::TruncatedData},
    {"zero_width", [] { return rgbHeader(0, 16, 64); }, Status::CorruptData},
    {"unknown_compression", [] { return rgbHeader(8, 8, 64, 12345); }, Status::UnsupportedFeature},
    // One row per strip over a million rows, but one strip offset stored.
    {"strip_count_disagrees", [] { return rgbHeader(1, 1000000, 1, COMPRESSION_NONE, 1); }, Status::CorruptData},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class TiffBadInput : public ::testing::TestWithParam<BadCase> {};

// Each failure must give its precise status and leave the output empty, so callers can tell the
// cases apart and never see a partial picture.
TEST_P(TiffBadInput, FailsCleanly)
{
    const BadCase& c = GetParam();
    Picture out;
    EXPECT_EQ(decodeBytes(c.make(), out), c.expected);
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TiffBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(TiffDecode, HandMadeMinimalFileDecodes)
{
    // The builder above is trustworthy: the same header with honest data works.
    auto bytes = rgbHeader(8, 8, 64);
    Picture out;
    ASSERT_EQ(decodeBytes(bytes, out), Status::Ok);
    EXPECT_EQ(out.pixels.format(), PixelFormat::Gray8);
    EXPECT_EQ(out.pixels.row(7)[7], 0x55);
}

}  // namespace
