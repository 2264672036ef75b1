#include "tests/support/CostlyMetafiles.h"

#include "tests/support/CostlyRecords.h"
#include "tests/support/MetafileFixtures.h"

#include <upmf.h>

#include <QBuffer>
#include <QImage>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace testing_support {

namespace {

// The frame of the EMF and EMF+ files, in device pixels; decoded at its
// natural size it is a little under this many output pixels a side.
constexpr int kFrameSide = 1000;
// A frame that decodes to nearly the largest picture the player makes, so
// that strips a few pixels apart stay apart.
constexpr int kLargeFrameSide = 4000;
// Spreads polygon points over the width without repeating a pattern: the
// fractional parts of multiples of the golden ratio.
constexpr double kGoldenRatio = 1.6180339887498949;
constexpr U_COLORREF kFillColour{0x20, 0x80, 0xC0, 0};
constexpr std::uint32_t kFillArgb = 0xFF2080C0;
// The two crossing paths and the region, by object slot.
constexpr std::uint16_t kAcrossPath = 1;
constexpr std::uint16_t kDownPath = 2;
constexpr std::uint16_t kRegionSlot = 3;
// The WMF's placeable header: logical units per inch.
constexpr int kWmfUnitsPerInch = 1440;

std::uint16_t objectFlags(std::uint16_t kind, std::uint16_t id) { return std::uint16_t(kind << 8 | id); }

std::vector<std::uint8_t> plusRecord(std::uint16_t type, std::uint16_t flags, const RecordData& data = RecordData())
{
    return emfPlusRecord(std::uint16_t(type | U_PMR_RECFLAG), flags, data.bytes());
}

// A closed zigzag of `points` between two sides of the frame: across it
// (x steps, y swings from top to bottom) or down it.
std::vector<std::uint8_t> zigzagPathObject(std::uint16_t id, int points, bool across)
{
    RecordData d;
    d.u32(kPlusGraphicsVersion).u32(std::uint32_t(points)).u16(0).u16(0);
    for (int i = 0; i < points; ++i) {
        const float along = float(kFrameSide) * float(i) / float(points);
        const float swing = i % 2 ? float(kFrameSide) : 0.0f;
        if (across)
            d.point(along, swing);
        else
            d.point(swing, along);
    }
    for (int i = 0; i < points; ++i)
        d.u8(i == 0 ? U_PPT_Start : i + 1 == points ? U_PPT_Line | U_PTP_CloseSubpath : U_PPT_Line);
    while (d.bytes().size() % 4)
        d.u8(0);
    return plusRecord(U_PMR_OBJECT, objectFlags(U_OT_Path, id), d);
}

std::vector<std::uint8_t> fillFrame()
{
    return plusRecord(U_PMR_FILLRECTS, U_PPF_B,
                      RecordData().u32(kFillArgb).u32(1).rect(0, 0, kFrameSide, kFrameSide));
}

}  // namespace

