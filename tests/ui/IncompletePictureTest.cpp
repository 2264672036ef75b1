// A picture that arrived only in part, converted: each format cut at about
// a tenth, a half and all but the end of its size, through the conversion
// the window runs; what is written, what its outputs hold where the picture
// is missing, and what the warning box says.

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "conversion/OutputFormats.h"
#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"
#include "ui/FailureMessage.h"
#include "ui/PathText.h"

#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Shortfall;
using imaging::Status;
using testing_support::TempDir;

constexpr int kSide = 256;
// Pixels of a JPEG output within this of white count as white: its MCUs
// (16 x 16 with halved chroma) that hold nothing but the missing part are
// flat, but for the rim that upsampling blends with the next MCU's chroma.
constexpr int kJpegWhiteTolerance = 3;
constexpr int kMcuSide = 16;
constexpr int kChromaRim = 2;

std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

struct CutCase {
    std::string name;
    const char* mime;  // our encoder writes the file; a TIFF is written directory first
    const char* extension;
    double keep;  // the share of the file kept
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

std::vector<CutCase> cutCases()
{
    struct Format {
        const char* name;
        const char* mime;
        const char* extension;
    };
    constexpr Format kFormats[] = {
        {"Png", "image/png", ".png"},
        {"Jpeg", "image/jpeg", ".jpg"},
        {"Gif", "image/gif", ".gif"},
        {"Bmp", "image/bmp", ".bmp"},
        {"Tiff", "image/tiff", ".tif"},
    };
    // "About a tenth": just above the share below which a header's claim is
    // refused outright.
    const std::pair<const char*, double> kCuts[] = {{"ATenth", 0.12}, {"Half", 0.5}, {"AllButTheEnd", 0.99}};
    std::vector<CutCase> all;
    for (const Format& f : kFormats)
        for (const auto& [cut, keep] : kCuts)
            all.push_back({std::string(f.name) + "CutAt" + cut, f.mime, f.extension, keep});
    return all;
}

// Noise, which no codec packs: a cut lands in the pixel data wherever it
// falls, not in the headers or the trailer.
Picture source() { return testing_support::makePicture(kSide, kSide, PixelFormat::Rgb24, testing_support::Pattern::Noise); }

class IncompletePicture : public ::testing::TestWithParam<CutCase> {};

TEST_P(IncompletePicture, IsWrittenInEveryFormatWithWhatArrivedAndSaidToBeIncomplete)
{
    const CutCase& c = GetParam();
    TempDir temp;
    const fs::path originals = temp / "OriginalImages";
    const fs::path changed = temp / "ChangedImages";
    fs::create_directories(originals);
    fs::create_directories(changed);
    // Our own TIFFs keep their directory last, so any cut loses it (and the
    // read fails, as that case below shows); scanners and cameras write it
    // first.
    constexpr int kRowsPerStrip = 2;
    std::vector<std::uint8_t> file = std::string(c.mime) == "image/tiff"
                                         ? testing_support::directoryFirstTiff(source(), kRowsPerStrip)
                                         : testing_support::encodedAs(c.mime, source());
    file.resize(std::size_t(double(file.size()) * c.keep));
    const fs::path picked = originals / (std::string("cut") + c.extension);
    testing_support::writeFile(picked, file);

    // What the decoder makes of the cut file: the reference for the outputs.
    // An interlaced one may have arrived whole, but coarse.
    Picture arrived;
    ASSERT_EQ(imaging::decodeFile(picked, {}, arrived), Status::Ok);
    ASSERT_EQ(arrived.completeness.shortfall, Shortfall::CutShort);
    ASSERT_EQ(arrived.width(), kSide);
    const bool partly = arrived.pixels.format() == PixelFormat::Rgba32;
    const auto missingAt = [&](int x, int y) { return partly && arrived.pixels.row(y)[4 * x + 3] == 0; };

    const std::string folder = conversion::withTrailingDelimiter(utf8(changed));
    const conversion::ConvertReport report = conversion::convertPicture(utf8(picked), folder);
    EXPECT_EQ(report.decodeStatus, Status::Ok);
    EXPECT_EQ(report.completeness, arrived.completeness);
    EXPECT_EQ(report.written(), 5);

    for (const conversion::OutputFormat& row : conversion::kOutputFormats) {
        const fs::path output = changed / ("cut" + std::string(row.extension));
        Picture out;
        ASSERT_EQ(imaging::decodeFile(output, {}, out), Status::Ok) << row.extension;
        ASSERT_EQ(out.width(), kSide);
        ASSERT_EQ(out.height(), kSide);
        const bool jpeg = row.extension == ".jpg";
        // BMP, PNG and TIFF keep every pixel; GIF keeps transparency, its
        // colours through a palette.
        const bool exact = !jpeg && row.extension != ".gif";
        int missing = 0, white = 0;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const auto got = testing_support::rgbAt(out, x, y);
                if (!missingAt(x, y)) {
                    if (exact) {
                        ASSERT_EQ(got, testing_support::rgbAt(arrived, x, y)) << row.extension << " " << x << "," << y;
                    }
                    continue;
                }
                ++missing;
                if (!jpeg) {
                    // Nothing made up: transparent in every output that holds
                    // transparency.
                    ASSERT_EQ(out.pixels.format(), PixelFormat::Rgba32) << row.extension;
                    ASSERT_EQ(out.pixels.row(y)[4 * x + 3], 0) << row.extension << " " << x << "," << y;
                    continue;
                }
                // The JPEG shows it white, where its MCU lies wholly in it.
                const auto inRim = [](int v) { return v % kMcuSide < kChromaRim || v % kMcuSide >= kMcuSide - kChromaRim; };
                if (inRim(x) || inRim(y))
                    continue;
                bool wholeMcu = true;
                for (int my = y - y % kMcuSide; my < y - y % kMcuSide + kMcuSide; ++my)
                    for (int mx = x - x % kMcuSide; mx < x - x % kMcuSide + kMcuSide; ++mx)
                        wholeMcu = wholeMcu && missingAt(mx, my);
                if (!wholeMcu)
                    continue;
                ++white;
                for (int v : got)
                    ASSERT_GE(v, 255 - kJpegWhiteTolerance) << "JPEG " << x << "," << y;
            }
        if (partly) {
            EXPECT_GT(missing, 0) << row.extension;
        }
        if (jpeg && partly && c.keep < 0.9) {
            EXPECT_GT(white, 0) << "a cut this early leaves whole MCUs missing";
        }
    }

