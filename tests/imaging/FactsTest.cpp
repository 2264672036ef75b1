// What a file's headers tell without a decode: read from the bytes as
// written, so a JPEG's quality and subsampling are what libjpeg was told,
// whatever wrote it, and a damaged header tells nothing rather than a lie.

#include "imaging/Facts.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <jpeglib.h>
#include <ostream>
#include <vector>

namespace {

using imaging::ColourKind;
using imaging::PictureFacts;
using imaging::PixelFormat;
using imaging::Status;
using Bytes = std::vector<std::uint8_t>;

// Each row is both input and expectation: quality and progressive go into jpegWith and must come
// back from readFacts. Only the subsampling is spelt out twice, as factors and as text: luminance
// 2 x 1 against chroma 1 x 1 halves the chroma across only, which is 4:2:2.
struct JpegCase {
    const char* name;
    int quality;
    int h, v;  // the luminance's sampling factors; chroma at 1 x 1
    bool progressive;
    const char* subsampling;
};

std::ostream& operator<<(std::ostream& out, const JpegCase& c) { return out << c.name; }

// Drives libjpeg directly instead of taking an encoder from codecTable(), so the file's settings
// are exactly the case's.
Bytes jpegWith(const JpegCase& c)
{
    // The size must agree with image_width and image_height below, since libjpeg reads 40 * 3
    // bytes through each row pointer.
    const imaging::Picture picture = testing_support::makePicture(40, 24, PixelFormat::Rgb24, testing_support::Pattern::Noise);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // Set before jpeg_create_compress, which may already report errors through it. The standard
    // handler exits the process on a fatal error, so no call below returns a failure to check.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A null buffer of size 0 makes libjpeg allocate one and enlarge it as needed; freeing it is
    // left to the caller.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = 40;
    cinfo.image_height = 24;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set first. It chooses YCbCr for RGB input and resets
    // quality and sampling factors, so the case's own values must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, c.quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = c.h;
    cinfo.comp_info[0].v_samp_factor = c.v;
    // Builds the scan script from the components as they stand, so it comes after the defaults and
    // before compression starts.
    if (c.progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW is not const, though the compressor only reads the row. libjpeg advances
        // next_scanline itself, which ends the loop.
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.row(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Writes out what is still buffered and sets the final out and size; copying the bytes any
    // earlier would miss the end of the file.
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    // jpeg_destroy_compress does not release the memory destination's buffer.
    std::free(out);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

// libjpeg scales its standard tables by 200 - 2q percent from quality 50 up, and by 5000 / q
// below. So 75 gives 50%, 50 leaves the tables as they are, 100 gives 0% with every entry raised
// to 1, and 10 gives 500%, where large entries are capped at 255.
const JpegCase kJpegs[] = {
    {"Quality75Subsampled", 75, 2, 2, false, "4:2:0"},
    {"Quality10Across", 10, 2, 1, false, "4:2:2"},
    {"Quality95Full", 95, 1, 1, false, "4:4:4"},
    {"Quality100Progressive", 100, 2, 2, true, "4:2:0"},
    {"Quality50", 50, 2, 2, false, "4:2:0"},
};

class JpegFacts : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegFacts, TellTheQualityAndSubsamplingItWasWrittenWith)
{
    PictureFacts facts;
    ASSERT_EQ(imaging::readFacts(jpegWith(GetParam()), facts), Status::Ok);
    EXPECT_EQ(facts.width, 40);
    EXPECT_EQ(facts.height, 24);
    EXPECT_EQ(facts.colour, ColourKind::YCbCr);
    EXPECT_EQ(facts.jpegQuality, GetParam().quality);
    EXPECT_EQ(facts.subsampling, GetParam().subsampling);
    EXPECT_EQ(facts.progressive, GetParam().progressive);
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, JpegFacts, ::testing::ValuesIn(kJpegs),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(JpegFacts, TellNoQualityForTablesOfTheirOwn)
{
    Bytes bytes = jpegWith(kJpegs[0]);
    // The first quantisation value of the first table, one off any scaling.
    for (std::size_t i = 0; i + 5 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB) {
            // After the marker FF DB come two length bytes and one byte for precision and table
            // number, so the first value is at i + 5. At quality 75 it is 16 halved, 8, and
            // becomes 9 while the rest still fit 50%.
            bytes[i + 5] = std::uint8_t(bytes[i + 5] + 1);
            break;
        }
    PictureFacts facts;
    ASSERT_EQ(imaging::readFacts(bytes, facts), Status::Ok);
    // 0 stands for no quality found; the file itself still reads as Ok.
    EXPECT_EQ(facts.jpegQuality, 0);
}

// Our own encoders' files, each with what its headers must tell.
TEST(EncodedFacts, TellSizeColourAndHowEachWasWritten)
{
    const imaging::Picture rgb = testing_support::makePicture(70, 30, PixelFormat::Rgb24, testing_support::Pattern::FewColors);
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        if (!codec.encode)
            continue;
        PictureFacts facts;
        ASSERT_EQ(imaging::readFacts(testing_support::encodedWith(codec.encode, rgb), facts), Status::Ok) << codec.mimeType;
        // Compares addresses, so the loop must take the table's entries by reference; a copy would
        // never match.
        EXPECT_EQ(facts.codec, &codec) << codec.mimeType;
        EXPECT_EQ(facts.width, 70) << codec.mimeType;
        EXPECT_EQ(facts.height, 30) << codec.mimeType;
        EXPECT_EQ(facts.frames, 1) << codec.mimeType;
        if (std::string_view(codec.mimeType) != "image/bmp") {
            EXPECT_NE(facts.colour, ColourKind::Unknown) << codec.mimeType;
        }
        const std::string_view mime = codec.mimeType;
        if (mime == "image/bmp") {
            EXPECT_GT(facts.bitsPerPixel, 0);
        } else if (mime == "image/gif") {
            EXPECT_GE(facts.paletteEntries, 16);
        } else if (mime == "image/tiff") {
            EXPECT_GT(facts.tiffCompression, 0);
        } else if (mime == "image/png") {
            EXPECT_GE(facts.zlibLevel, 0);
        } else if (mime == "image/jpeg") {
            EXPECT_GT(facts.jpegQuality, 0);
        }
    }
}

// Refusing a cut file is fine. If it is accepted, each dimension must be either unset or right.
TEST(HeaderFacts, OfACutHeaderTellNothingFalse)
{
    const imaging::Picture rgb = testing_support::makePicture(70, 30, PixelFormat::Rgb24, testing_support::Pattern::Noise);
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        if (!codec.encode)
            continue;
        const Bytes whole = testing_support::encodedWith(codec.encode, rgb);
        // In a PNG, 8 bytes are the signature alone, 20 end just after the width and before the
        // height, and 40 hold both. The whole file must be at least 40 bytes long, or the iterator
        // below would run past its end.
        for (std::size_t cut : {std::size_t(8), std::size_t(20), std::size_t(40)}) {
            PictureFacts facts;
            if (imaging::readFacts(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)), facts) != Status::Ok)
                continue;
            EXPECT_TRUE(facts.width == 0 || facts.width == 70) << codec.mimeType << " cut at " << cut;
            EXPECT_TRUE(facts.height == 0 || facts.height == 30) << codec.mimeType << " cut at " << cut;
        }
    }
}

}  // namespace