std::vector<std::uint8_t> blankPng(int width, int height)
{
    QImage image(width, height, QImage::Format_Mono);
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

char* crossingFigureRecord(int points, int side, bool closed)
{
    std::vector<U_POINT16> p(static_cast<std::size_t>(points));
    for (int i = 0; i < points; ++i) {
        const double spread = std::fmod(i * kGoldenRatio, 1.0);
        p[std::size_t(i)] = point16_set(std::int16_t(spread * (side - 1)), std::int16_t(i % 2 ? side - 1 : 0));
    }
    const U_RECTL bounds = rectl_set(pointl_set(0, 0), pointl_set(side - 1, side - 1));
    return closed ? U_EMRPOLYGON16_set(bounds, std::uint32_t(points), p.data())
                  : U_EMRPOLYLINE16_set(bounds, std::uint32_t(points), p.data());
}

std::vector<std::uint8_t> emfCrossingPolygon(int points)
{
    EmfBuilder b(kFrameSide, kFrameSide);
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    b.select(b.solidBrush(kFillColour));
    b.add(crossingFigureRecord(points, kFrameSide, true));
    return b.finish();
}

std::vector<std::uint8_t> emfCrossingPolyline(int points, int penWidth)
{
    EmfBuilder b(kFrameSide, kFrameSide);
    b.select(b.pen(U_PS_SOLID, penWidth, kFillColour));
    b.add(crossingFigureRecord(points, kFrameSide, false));
    return b.finish();
}

std::vector<std::uint8_t> emfXorClips(int count, int strips)
{
    EmfBuilder b(kLargeFrameSide, kLargeFrameSide);
    std::vector<U_RECTL> rects(static_cast<std::size_t>(strips));
    const U_RECTL bounds = rectl_set(pointl_set(0, 0), pointl_set(kLargeFrameSide, kLargeFrameSide));
    for (int i = 0; i < count; ++i) {
        // Thin strips across the frame, one way and then the other: XOR of
        // the two is a grid of as many pieces as the strips' product.
        const bool down = i % 2 == 0;
        for (int k = 0; k < strips; ++k) {
            const int at = k * kLargeFrameSide / strips;
            rects[std::size_t(k)] = down ? rectl_set(pointl_set(at, 0), pointl_set(at + 1, kLargeFrameSide))
                                         : rectl_set(pointl_set(0, at), pointl_set(kLargeFrameSide, at + 1));
        }
        const std::unique_ptr<U_RGNDATA, decltype(&std::free)> region(
            rgndata_set(rgndataheader_set(std::uint32_t(strips), bounds), rects.data()), &std::free);
        b.add(U_EMREXTSELECTCLIPRGN_set(U_RGN_XOR, region.get()));
    }
    b.fillRect(0, 0, kLargeFrameSide, kLargeFrameSide, kFillColour);
    return b.finish();
}

std::vector<std::uint8_t> wmfObjectCreations(int count)
{
    WmfBuilder b(0, 0, kFrameSide, kFrameSide, kWmfUnitsPerInch);
    // Raw records, not the handle table's: the header then announces no
    // objects and the player's table grows with every creation.
    for (int i = 0; i < count; ++i)
        b.add(U_WMRCREATEPENINDIRECT_set(U_PEN_set(U_PS_SOLID, 1, kFillColour)));
    return b.finish();
}

std::vector<std::uint8_t> plusCrossingClip(int points)
{
    return emfPlusFile(kFrameSide, {zigzagPathObject(kAcrossPath, points, true), zigzagPathObject(kDownPath, points, false),
                     plusRecord(U_PMR_SETCLIPPATH, std::uint16_t(U_CM_Replace << 8 | kDownPath)),
                     plusRecord(U_PMR_SETCLIPPATH, std::uint16_t(U_CM_Intersect << 8 | kAcrossPath)), fillFrame()});
}

std::vector<std::uint8_t> plusCrossingRegion(int points)
{
    // The region's nodes: XOR of two path nodes, each the path object's data.
    auto pathNode = [&](bool across) {
        const std::vector<std::uint8_t> object = zigzagPathObject(0, points, across);
        constexpr std::size_t kRecordHeader = 12;
        const std::vector<std::uint8_t> path(object.begin() + kRecordHeader, object.end());
        return RecordData().u32(U_RNDT_Path).u32(std::uint32_t(path.size())).append(path);
    };
    RecordData region;
    region.u32(kPlusGraphicsVersion).u32(2).u32(U_RNDT_Xor).append(pathNode(true).bytes()).append(pathNode(false).bytes());
    return emfPlusFile(kFrameSide, {plusRecord(U_PMR_OBJECT, objectFlags(U_OT_Region, kRegionSlot), region),
                     plusRecord(U_PMR_FILLREGION, std::uint16_t(U_PPF_B | kRegionSlot), RecordData().u32(kFillArgb))});
}

std::vector<std::uint8_t> plusLargeImages(int count, int width, int height)
{
    const std::vector<std::uint8_t> png = blankPng(width, height);
    std::vector<std::vector<std::uint8_t>> records;
    for (int id = 0; id < count; ++id)
        records.push_back(emfPlusImageObject(std::uint16_t(id), png, width, height));
    for (int id = 0; id < count; ++id)
        records.push_back(emfPlusDrawImage(std::uint16_t(id), {0, 0, float(width), float(height)},
                                           {0, 0, kFrameSide, kFrameSide}));
    return emfPlusFile(kFrameSide, records);
}

std::vector<CostlyMetafile> costlyMetafiles()
{
    // Each creation scanned the whole table for its slot.
    constexpr int kCreations = 200'000;
    // Fills charged a unit a point: the rasteriser walks every long edge
    // once for every band of scanlines it renders.
    constexpr int kPolygonPoints = 2'000;
    // So were strokes, whose outline a wide pen fills.
    constexpr int kPolylinePoints = 1'000;
    constexpr int kWidePen = 3;
    // Path combinations charged a flat amount: the clipper's work grows
    // with the square of the crossings.
    constexpr int kZigzagPoints = 300;
    // XOR clips charged by what went in, not by the grid that comes out.
    constexpr int kXorClips = 400;
    constexpr int kXorStrips = 1'000;
    // Image objects decoded when defined and all kept: 96 MB each, four
    // times what a metafile may hold at once by twelve.
    constexpr int kImages = 12;
    constexpr int kImageWidth = 6'000;
    constexpr int kImageHeight = 4'000;
    // Text charged by its characters alone, whatever their size: glyphs as
    // large as the picture, each filled over it.
    constexpr int kCharsInOneRecord = 3'000;
    constexpr int kLongTextRecords = 10;
    constexpr int kLongestWmfText = 32'767;
    constexpr int kLongEmfText = 16'384;
    // Fonts, which Qt matched again for every one, each a face of its own.
    constexpr int kFewFonts = 1'000;
    constexpr int kManyWmfFonts = 30'000;
    constexpr int kManyEmfFonts = 20'000;
    // Areas charged as a few units whatever they covered.
    constexpr int kGradientRects = 10'000;
    constexpr int kHatchedBlits = 2'000;
    constexpr int kStretchedBitmaps = 2'000;
    constexpr int kPatternCopies = 100'000;
    // Curves flattened whole before they were charged: 1.8 GB.
    constexpr int kFarCurvePoints = 1'000'000;
    return {
        {"wmf-text-3000-characters-in-one-record", wmfTextRecords(1, kCharsInOneRecord)},
        {"wmf-text-ten-long-records", wmfTextRecords(kLongTextRecords, kLongestWmfText)},
        {"emf-text-ten-long-records", emfTextRecords(kLongTextRecords, kLongEmfText)},
        {"wmf-1000-fonts-a-character-each", wmfFonts(kFewFonts)},
        {"wmf-30000-fonts", wmfFonts(kManyWmfFonts)},
        {"emf-20000-fonts", emfFonts(kManyEmfFonts)},
        {"emf-gradient-of-10000-rectangles", emfGradientRects(kGradientRects)},
        {"emf-2000-hatched-pattern-blits", emfPatternBlits(kHatchedBlits, true)},
        {"emf-2000-stretched-small-bitmaps", emfStretchedBitmaps(kStretchedBitmaps)},
        {"emf-100000-pattern-copies", emfPatternBlits(kPatternCopies, false)},
        {"emf-million-point-far-curves", emfFarCurves(kFarCurvePoints)},
        {"wmf-object-creations-scan-the-table", wmfObjectCreations(kCreations)},
        {"emf-crossing-polygon-fill", emfCrossingPolygon(kPolygonPoints)},
        {"emf-crossing-wide-stroke", emfCrossingPolyline(kPolylinePoints, kWidePen)},
        {"emf-xor-clips-make-grids", emfXorClips(kXorClips, kXorStrips)},
        {"emfplus-crossing-clip-paths", plusCrossingClip(kZigzagPoints)},
        {"emfplus-crossing-region-tree", plusCrossingRegion(kZigzagPoints)},
        {"emfplus-large-image-objects", plusLargeImages(kImages, kImageWidth, kImageHeight)},
    };
}

}  // namespace testing_support