    // The warning box: incomplete, how much arrived, what was written.
    const QString message = ui::failureMessage(ui::pathText(utf8(picked)), ui::pathText(folder), report);
    const QStringList lines = message.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 5) << message.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral(u"「cut%1」は一部しか読み込めませんでした。").arg(QString::fromLatin1(c.extension)));
    EXPECT_EQ(lines[1], QStringLiteral(u"理由：画像のデータが途中で切れています。"));
    const int percent = int(std::floor(report.completeness.arrived * 100));
    EXPECT_EQ(lines[2], (percent < 1 ? QStringLiteral(u"読み込めたのは画像の1%未満です。")
                                     : QStringLiteral(u"読み込めたのは画像の約%1%です。").arg(std::min(percent, 99))) +
                            QStringLiteral(u"読み込めなかった部分は、透明（JPEG では白）にしています。"));
    EXPECT_EQ(lines[4], QStringLiteral(u"読み込めた部分から、次のファイルを保存しました："));
    EXPECT_EQ(lines[5], QStringLiteral(u"cut.bmp、cut.jpg、cut.gif、cut.png、cut.tif"));
    EXPECT_EQ(lines.size(), 6) << "nothing failed to be saved";
}

INSTANTIATE_TEST_SUITE_P(Formats, IncompletePicture, ::testing::ValuesIn(cutCases()),
                         [](const auto& instance) { return instance.param.name; });

// Where not a row arrived, nothing is written and the box says the read
// failed, as for any picture that cannot be read.
TEST(IncompletePicture, NothingArrivedWritesNothing)
{
    TempDir temp;
    const fs::path changed = temp / "ChangedImages";
    fs::create_directories(changed);
    // Our TIFF keeps its directory at the end: any cut loses it.
    std::vector<std::uint8_t> file = testing_support::encodedAs("image/tiff", source());
    file.resize(file.size() / 2);
    const fs::path picked = temp / "cut.tif";
    testing_support::writeFile(picked, file);
    const std::string folder = conversion::withTrailingDelimiter(utf8(changed));
    const conversion::ConvertReport report = conversion::convertPicture(utf8(picked), folder);
    EXPECT_EQ(report.decodeStatus, Status::TruncatedData);
    EXPECT_EQ(report.written(), 0);
    EXPECT_TRUE(fs::is_empty(changed));
    EXPECT_TRUE(ui::failureMessage(ui::pathText(utf8(picked)), ui::pathText(folder), report)
                    .startsWith(QStringLiteral(u"「cut.tif」を読み込めませんでした。")));
}

// --- The box's other cases ---------------------------------------------------

conversion::ConvertReport incompleteReport(Shortfall why, double arrived)
{
    conversion::ConvertReport report;
    report.decodeStatus = Status::Ok;
    report.completeness = {why, arrived};
    for (conversion::RowResult& row : report.rows)
        row.status = Status::Ok;
    return report;
}

TEST(IncompletePictureMessage, NamesTheDamageAndEveryFileNotWritten)
{
    conversion::ConvertReport report = incompleteReport(Shortfall::Damaged, 0.4);
    report.rows[2].status = Status::DiskFull;
    const QStringList lines =
        ui::failureMessage(QStringLiteral("/p/cat.png"), QStringLiteral("/c/"), report).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines[1], QStringLiteral(u"理由：画像のデータが途中から壊れています。"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral(u"読み込めたのは画像の約40%です。")));
    EXPECT_EQ(lines[5], QStringLiteral(u"cat.bmp、cat.jpg、cat.png、cat.tif"));
    // Then the files not written, as any failed save reads.
    EXPECT_EQ(lines[7], QStringLiteral(u"「cat.png」の変換で、次のファイルを保存できませんでした。"));
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral(u"・cat.gif：")));
}

TEST(IncompletePictureMessage, NeverSaysAllOrNothingArrived)
{
    struct Case {
        double arrived;
        const char16_t* share;
    };
    for (const Case& c : {Case{0.999, u"約99%"}, Case{1.0, u"約99%"}, Case{0.004, u"1%未満"}, Case{0.0, u"1%未満"},
                          Case{0.5, u"約50%"}}) {
        const QString message = ui::failureMessage(QStringLiteral("/p/cat.png"), QStringLiteral("/c/"),
                                                   incompleteReport(Shortfall::CutShort, c.arrived));
        EXPECT_TRUE(message.contains(QStringLiteral(u"読み込めたのは画像の%1です。").arg(QString::fromUtf16(c.share))))
            << c.arrived << ": " << message.toStdString();
    }
}

TEST(IncompletePictureMessage, AWholePictureWrittenEverywhereSaysNothing)
{
    EXPECT_TRUE(ui::failureMessage(QStringLiteral("/p/cat.png"), QStringLiteral("/c/"),
                                   incompleteReport(Shortfall::None, 1.0))
                    .isEmpty());
}

}  // namespace
