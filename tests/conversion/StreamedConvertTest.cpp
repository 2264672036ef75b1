// The conversion's encoders read the rows a decode hands over while it goes
// on. Whatever each decoder hands over, and however its decode ends, the
// five files must be those the encoders write from the finished picture:
// one table case per decoder and way of storing rows, and the endings that
// make the conversion encode the final picture again.

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/Jpeg.h"
#include "imaging/codecs/Png.h"
#include "imaging/codecs/Tiff.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::Pattern;
using Bytes = std::vector<std::uint8_t>;

// Big enough for several bands of every encoder: TIFF strip groups, PNG
// segments, JPEG MCU rows, BMP blocks.
constexpr int kWidth = 331;
constexpr int kHeight = 1700;

Picture source(PixelFormat format, bool withProfile)
{
    Picture picture = testing_support::makePicture(kWidth, kHeight, format, Pattern::Gradient, 3);
    if (withProfile)
        picture.iccProfile = Bytes(300, 0x5A);
    return picture;
}

void appendBytes(png_structp png, png_bytep data, std::size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// An RGB PNG by libpng, interlaced or with an EXIF orientation told only
// after the image data (both decoded into a picture made anew at the end).
Bytes libpngFile(const Picture& picture, bool interlaced, int orientationAfterImage)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(std::size_t(picture.height()));
    for (int y = 0; y < picture.height(); ++y)
        rows[std::size_t(y)] = const_cast<png_bytep>(picture.pixels.row(y));
    const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0,
                        std::uint8_t(orientationAfterImage), 0, 0, 0, 0, 0, 0, 0, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test file";
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, png_uint_32(picture.width()), png_uint_32(picture.height()), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    if (orientationAfterImage)
        png_set_eXIf_1(png, info, png_uint_32(exif.size()), const_cast<png_bytep>(exif.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Our GIF with its frame said to be stored row after row: the same data,
// read in that order, is another valid picture whose rows a decode can hand
// over as it reads them (our encoder interlaces).
Bytes notInterlaced(Bytes gif)
{
    constexpr std::size_t kScreenEnd = 13;  // signature and logical screen
    constexpr std::uint8_t kHasTable = 0x80, kTableSize = 0x07, kInterlaced = 0x40;
    constexpr std::uint8_t kExtension = 0x21, kImage = 0x2C;
    constexpr std::size_t kImageFlagsAt = 9;
    std::size_t at = kScreenEnd;
    if (gif[10] & kHasTable)
        at += 3u << ((gif[10] & kTableSize) + 1);
    while (at < gif.size() && gif[at] == kExtension) {
        at += 2;  // introducer, label
        while (at < gif.size() && gif[at] != 0)
            at += gif[at] + 1u;
        ++at;  // the terminating empty sub-block
    }
    EXPECT_LT(at + kImageFlagsAt, gif.size());
    EXPECT_EQ(gif[at], kImage);
    EXPECT_TRUE(gif[at + kImageFlagsAt] & kInterlaced);
    gif[at + kImageFlagsAt] &= std::uint8_t(~kInterlaced);
    return gif;
}

struct Case {
    const char* name;
    const char* extension;
    std::function<Bytes()> file;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

Bytes with(const testing_support::Encoder& encode, PixelFormat format, bool withProfile)
{
    return testing_support::encodedWith(encode, source(format, withProfile));
}

const std::vector<Case>& cases()
{
    using namespace imaging::codecs;
    static const std::vector<Case> all = {
        {"png_rgb", ".png", [] { return with(png::encode, PixelFormat::Rgb24, false); }},
        {"png_grey", ".png", [] { return with(png::encode, PixelFormat::Gray8, false); }},
        {"png_alpha", ".png", [] { return with(png::encode, PixelFormat::Rgba32, false); }},
        {"png_profile", ".png", [] { return with(png::encode, PixelFormat::Rgb24, true); }},
        {"png_interlaced", ".png", [] { return libpngFile(source(PixelFormat::Rgb24, false), true, 0); }},
        {"png_orientation_after_the_rows", ".png",
         [] { return libpngFile(source(PixelFormat::Rgb24, false), false, 6); }},
        {"jpeg_rgb", ".jpg", [] { return with(jpeg::encode, PixelFormat::Rgb24, false); }},
        {"jpeg_grey", ".jpg", [] { return with(jpeg::encode, PixelFormat::Gray8, false); }},
        {"jpeg_profile", ".jpg", [] { return with(jpeg::encode, PixelFormat::Rgb24, true); }},
        {"bmp_rgb", ".bmp", [] { return with(bmp::encode, PixelFormat::Rgb24, false); }},
        {"bmp_grey", ".bmp", [] { return with(bmp::encode, PixelFormat::Gray8, false); }},
        {"bmp_alpha", ".bmp", [] { return with(bmp::encode, PixelFormat::Rgba32, false); }},
        {"bmp_profile", ".bmp", [] { return with(bmp::encode, PixelFormat::Rgb24, true); }},
        {"tiff_rgb", ".tif", [] { return with(tiff::encode, PixelFormat::Rgb24, false); }},
        {"tiff_grey", ".tif", [] { return with(tiff::encode, PixelFormat::Gray8, false); }},
        {"tiff_alpha", ".tif", [] { return with(tiff::encode, PixelFormat::Rgba32, false); }},
        {"tiff_profile", ".tif", [] { return with(tiff::encode, PixelFormat::Gray8, true); }},
        // A colour table the picture keeps: what is written depends on it.
        {"gif_colours", ".gif",
         [] {
             return testing_support::encodedWith(
                 gif::encode, testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24, Pattern::FewColors));
         }},
        // Rows stored in order: handed over as they are read.
        {"gif_rows_in_order", ".gif",
         [] {
             return notInterlaced(testing_support::encodedWith(
                 gif::encode, testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24, Pattern::FewColors)));
         }},
        {"gif_grey_rows_in_order", ".gif",
         [] { return notInterlaced(with(gif::encode, PixelFormat::Gray8, false)); }},
        // Cut short after rows were handed over: the rows that never came
        // are made transparent in a picture made anew.
        {"gif_rows_in_order_cut_short", ".gif",
         [] {
             Bytes file = notInterlaced(testing_support::encodedWith(
                 gif::encode, testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24, Pattern::FewColors)));
             file.resize(file.size() * 6 / 10);
             return file;
         }},
    };
    return all;
}

// What each row's encoder writes from the picture decoded on its own.
Bytes expectedOutput(const Picture& decoded, std::string_view mimeType)
{
    imaging::Guid clsid;
    if (imaging::FindEncoderByMimeType(mimeType, clsid) < 0) {
        ADD_FAILURE() << "no encoder for " << mimeType;
        return {};
    }
    imaging::MemorySink sink;
    EXPECT_EQ(imaging::findEncoder(clsid)->encode(decoded, sink), Status::Ok) << mimeType;
    return sink.bytes();
}

class StreamedConvert : public testing::TestWithParam<Case> {};

TEST_P(StreamedConvert, WritesWhatTheFinishedPictureEncodesTo)
{
    const Case& c = GetParam();
    testing_support::TempDir dir;
    const fs::path file = dir.path() / (std::string("source") + c.extension);
    testing_support::writeFile(file, c.file());
    Picture decoded;
    ASSERT_EQ(imaging::decodeFile(file, {}, decoded), Status::Ok);

    const std::string folder = conversion::withTrailingDelimiter(dir.path().string());
    const conversion::ConvertReport report = conversion::convertPicture(file.string(), folder);
    ASSERT_EQ(report.decodeStatus, Status::Ok);
    for (std::size_t i = 0; i < conversion::kOutputFormats.size(); ++i) {
        const auto& format = conversion::kOutputFormats[i];
        ASSERT_EQ(report.rows[i].status, Status::Ok) << format.mimeType;
        const fs::path output = conversion::outputPath(folder, file.string(), format);
        EXPECT_TRUE(testing_support::readFile(output) == expectedOutput(decoded, format.mimeType))
            << format.mimeType;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamedConvert, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& instance) { return std::string(instance.param.name); });

}  // namespace
