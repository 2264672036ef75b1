// EMF and WMF as pictures: recognition by content, the natural size at 96
// DPI, clamping, the drawn (vector) path, the conversion round trip, and
// damaged or hostile files.

#include "conversion/Convert.h"
#include "imaging/Flat.h"
#include "imaging/Objects.h"
#include "imaging/CodecTable.h"
#include "imaging/metafile/Metafile.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/support/MetafilePixels.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using imaging::Bytes;
using imaging::Picture;
using imaging::Status;

// The builders take these COLORREFs for the records they write; the pixels that come out are
// compared with separate constants such as kRed.
const U_COLORREF kRedRef = colorref3_set(255, 0, 0);
const U_COLORREF kBlueRef = colorref3_set(0, 0, 255);
U_RECTL rect(int l, int t, int r, int b) { return rectl_set(pointl_set(l, t), pointl_set(r, b)); }
const U_RECTL kNoBounds = rect(0, 0, -1, -1);

Bytes bytesOf(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

// findDecoder returns null for content it does not recognise. That becomes "none" here, so
// accepted and refused files share one table.
const char* mimeOf(const std::vector<std::uint8_t>& v)
{
    const imaging::CodecInfo* codec = imaging::findDecoder(bytesOf(v));
    return codec ? codec->mimeType : "none";
}

// ----------------------------------------------------------------- recognition

struct SniffCase {
    // Also the suffix of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

// Takes the file by value, so one good file can serve several cases. It overwrites in place and
// checks nothing: at plus the length of the new bytes must stay within the file.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> v, std::size_t at, std::vector<std::uint8_t> with)
{
    std::copy(with.begin(), with.end(), v.begin() + std::ptrdiff_t(at));
    return v;
}

std::vector<SniffCase> sniffCases()
{
    const std::vector<std::uint8_t> emf = EmfBuilder(10, 10).finish();
    const std::vector<std::uint8_t> placeable = WmfBuilder(0, 0, 10, 10, 1440).finish();
    const std::vector<std::uint8_t> plain = WmfBuilder().finish();
    // Each refused metafile differs from a good one in a single field. In an EMF, offset 40 is the
    // signature, after the type, the size and two 16-byte rectangles (4 + 4 + 16 + 16). In a WMF,
    // the words at 0, 2 and 4 are type, header size and version, little-endian, so {0x00, 0x01} is
    // version 0x0100. Those offsets hold only for the plain file: a placeable header would come
    // before them.
    return {
        {"Emf", emf, "image/x-emf"},
        {"EmfWithoutSignature", patched(emf, 40, {'X', 'E', 'M', 'F'}), "none"},
        {"EmfWithOtherFirstRecord", patched(emf, 0, {2, 0, 0, 0}), "none"},
        {"PlaceableWmf", placeable, "image/x-wmf"},
        {"PlainWmfVersion3", plain, "image/x-wmf"},
        {"PlainWmfVersion1", patched(plain, 4, {0x00, 0x01}), "image/x-wmf"},
        {"PlainWmfOnDisk", patched(plain, 0, {2, 0}), "image/x-wmf"},
        {"WmfWithWrongHeaderSize", patched(plain, 2, {8, 0}), "none"},
        {"WmfWithUnknownVersion", patched(plain, 4, {0x00, 0x02}), "none"},
        {"Text", std::vector<std::uint8_t>(64, 'a'), "none"},
    };
}

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class Recognition : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Recognition, ContentDecidesTheCodec) { EXPECT_EQ(mimeOf(GetParam().bytes), GetParam().mime); }

INSTANTIATE_TEST_SUITE_P(Metafiles, Recognition, ::testing::ValuesIn(sniffCases()),
                         [](const ::testing::TestParamInfo<SniffCase>& instance) { return instance.param.name; });

// ----------------------------------------------------------------- natural size

struct SizeCase {
    std::string name;
    // A function rather than bytes, so the file is built when its test runs and not when the table
    // is initialised.
    std::function<std::vector<std::uint8_t>()> make;
    int width, height;
};

// Without a placeable header the window extent gives the size. Both values are narrowed to 16
// bits, so they have to stay within -32768..32767.
std::vector<std::uint8_t> plainWmfWithWindow(int w, int h)
{
    WmfBuilder b;
    b.add(U_WMRSETWINDOWORG_set(point16_set(0, 0)));
    b.add(U_WMRSETWINDOWEXT_set(point16_set(std::int16_t(w), std::int16_t(h))));
    return b.finish();
}

// The other numbers follow the same way. A placeable 2880 units at 1440 to the inch is two inches,
// 192 pixels; a plain WMF counts one pixel per window unit and drops the sign. For the tall EMF,
// 2540 x 2540000 is 96 x 96000 pixels; bringing 96000 down to 4096 takes the width to 4.096, hence
// 4.
const std::vector<SizeCase> kSizes = {
    // 0.01 mm: 5080 is two inches, 192 pixels at 96 DPI.
    {"EmfFrameAt96Dpi", [] { return emfWithFrame(0, 0, 5080, 2540); }, 192, 96},
    {"EmfFrameOffTheOrigin", [] { return emfWithFrame(1000, 2000, 1000 + 2540, 2000 + 5080); }, 96, 192},
    {"PlaceableWmfByUnitsPerInch", [] { return WmfBuilder(0, 0, 2880, 1440, 1440).finish(); }, 192, 96},
    {"PlaceableWmfAtZeroUnitsMeans1440", [] { return WmfBuilder(0, 0, 2880, 1440, 0).finish(); }, 192, 96},
    {"PlaceableWmfAt96UnitsPerInch", [] { return WmfBuilder(10, 10, 310, 160, 96).finish(); }, 300, 150},
    {"PlainWmfByWindowExtent", [] { return plainWmfWithWindow(300, 150); }, 300, 150},
    {"PlainWmfNegativeExtent", [] { return plainWmfWithWindow(300, -150); }, 300, 150},
    // Absurd sizes are brought down to 4096 on the longest side.
    {"HugeEmfIsClamped", [] { return emfWithFrame(0, 0, 1000000, 500000); }, 4096, 2048},
    {"TallEmfIsClamped", [] { return emfWithFrame(0, 0, 2540, 2540000); }, 4, 4096},
    {"HugePlainWmfIsClamped", [] { return plainWmfWithWindow(32000, 16000); }, 4096, 2048},
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class NaturalSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NaturalSize, DecodesAtTheFrameSize)
{
    const std::vector<std::uint8_t> file = GetParam().make();
    Picture p;
    // The empty size asks for no particular raster, which leaves the decoder with the picture's
    // natural size.
    ASSERT_EQ(imaging::decodeBytes(bytesOf(file), {}, p), Status::Ok);
    EXPECT_EQ(p.width(), GetParam().width);
    EXPECT_EQ(p.height(), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(Metafiles, NaturalSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& instance) { return instance.param.name; });

TEST(MetafileDecode, ReducedRequestRastersAtTheTargetSize)
{
    const std::vector<std::uint8_t> emf = emfWithFrame(0, 0, 50800, 25400);  // 1920 x 960 natural
    Picture p;
    // A 2:1 picture asked for as a square comes back square: the request is filled exactly and the
    // aspect ratio is not kept here.
    ASSERT_EQ(imaging::decodeBytes(bytesOf(emf), {110, 110}, p), Status::Ok);
    EXPECT_EQ(p.width(), 110);
    EXPECT_EQ(p.height(), 110);
}

TEST(MetafileDecode, BackgroundIsTransparentAndAlphaKept)
{
    EmfBuilder b(100, 100);
    // Only the left half is painted. The untouched right half is what makes the result keep its
    // alpha channel.
    b.fillRect(0, 0, 50, 100, kRedRef);
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_EQ(p.pixels.format(), imaging::PixelFormat::Rgba32);
    EXPECT_TRUE(looksLike(p, 25, 50, kRed));
    EXPECT_TRUE(looksLike(p, 75, 50, kClear));
}

TEST(MetafileDecode, FullyCoveredPictureIsOpaqueRgb)
{
    EmfBuilder b(100, 100);
    // Ten units past each edge, so the border pixels are covered whole however the edges are
    // rounded. With no transparent pixel left, the picture comes back as Rgb24 where the
    // half-painted one was Rgba32.
    b.fillRect(-10, -10, 110, 110, kRedRef);
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_EQ(p.pixels.format(), imaging::PixelFormat::Rgb24);
    EXPECT_TRUE(looksLike(p, 50, 50, kRed));
}

TEST(MetafileDecode, FrameMisplacedAgainstTheBoundsFollowsTheBounds)
{
    // Drawn at device y -100..0 while the frame says 0..100: the picture is
    // shown where it was drawn, at the frame's size.
    EmfBuilder b(100, 100);
    b.fillRect(0, -100, 50, 0, kRedRef);
    std::vector<std::uint8_t> emf = b.finish();
    // The header's bounds follow the type and size, at byte 8, as left, top, right, bottom. Right
    // and bottom are inclusive, so 0..99 by -100..-1 is 100 x 100 device pixels.
    const std::int32_t bounds[4] = {0, -100, 99, -1};
    std::memcpy(emf.data() + 8, bounds, sizeof bounds);
    const Picture p = render(emf, 100, 100);
    // Device (25, -50) lands here once the bounds decide the origin. Going by the frame,
    // everything drawn would lie above the picture and this pixel would be clear.
    EXPECT_TRUE(looksLike(p, 25, 50, kRed));
    EXPECT_TRUE(looksLike(p, 75, 50, kClear));
}

// ----------------------------------------------------------------- the drawn path

TEST(MetafileDraw, ImageDrawsStraightIntoTheRectangle)
{
    EmfBuilder b(100, 100);
    b.fillRect(0, 0, 50, 100, kRedRef);
    TempDir dir;
    writeFile(dir / "left-half.emf", b.finish());

    QImage canvas(120, 60, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        // Image and Graphics live only in this block, so both are gone before the canvas is read
        // back.
        imaging::Image image(dir / "left-half.emf");
        imaging::Graphics graphics(&canvas);
        ASSERT_EQ(graphics.drawImage(image, 10, 10, 80, 40), Status::Ok);
    }
    // The frame stretched onto (10,10)-(90,50): red on its left half only.
    EXPECT_EQ(canvas.pixelColor(30, 30), QColor(Qt::red));
    // The frame's middle falls on x = 10 + 80 / 2 = 50, so x 70 is in the half the file leaves
    // unpainted. The last two points lie left of the rectangle and below its bottom edge at y 50.
    EXPECT_EQ(canvas.pixelColor(70, 30), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(5, 30), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(30, 55), QColor(Qt::white));
}

TEST(MetafileDraw, DrawingStaysInsideTheRectangleAndLeavesThePainterAsItWas)
{
    // Everything the file draws lies far outside its frame.
    EmfBuilder b(100, 100);
    // The rectangle covers far more than the 100 x 100 frame, so only clipping to the target can
    // keep the blue inside it.
    b.fillRect(-1000, -1000, 2000, 2000, kBlueRef);
    const std::vector<std::uint8_t> emf = b.finish();
    QImage canvas(100, 100, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    // The caller's own transform has to be built upon, not replaced: the target 20..50 becomes
    // 25..55 on the canvas. That is why (20, 20) must stay white and (40, 40) must be blue.
    painter.translate(5, 5);
    ASSERT_EQ(imaging::metafile::drawEmf(bytesOf(emf), painter, QRectF(20, 20, 30, 30), imaging::metafileDecoders()),
              Status::Ok);
    // Playing a file sets transforms and clips on the caller's painter. Any left behind would
    // displace or cut whatever the caller draws next.
    EXPECT_EQ(painter.transform(), QTransform::fromTranslate(5, 5));
    EXPECT_FALSE(painter.hasClipping());
    // Painting has to be finished before the canvas is read.
    painter.end();
    EXPECT_EQ(canvas.pixelColor(40, 40), QColor(Qt::blue));
    EXPECT_EQ(canvas.pixelColor(20, 20), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(60, 60), QColor(Qt::white));
}

// ----------------------------------------------------------------- conversion

TEST(MetafileConversion, EmfConvertsToPngOfItsNaturalSize)
{
    EmfBuilder b(200, 100);
    b.fillRect(0, 0, 100, 100, kRedRef);
    TempDir dir;
    const std::filesystem::path source = dir / "chart.emf";
    writeFile(source, b.finish());
    std::filesystem::create_directory(dir / "out");
    const conversion::ConvertReport report = conversion::convertPicture(source.string(), (dir / "out").string() + "/");
    ASSERT_EQ(report.decodeStatus, Status::Ok);
    // The conversion is expected to write five files; only the PNG, named after the source, is
    // read back.
    EXPECT_EQ(report.written(), 5);
    Picture png;
    ASSERT_EQ(imaging::decodeFile(dir / "out" / "chart.png", {}, png), Status::Ok);
    // 200 device pixels of a quarter millimetre: 50 mm, 189 pixels at 96 DPI.
    EXPECT_EQ(png.width(), 189);
    // 100 device pixels are 25 mm, which is 94.49 pixels at 96 DPI, rounded to 94. The red half
    // ends at about x 94, between the two sampled points.
    EXPECT_EQ(png.height(), 94);
    EXPECT_TRUE(looksLike(png, 40, 50, kRed));
    EXPECT_TRUE(looksLike(png, 150, 50, kClear));
}

// ----------------------------------------------------------------- damage and hostility

// An EMF with a marker rectangle after the damaged part: as long as the
// record chain holds, the marker must still be drawn.
struct Damage {
    std::string name;
    // Appends the damaged records. It runs before the marker is added, so any state it leaves in
    // the device context applies to the marker too.
    std::function<void(EmfBuilder&)> insert;
};

// emfRecord takes the type and the 32-bit words after the size. Several values are picked to
// overflow careless arithmetic: 0x40000001 points of 8 bytes wrap to 8 in 32 bits, just what the
// polygon record holds; two counts of 0x7FFFFFFF add up to -2 as a signed sum; and 0x80000000 is
// an index whose negation does not fit. The gradient has one vertex and a triangle naming vertices
// 7, 8 and 9.
const std::vector<Damage> kDamage = {
    {"PolygonCountFarBeyondTheRecord", [](EmfBuilder& b) { b.add(emfRecord(U_EMR_POLYGON, {0, 0, 0, 0, 0x40000001, 1, 2})); }},
    {"PolyPolygonCountsBeyondThePoints",
     [](EmfBuilder& b) { b.add(emfRecord(U_EMR_POLYPOLYGON, {0, 0, 0, 0, 2, 3, 0x7FFFFFFF, 0x7FFFFFFF, 1, 2})); }},
    {"TextLongerThanTheRecord",
     [](EmfBuilder& b) {
         // The string offset, 76, lies inside the 80-byte record, so checking the offset alone
         // passes. Only four bytes follow it, against 0x10000000 characters of two bytes each.
         b.add(emfRecord(U_EMR_EXTTEXTOUTW, {0, 0, 0, 0, 1, 0, 0, 10, 10, 0x10000000, 76, 0, 0, 0, 0, 0, 0, 0}));
     }},
    {"BitmapHeaderClaimingGigapixels",
     [](EmfBuilder& b) {
         // STRETCHDIBITS whose BITMAPINFOHEADER says 100000 x 100000 x 32.
         std::vector<std::uint32_t> w = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, U_SRCCOPY, 50, 50};
         // 0x00200001 is one plane in the low word and 32 bits per pixel in the high one. The
         // header asks for 100000 x 100000 x 4 bytes, 40 GB, so the size must be checked before
         // anything is allocated.
         w.insert(w.end(), {40, 100000, 100000, 0x00200001, 0, 0, 0, 0, 0, 0});
         // The 16 bytes of pixels the record really has, at offset 120: 80 bytes of fixed fields
         // and 40 of header come first.
         w.insert(w.end(), {0, 0, 0, 0});
         b.add(emfRecord(U_EMR_STRETCHDIBITS, w));
     }},
    {"RestoreDcAtTheMostNegativeIndex",
     [](EmfBuilder& b) { b.add(emfRecord(U_EMR_RESTOREDC, {0x80000000})); }},
    {"SelectOfAnObjectThatDoesNotExist", [](EmfBuilder& b) { b.add(emfRecord(U_EMR_SELECTOBJECT, {0x7FFFFFFF})); }},
    {"PenAtAHugeTableIndex",
     [](EmfBuilder& b) { b.add(emfRecord(U_EMR_CREATEPEN, {0x7FFFFFFE, 0, 5, 0, 0})); }},
    {"WorldTransformOfNotANumber",
     [](EmfBuilder& b) {
         // A quiet NaN as an IEEE single. Comparisons with it are false, so a plain "too large"
         // test lets it through; applied to the drawing, it would take the marker with it.
         const std::uint32_t nan = 0x7FC00000;
         b.add(emfRecord(U_EMR_SETWORLDTRANSFORM, {nan, 0, 0, nan, nan, nan}));
     }},
    {"ZeroWindowExtentInAnisotropicMode",
     [](EmfBuilder& b) {
         // Window extents count only in a scaling map mode. Without this record the zero extent
         // would have no effect and its use as a divisor would go untested.
         b.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
         b.add(emfRecord(U_EMR_SETWINDOWEXTEX, {0, 0}));
     }},
    {"HundredThousandSavesAndClips",
     [](EmfBuilder& b) {
         // Each save is followed by a change of clip, so the saved states differ at first. The
         // excluded squares lie in the top pixel row, x 0..89, well away from the marker.
         for (int i = 0; i < 100000; ++i) {
             b.add(U_EMRSAVEDC_set());
             b.add(U_EMREXCLUDECLIPRECT_set(rect(i % 90, 0, i % 90 + 1, 1)));
         }
         // A negative index counts back from the latest save, so this undoes all 100000 at once.
         b.add(U_EMRRESTOREDC_set(-100000));
     }},
    {"UnknownRecordTypes", [](EmfBuilder& b) { b.add(emfRecord(0x1234, {1, 2, 3})); b.add(emfRecord(69, {})); }},
    {"ExtCreatePenWithHugeStyleCount",
     [](EmfBuilder& b) { b.add(emfRecord(U_EMR_EXTCREATEPEN, {3, 0, 0, 0, 0, U_PS_USERSTYLE, 1, 0, 0, 0, 0xFFFFFFFF, 1})); }},
    {"GradientWithVerticesOutOfRange",
     [](EmfBuilder& b) { b.add(emfRecord(U_EMR_GRADIENTFILL, {0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 7, 8, 9})); }},
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class DamagedEmf : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedEmf, SkipsTheBadRecordAndKeepsTheRest)
{
    EmfBuilder b(100, 100);
    GetParam().insert(b);
    // The marker comes last: it appears only if the player finds its way past the bad record and
    // its drawing state is still usable.
    b.fillRect(40, 40, 60, 60, kRedRef);
    const Picture p = render(b.finish(), 100, 100);
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(looksLike(p, 50, 50, kRed)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedEmf, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& instance) { return instance.param.name; });

TEST(DamagedEmfChain, BrokenRecordSizeEndsThePictureButKeepsWhatWasDrawn)
{
    struct Break {
        const char* name;
        std::uint32_t size;
    };
    // Zero would never advance, 13 is not a multiple of four, and 0x7FFFFFF0 is aligned but runs
    // past the file. Each has to stop the chain.
    for (const Break& br : {Break{"ZeroSize", 0}, Break{"UnalignedSize", 13}, Break{"BeyondTheEnd", 0x7FFFFFF0}}) {
        EmfBuilder b(100, 100);
        b.fillRect(0, 0, 30, 30, kRedRef);
        char* bad = emfRecord(U_EMR_RECTANGLE, {1, 2, 3, 4});
        b.add(bad);
        b.fillRect(60, 60, 90, 90, kBlueRef);
        std::vector<std::uint8_t> file = b.finish();
        // Find the bad record (the only RECTANGLE with those corners) and
        // break its size.
        for (std::size_t i = 0; i + 24 <= file.size(); i += 4) {
            // Type, size and four corners: six words, 24 bytes. Records start on multiples of
            // four, hence the step, and the size to break is the second word.
            std::uint32_t w[6];
            std::memcpy(w, file.data() + i, sizeof w);
            if (w[0] == U_EMR_RECTANGLE && w[2] == 1 && w[3] == 2 && w[4] == 3 && w[5] == 4) {
                std::memcpy(file.data() + i + 4, &br.size, 4);
                break;
            }
        }
        const Picture p = render(file, 100, 100);
        EXPECT_TRUE(looksLike(p, 15, 15, kRed)) << br.name;
        // The next record is found only through the size of the one before, so the blue rectangle
        // is out of reach and must not appear.
        EXPECT_TRUE(looksLike(p, 75, 75, kClear)) << br.name;
    }
}

TEST(DamagedEmfChain, TruncatedFileDrawsWhatItHas)
{
    EmfBuilder b(100, 100);
    b.fillRect(0, 0, 30, 30, kRedRef);
    // Built only to be measured: its length shows where the second rectangle's records start in
    // the longer file.
    const std::size_t before = b.finish().size();
    EmfBuilder c(100, 100);
    c.fillRect(0, 0, 30, 30, kRedRef);
    c.fillRect(60, 60, 90, 90, kBlueRef);
    std::vector<std::uint8_t> file = c.finish();
    // The closing EOF record takes 20 bytes, so before - 20 is the end of the records both files
    // share. Sixteen bytes more cut the next ones short.
    file.resize(before - 20 + 16);  // into the second rectangle's records
    const Picture p = render(file, 100, 100);
    EXPECT_TRUE(looksLike(p, 15, 15, kRed));
}

struct HeaderCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Status status;
};

std::vector<HeaderCase> headerCases()
{
    const std::vector<std::uint8_t> emf = EmfBuilder(10, 10).finish();
    // An EMF header has at least 88 bytes.
    std::vector<std::uint8_t> shortEmf(emf.begin(), emf.begin() + 60);
    std::vector<std::uint8_t> emptyFrame = emfWithFrame(0, 0, 0, 0);
    // Bounds too: nothing says how large the picture is.
    std::memset(emptyFrame.data() + 8, 0xFF, 16);
    std::vector<std::uint8_t> wmfHeaderOnly(WmfBuilder().finish());
    // The WMF header is 18 bytes, nine words, so the file stops right before its first record.
    wmfHeaderOnly.resize(18);
    // Files that end too early report TruncatedData. Those that are complete but give no size, by
    // header, window or drawing, report CorruptData.
    return {
        {"EmfHeaderCutShort", shortEmf, Status::TruncatedData},
        {"EmfWithoutAnyArea", emptyFrame, Status::CorruptData},
        {"WmfWithNothingToSize", WmfBuilder().finish(), Status::CorruptData},
        {"WmfHeaderOnly", wmfHeaderOnly, Status::TruncatedData},
    };
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class DamagedHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DamagedHeader, FailsWithASpecificStatus)
{
    Picture p;
    EXPECT_EQ(imaging::decodeBytes(bytesOf(GetParam().bytes), {}, p), GetParam().status);
    // A failed decode leaves the picture empty, not half filled.
    EXPECT_TRUE(p.empty());
}

INSTANTIATE_TEST_SUITE_P(Metafiles, DamagedHeader, ::testing::ValuesIn(headerCases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& instance) { return instance.param.name; });

TEST(HostileWmf, TextLengthBeyondTheRecordIsSkipped)
{
    WmfBuilder b(0, 0, 100, 100, 96);
    b.add(U_WMRSETMAPMODE_set(U_MM_ANISOTROPIC));
    b.add(U_WMRSETWINDOWEXT_set(point16_set(100, 100)));
    // TEXTOUT claiming 30000 bytes of string in a 14-byte record.
    char* text = U_WMRTEXTOUT_set(point16_set(10, 10), const_cast<char*>("ab"));
    // The length sits at byte 6, after the record's size (4 bytes) and function (2). In TEXTOUT
    // the position follows the string, so trusting this length would also read the position from
    // far outside the record.
    const std::int16_t length = 30000;
    std::memcpy(text + 6, &length, 2);
    b.add(text);
    b.select(b.pen(U_PS_NULL, 0, kRedRef));
    b.select(b.solidBrush(kRedRef));
    // Drawn after the bad text, so red at the centre shows that the player went on.
    b.add(U_WMRRECTANGLE_set(U_RECT16{40, 40, 60, 60}));
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_TRUE(looksLike(p, 50, 50, kRed));
}

}  // namespace
