// The comparison the window shows is truthful: every raster cell is the one
// reduction of its file's full decoded pixels, so the outputs that hold the
// source's pixels exactly draw the source's cell pixel for pixel, and a
// lossy output draws another. Every cell the conversion hands over is the
// one a paint draws from the file on disk: the exact outputs' from the
// decoded source, the GIF's from the indices its encoder wrote, the JPEG's
// from its file decoded band by band.

#include "conversion/Convert.h"
#include "tests/support/Fixtures.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using imaging::CellImage;
using imaging::CellLook;
using imaging::PixelFormat;
using testing_support::Pattern;
using Bytes = std::vector<std::uint8_t>;

constexpr QRgb kBackground = 0xFFEFEBE7;
constexpr std::size_t kJpegRow = 1;

struct Source {
    const char* name;
    const char* file;
    std::function<Bytes()> bytes;
};

std::ostream& operator<<(std::ostream& out, const Source& s) { return out << s.name; }

// Sources a user compares formats with: photos (smooth and fine-grained),
// graphics of a few flat colours, transparency, grey, a palette picture,
// and shapes reduced far more in one direction than in the other.
const Source kSources[] = {
    {"PhotoJpeg", "photo.jpg", [] { return testing_support::encodedAs("image/jpeg", testing_support::makePicture(1500, 1000, PixelFormat::Rgb24, Pattern::Gradient)); }},
    {"NoisePng", "noise.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(640, 480, PixelFormat::Rgb24, Pattern::Noise, 5)); }},
    {"GraphicBmp", "graphic.bmp", [] { return testing_support::encodedAs("image/bmp", testing_support::makePicture(333, 201, PixelFormat::Rgb24, Pattern::FewColors)); }},
    {"SeeThroughPng", "alpha.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(300, 220, PixelFormat::Rgba32, Pattern::Gradient)); }},
    {"SeeThroughNoiseTiff", "alpha.tif", [] { return testing_support::encodedAs("image/tiff", testing_support::makePicture(257, 129, PixelFormat::Rgba32, Pattern::Noise, 3)); }},
    {"GreyJpeg", "grey.jpg", [] { return testing_support::encodedAs("image/jpeg", testing_support::makePicture(400, 300, PixelFormat::Gray8, Pattern::Noise, 7)); }},
    {"GreyPng", "grey.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(250, 90, PixelFormat::Gray8, Pattern::Gradient)); }},
    {"PaletteGif", "palette.gif", [] { return testing_support::encodedAs("image/gif", testing_support::makePicture(300, 200, PixelFormat::Rgb24, Pattern::FewColors, 9)); }},
    {"WideStrip", "wide.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(3000, 7, PixelFormat::Rgb24, Pattern::Noise, 11)); }},
    {"TallStrip", "tall.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(5, 2500, PixelFormat::Rgba32, Pattern::Noise, 13)); }},
    {"SmallerThanTheCell", "small.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(37, 23, PixelFormat::Rgb24, Pattern::Noise, 17)); }},
};

class TruthfulCells : public ::testing::TestWithParam<Source> {};

conversion::CellLooks looksAt(qreal ratio)
{
    conversion::CellLooks looks;
    looks.source = CellLook{{10, 40, 110, 110}, ratio, kBackground};
    for (std::size_t row = 0; row < looks.rows.size(); ++row)
        looks.rows[row] = CellLook{{10 + int(row) * 120, 160, 110, 110}, ratio, kBackground};
    return looks;
}

TEST_P(TruthfulCells, ExactOutputsDrawTheSourcesCellAndTheJpegAnother)
{
    testing_support::TempDir temp;
    const fs::path source = temp / GetParam().file;
    testing_support::writeFile(source, GetParam().bytes());
    fs::create_directory(temp / "out");
    for (qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE("ratio " + std::to_string(ratio));
        const conversion::CellLooks looks = looksAt(ratio);
        const conversion::ConvertReport report =
            conversion::convertPicture(source.string(), (temp / "out").string() + "/", &looks);
        ASSERT_EQ(report.written(), 5);
        const QImage sourceCell = report.sourceCell.pixels();
        ASSERT_FALSE(sourceCell.isNull());
        EXPECT_EQ(sourceCell.size(), QSize(110, 110) * ratio);
        EXPECT_EQ(CellImage::render(source, looks.source).pixels(), sourceCell)
            << "the conversion's cell is the file's own";
        for (std::size_t row = 0; row < conversion::kOutputFormats.size(); ++row) {
            const conversion::OutputFormat& format = conversion::kOutputFormats[row];
            const fs::path output = temp / "out" / fs::path(GetParam().file).replace_extension(format.extension);
            const CellImage fromFile = CellImage::render(output, looks.rows[row]);
            ASSERT_FALSE(fromFile.pixels().isNull()) << format.extension;
            if (format.exact) {
                EXPECT_EQ(fromFile.pixels(), sourceCell) << format.extension << " drawn from its file";
            }
            // Every row's cell is handed over, and is the one a paint draws
            // from the file on disk, under that file's identity: the one
            // reduction of the file's pixels decoded whole.
            const imaging::Bitmap decoded(output);
            ASSERT_FALSE(decoded.empty()) << format.extension;
            EXPECT_EQ(CellImage::reduced(decoded, fromFile.identity(), looks.rows[row]).pixels(), fromFile.pixels())
                << format.extension << " drawn from its file as decoded whole";
            EXPECT_EQ(report.rowCells[row].pixels(), fromFile.pixels()) << format.extension << " handed over";
            EXPECT_EQ(report.rowCells[row].identity(), fromFile.identity()) << format.extension;
        }
        const fs::path jpeg = temp / "out" / fs::path(GetParam().file).replace_extension(".jpg");
        EXPECT_NE(CellImage::render(jpeg, looks.rows[kJpegRow]).pixels(), sourceCell) << "the JPEG's loss shows";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, TruthfulCells, ::testing::ValuesIn(kSources),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