namespace {

struct ClosenessCase {
    const char* name;
    const char* mimeType;
    // A function, so the picture is made when its test runs and not while the table is
    // initialised.
    std::function<imaging::Picture()> picture;
    bool identical;
    bool transparencyLost;
    bool alphaOnOff;
    bool measuresPalette;  // offNearest measured
    bool onWhite;
};

std::ostream& operator<<(std::ostream& out, const ClosenessCase& c) { return out << c.name; }

// Both JPEG rows lose transparency, but only the fully transparent picture is expected to count as
// flattened on white. A GIF has its palette measured only where its colours had to move, not when
// it keeps them all.
const ClosenessCase kCloseness[] = {
    {"PngKeepsEveryPixel", "image/png", [] { return testing_support::makePicture(96, 64, PixelFormat::Rgba32, testing_support::Pattern::Noise, 5); }, true, false, false, false, false},
    {"TiffKeepsGrey", "image/tiff", [] { return testing_support::makePicture(96, 64, PixelFormat::Gray8, testing_support::Pattern::Gradient, 5); }, true, false, false, false, false},
    {"GifKeepsAFewColours", "image/gif", [] { return testing_support::makePicture(96, 64, PixelFormat::Rgb24, testing_support::Pattern::FewColors, 5); }, true, false, false, false, false},
    {"GifOfManyColoursMovesSome", "image/gif", [] { return testing_support::makePicture(96, 64, PixelFormat::Rgb24, testing_support::Pattern::Noise, 5); }, false, false, false, true, false},
    {"GifHalvesAlpha", "image/gif", [] { return testing_support::makePicture(96, 64, PixelFormat::Rgba32, testing_support::Pattern::Gradient, 5); }, false, false, true, true, false},
    {"JpegOfTransparentNoise", "image/jpeg", [] { return testing_support::makePicture(96, 64, PixelFormat::Rgba32, testing_support::Pattern::Noise, 5); }, false, true, false, false, false},
    {"JpegOfAllTransparent", "image/jpeg", [] { return testing_support::solidPicture(96, 64, 200, 30, 30, 0); }, false, true, false, false, true},
};

class OutputCloseness : public ::testing::TestWithParam<ClosenessCase> {};

TEST_P(OutputCloseness, IsMeasuredFromBothFiles)
{
    const ClosenessCase& c = GetParam();
    testing_support::TempDir temp;
    const imaging::Picture picture = c.picture();
    // PNG keeps every pixel, as the first case checks, so differences come from the output's
    // encoder.
    testing_support::writeFile(temp / "source.png", testing_support::encodedAs("image/png", picture));
    // Named without an extension, so the format has to be recognised from the content.
    testing_support::writeFile(temp / "output", testing_support::encodedAs(c.mimeType, picture));
    imaging::Closeness closeness;
    ASSERT_EQ(imaging::compareFiles(temp / "output", temp / "source.png", closeness), Status::Ok);
    EXPECT_TRUE(closeness.sameSize);
    EXPECT_EQ(closeness.identical, c.identical);
    // The two measures must agree: the largest error is zero exactly when the files' pixels are
    // identical.
    EXPECT_EQ(closeness.largestError == 0, c.identical);
    // With no error at all the signal-to-noise ratio has no finite value, so it is checked only
    // for pictures that differ.
    if (!c.identical) {
        EXPECT_GE(closeness.psnr, 0);
    }
    EXPECT_EQ(closeness.transparencyLost, c.transparencyLost);
    EXPECT_EQ(closeness.alphaOnOff, c.alphaOnOff);
    // A negative offNearest means not measured; 0 counts as a measurement.
    EXPECT_EQ(closeness.offNearest >= 0, c.measuresPalette) << closeness.offNearest;
    EXPECT_EQ(closeness.flattenedOnWhite, c.onWhite);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputCloseness, ::testing::ValuesIn(kCloseness),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A difference in size is a result, not a failure: the status stays Ok, and the pictures are not
// identical although both have the same single colour.
TEST(OutputCloseness, OfAnotherSizeSaysSo)
{
    testing_support::TempDir temp;
    testing_support::writeFile(temp / "a.png", testing_support::encodedAs("image/png", testing_support::solidPicture(4, 4, 1, 2, 3)));
    testing_support::writeFile(temp / "b.png", testing_support::encodedAs("image/png", testing_support::solidPicture(4, 5, 1, 2, 3)));
    imaging::Closeness closeness;
    ASSERT_EQ(imaging::compareFiles(temp / "a.png", temp / "b.png", closeness), Status::Ok);
    EXPECT_FALSE(closeness.sameSize);
    EXPECT_FALSE(closeness.identical);
}

}  // namespace
