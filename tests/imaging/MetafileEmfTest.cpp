// The EMF player, one small file per family of records, built with
// libuemf's writers and checked by sampling the rendering. Canvases are
// 100 x 100 and decoded at that size, so one logical unit is one pixel
// unless a test sets a mapping.

#include "imaging/Flat.h"
#include "imaging/core/Sinks.h"
#include "imaging/codecs/Png.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/support/MetafilePixels.h"

#include <gtest/gtest.h>

#include <QRect>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using imaging::Picture;

// Colours in the form the records carry. The samples compare against separate Rgba constants such
// as kRed, so a colour added here needs a matching Rgba value before a sample can test for it.
const U_COLORREF kRedRef = colorref3_set(255, 0, 0);
const U_COLORREF kGreenRef = colorref3_set(0, 255, 0);
const U_COLORREF kBlueRef = colorref3_set(0, 0, 255);
const U_COLORREF kYellowRef = colorref3_set(255, 255, 0);
const U_COLORREF kBlackRef = colorref3_set(0, 0, 0);
const U_COLORREF kWhiteRef = colorref3_set(255, 255, 255);

// Takes four edges, not a corner and a size: rect(20, 20, 60, 60) is 40 units wide and 40 high.
U_RECTL rect(int l, int t, int r, int b) { return rectl_set(pointl_set(l, t), pointl_set(r, b)); }
// Right and bottom lie before left and top, so the rectangle is empty. The record writers here
// require a bounds argument, and the expected pixels do not depend on it.
const U_RECTL kNoBounds = rect(0, 0, -1, -1);
// Maps x to s * x + dx and y to s * y + dy, so the shift is not scaled. scaleBy(2, 10, 10) takes
// 0..20 to 10..50.
U_XFORM scaleBy(float s, float dx = 0, float dy = 0) { return xform_set(s, 0, 0, s, dx, dy); }

// Adds a font creation record and returns its handle index. The font is not selected, so the
// caller passes the index to b.select. By GDI's rule a negative height gives the em size and a
// positive one the cell height. Escapement is in tenths of a degree.
std::uint32_t arialFont(EmfBuilder& b, int height, int escapement = 0)
{
    // A heap copy of the name that both font setters below read, so it can be freed only after the
    // second of them.
    uint16_t* face = U_Utf8ToUtf16le("Arial", 0, nullptr);
    // The angle is passed twice, as escapement and as orientation, so the glyphs turn together
    // with the baseline they stand on.
    const U_LOGFONT lf = logfont_set(height, 0, escapement, escapement, U_FW_NORMAL, 0, 0, 0, U_ANSI_CHARSET,
                                     U_OUT_DEFAULT_PRECIS, U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY,
                                     U_DEFAULT_PITCH, face);
    const U_PANOSE noFit{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    U_LOGFONT_PANOSE elfw = logfont_panose_set(lf, face, face, 0, noFit);
    std::uint32_t index = 0;
    // The call fills in index from the builder's handle table, which keeps it distinct from the
    // pens and brushes created through the same table.
    b.add(extcreatefontindirectw_set(&index, b.handles(), nullptr, reinterpret_cast<char*>(&elfw)));
    std::free(face);
    return index;
}

// Adds one wide text record with its reference point at (x, y). Entries of dx replace the default
// advances from the front: a short dx leaves defaults for the remaining characters, and surplus
// entries are ignored.
void textW(EmfBuilder& b, int x, int y, const char* utf8, std::vector<std::uint32_t> dx = {},
           std::uint32_t options = U_ETO_NONE)
{
    uint16_t* text = U_Utf8ToUtf16le(utf8, 0, nullptr);
    // Counts UTF-16 units, which is what the record's character count and its advance array are
    // measured in. The byte length of utf8 would be wrong for text outside ASCII.
    const std::size_t n = wchar16len(text);
    // The defaults are worked out for a font of height -40 whatever font is selected, so tests
    // that depend on spacing at another size pass their own advances.
    uint32_t* advances = dx_set(-40, U_FW_NORMAL, std::uint32_t(n));
    for (std::size_t i = 0; i < dx.size() && i < n; ++i)
        advances[i] = dx[i];
    // The 2 is the size of one character in bytes, which marks the string as UTF-16.
    char* emrtext = emrtext_set(pointl_set(x, y), std::uint32_t(n), 2, text, options, kNoBounds, advances);
    // The finished record is handed to the builder and not freed here, whereas the three buffers
    // it was assembled from are released below.
    b.add(U_EMREXTTEXTOUTW_set(kNoBounds, U_GM_COMPATIBLE, 1.0, 1.0, reinterpret_cast<PU_EMRTEXT>(emrtext)));
    std::free(emrtext);
    std::free(advances);
    std::free(text);
}

// EMR_CREATEPALETTE of red, green and blue in slot `slot`, entries as GDI
// keeps them (red, green, blue, flags), and its selection.
void selectRgbPalette(EmfBuilder& b, std::uint32_t slot)
{
    // Together with the entry count this forms the fourth word of the record: the version in the
    // low half and the count in the high half, 0x0300 | 3 << 16 = 0x00030300.
    constexpr std::uint16_t kPaletteVersion = 0x0300;
    const std::uint8_t entries[] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
    // Four 32-bit words come before the entries, so 16 + 12 = 28 bytes. Adding a colour means
    // changing the count in head as well, while this size follows by itself.
    const std::uint32_t size = 16 + sizeof entries;
    // Allocated with malloc because the builder receives it as a plain char pointer, just like the
    // records libuemf allocates.
    auto* record = static_cast<std::uint8_t*>(std::malloc(size));
    const std::uint32_t head[] = {U_EMR_CREATEPALETTE, size, slot, std::uint32_t(kPaletteVersion | 3 << 16)};
    std::memcpy(record, head, sizeof head);
    std::memcpy(record + sizeof head, entries, sizeof entries);
    b.add(reinterpret_cast<char*>(record));
    // The slot comes from the caller and not from b.handles(), so it must not match an index the
    // table gives out in the same file. The cases use 40, well above the few objects they create.
    b.add(U_EMRSELECTPALETTE_set(slot));
    b.add(U_EMRREALIZEPALETTE_set());
}

// Builds the PALETTEINDEX form of a colour: the top byte holds the flag 1 and the low 16 bits hold
// an index instead of red and green. paletteIndex(1) is the bytes 1, 0, 0, 1 and means green once
// selectRgbPalette has run.
U_COLORREF paletteIndex(std::uint16_t index)
{
    constexpr std::uint8_t kPaletteIndexFlag = 0x01;
    // Zeroing the value first leaves Blue at 0, since that byte is not part of the index.
    U_COLORREF c{};
    c.Red = std::uint8_t(index);
    c.Green = std::uint8_t(index >> 8);
    c.Reserved = kPaletteIndexFlag;
    return c;
}

// One row of the table test: a recipe for the records and the pixels to check afterwards.
struct Case {
    // Also becomes part of the gtest test name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    std::string name;
    // Adds the drawing records to a fresh 100 x 100 builder. The test itself finishes the file, so
    // a recipe must not call finish.
    std::function<void(EmfBuilder&)> build;
    // Pixels inside the shape are paired with pixels outside it where possible, so that a flooded
    // canvas fails as surely as an empty one.
    std::vector<Sample> samples;
};

// gtest finds this overload by argument lookup and prints the name in failure messages. Without it
// the struct would appear as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EmfRecords : public ::testing::TestWithParam<Case> {};

// Builds, renders and samples one case. The width check is an ASSERT, so a picture of another
// width ends the test before pixels are read at coordinates meant for 100 x 100.
TEST_P(EmfRecords, RenderAsGdiDraws)
{
    EmfBuilder b(100, 100);
    GetParam().build(b);
    const Picture p = render(b.finish(), 100, 100);
    ASSERT_EQ(p.width(), 100);
    expectSamples(p, GetParam().samples, GetParam().name);
}

// Two nested squares drawn the same way round: ALTERNATE leaves the inner
// one empty, WINDING fills it.
void nestedSquares(EmfBuilder& b, std::uint32_t mode)
{
    b.add(U_EMRSETPOLYFILLMODE_set(mode));
    // The null pen keeps an outline out of the result, so the samples depend on the fill alone.
    // Stock objects go through selectobject_set, while b.select takes the indexes of created ones.
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    b.select(b.solidBrush(kGreenRef));
    // Both squares run clockwise on screen. A ray from (40, 40) crosses two edges in the same
    // direction: the count of 2 is even, so ALTERNATE leaves the point empty, and the winding
    // number 2 is not zero, so WINDING fills it.
    const U_POINTL pts[] = {{0, 0}, {80, 0}, {80, 80}, {0, 80}, {20, 20}, {60, 20}, {60, 60}, {20, 60}};
    // Points per polygon, taken in order from pts. Their sum must equal the 8 passed below as the
    // total.
    const uint32_t counts[] = {4, 4};
    b.add(U_EMRPOLYPOLYGON_set(kNoBounds, 2, counts, 8, pts));
}

// A line from (30,50) to (70,50) with a 20 wide geometric blue pen whose
// ends are `endCap`.
void cappedLine(EmfBuilder& b, std::uint32_t endCap)
{
    // Half the width is 10, so a square cap reaches from x = 20 to x = 80 while a flat one stays
    // within 30..70. The samples at 24 and 76 fall between these limits and tell the two apart.
    PU_EXTLOGPEN elp = extlogpen_set(U_PS_GEOMETRIC | U_PS_SOLID | endCap, 20, U_BS_SOLID, kBlueRef, 0, 0, nullptr);
    std::uint32_t index = 0;
    b.add(extcreatepen_set(&index, b.handles(), nullptr, 0, nullptr, elp));
    // The pen description is a separate allocation that the creation record was built from, so it
    // is released once that record exists.
    std::free(elp);
    b.select(index);
    b.add(U_EMRMOVETOEX_set(pointl_set(30, 50)));
    b.add(U_EMRLINETO_set(pointl_set(70, 50)));
}

// A Bézier from (10,10) down through (50,70) and back up to (90,10).
void bezier(EmfBuilder& b, bool small)
{
    // At the halfway point the curve's y is (10 + 3 * 90 + 3 * 90 + 10) / 8 = 70. The 6 wide
    // stroke covers about 67..73 there, so y = 50 and y = 88 stay clear, the latter although the
    // control points lie at 90.
    b.select(b.pen(U_PS_SOLID, 6, kBlueRef));
    // Both branches hold the same points, in 16-bit and in 32-bit coordinates, so that the two
    // cases can expect the same pixels.
    if (small) {
        const U_POINT16 pts[] = {{10, 10}, {10, 90}, {90, 90}, {90, 10}};
        b.add(U_EMRPOLYBEZIER16_set(kNoBounds, 4, pts));
    } else {
        const U_POINTL pts[] = {{10, 10}, {10, 90}, {90, 90}, {90, 10}};
        b.add(U_EMRPOLYBEZIER_set(kNoBounds, 4, pts));
    }
}

// A pie from 3 o'clock to 12 o'clock: the upper right quarter when drawn
// counter-clockwise, the other three quarters clockwise.
void pie(EmfBuilder& b, std::uint32_t direction)
{
    b.add(U_EMRSETARCDIRECTION_set(direction));
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    b.select(b.solidBrush(kRedRef));
    // The two points set the directions of the radii from the centre (50, 50), start first and end
    // second. Swapping them would exchange the results of the two arc directions.
    b.add(U_EMRPIE_set(rect(10, 10, 90, 90), pointl_set(90, 50), pointl_set(50, 10)));
}

// A 10 mm square at the logical origin, the origin put 100 device pixels
// down: metric modes count y upwards. 10 mm is 40 device pixels.
void metricSquare(EmfBuilder& b, std::uint32_t mode, int unitsPer10mm)
{
    b.add(U_EMRSETMAPMODE_set(mode));
    // The viewport origin is in device pixels, so it is not affected by the mapping mode. Without
    // it the square would grow upwards from y = 0, off the canvas.
    b.add(U_EMRSETVIEWPORTORGEX_set(pointl_set(0, 100)));
    // The square lands on device x 0..40 and y 60..100, hence a hit at (20, 80) and misses at (20,
    // 40) above it and (60, 80) beside it. The unit counts are rounded: 39 hundredths of an inch
    // are 9.9 mm, and 567 twips are 567 / 1440 inch, or 10.0 mm.
    b.fillRect(0, 0, unitsPer10mm, unitsPer10mm, kRedRef);
}

// The table behind EmfRecords. kClear in a sample stands for a pixel that nothing was drawn on,
// which is different from white. Where a case selects a null pen, it is to keep GDI's default
// black pen from outlining the filled shape.
const std::vector<Case> kCases = {
    // One-pixel lines at whole coordinates light one column or row of
    // pixels, as GDI does, at any scale.
    {"OnePixelLineAtAWholeCoordinateIsCrisp",
     [](EmfBuilder& b) {
         // The line at x = 10 must fill column 10 alone. A stroke centred on the coordinate would
         // cover 9.5..10.5 and half light two columns, which the clear samples at 9 and 11 rule
         // out.
         b.select(b.pen(U_PS_SOLID, 1, kBlueRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 5)));
         b.add(U_EMRLINETO_set(pointl_set(10, 95)));
         b.add(U_EMRMOVETOEX_set(pointl_set(30, 70)));
         b.add(U_EMRLINETO_set(pointl_set(90, 70)));
     },
     {{10, 50, kBlue}, {9, 50, kClear}, {11, 50, kClear}, {60, 70, kBlue}, {60, 69, kClear}, {60, 71, kClear}}},
    {"CosmeticLineUnderAScaleIsCrisp",
     [](EmfBuilder& b) {
         // Two device pixels to a logical unit: x = 5 is device pixel 10.
         b.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
         // The mapping mode has to be set before the extents: in GDI's fixed modes, including the
         // default one, requests to change the extents are ignored.
         b.add(U_EMRSETWINDOWEXTEX_set(sizel_set(50, 50)));
         b.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(100, 100)));
         // Width 0 asks for a cosmetic pen, one device pixel wide under any mapping. A width of 1
         // would be a logical unit, which is two pixels at this scale.
         b.select(b.pen(U_PS_SOLID, 0, kBlueRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(5, 2)));
         b.add(U_EMRLINETO_set(pointl_set(5, 48)));
     },
     {{10, 50, kBlue}, {9, 50, kClear}, {11, 50, kClear}}},
    {"OnePixelLineAtAFractionalScaleIsCrisp",
     [](EmfBuilder& b) {
         // 1.3 device pixels to a logical unit: x = 10 is device 13, y = 40
         // device 52.
         b.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
         b.add(U_EMRSETWINDOWEXTEX_set(sizel_set(100, 100)));
         b.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(130, 130)));
         // One logical unit is 1.3 device pixels here, yet the line must still come out one pixel
         // wide. The horizontal line runs from device x 39 to 91, so the samples at 65 are in its
         // middle.
         b.select(b.pen(U_PS_SOLID, 1, kBlueRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 5)));
         b.add(U_EMRLINETO_set(pointl_set(10, 70)));
         b.add(U_EMRMOVETOEX_set(pointl_set(30, 40)));
         b.add(U_EMRLINETO_set(pointl_set(70, 40)));
     },
     {{13, 50, kBlue}, {12, 50, kClear}, {14, 50, kClear}, {65, 52, kBlue}, {65, 51, kClear}, {65, 53, kClear}}},
    {"TwoPixelLineCoversThePixelsEitherSideOfItsCoordinate",
     [](EmfBuilder& b) {
         // The stroke spans 9..11 around x = 10, which is exactly the pixel columns 9 and 10.
         b.select(b.pen(U_PS_SOLID, 2, kBlueRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 5)));
         b.add(U_EMRLINETO_set(pointl_set(10, 95)));
     },
     {{9, 50, kBlue}, {10, 50, kBlue}, {8, 50, kClear}, {11, 50, kClear}}},

    // Colours given as palette indexes.
    {"PaletteIndexBrushTakesTheSelectedPaletteColour",
     [](EmfBuilder& b) {
         selectRgbPalette(b, 40);
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         // Index 1 is the second palette entry, green. Read as a plain colour, the same bytes
         // would be almost black.
         b.select(b.solidBrush(paletteIndex(1)));
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 60, 60)));
     },
     {{40, 40, kGreen}, {70, 70, kClear}}},
    {"PaletteIndexPenSelectedBeforeItsPalette",
     [](EmfBuilder& b) {
         // The pen is created and selected while its palette does not yet exist, so index 2 can
         // turn into blue only if it is looked up again after the palette is selected.
         b.select(b.pen(U_PS_SOLID, 10, paletteIndex(2)));
         selectRgbPalette(b, 40);
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 50)));
         b.add(U_EMRLINETO_set(pointl_set(90, 50)));
     },
     {{50, 50, kBlue}, {50, 30, kClear}}},
    {"RectangleFillsItsBox", [](EmfBuilder& b) { b.fillRect(20, 20, 60, 60, kRedRef); },
     {{40, 40, kRed}, {10, 10, kClear}, {70, 70, kClear}}},
    {"EllipseLeavesCornersEmpty",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.select(b.solidBrush(kBlueRef));
         // The radius is 40 around (50, 50). The point (13, 13) is about 52 away and stays clear,
         // while (50, 12) is 38 away and is filled.
         b.add(U_EMRELLIPSE_set(rect(10, 10, 90, 90)));
     },
     {{50, 50, kBlue}, {13, 13, kClear}, {50, 12, kBlue}}},
    {"RoundRectRoundsItsCorners",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.select(b.solidBrush(kBlueRef));
         // The size is the full width and height of the corner ellipse, so the corner radius is
         // 20. The point (12, 12) is about 25 from the corner's centre (30, 30) and stays clear;
         // (50, 12) lies inside the straight top edge.
         b.add(U_EMRROUNDRECT_set(rect(10, 10, 90, 90), sizel_set(40, 40)));
     },
     {{50, 50, kBlue}, {12, 12, kClear}, {50, 12, kBlue}}},
    {"AlternateFillLeavesHole", [](EmfBuilder& b) { nestedSquares(b, U_ALTERNATE); },
     {{10, 10, kGreen}, {40, 40, kClear}}},
    {"WindingFillFillsHole", [](EmfBuilder& b) { nestedSquares(b, U_WINDING); },
     {{10, 10, kGreen}, {40, 40, kGreen}}},
    {"Bezier32FollowsItsControlPoints", [](EmfBuilder& b) { bezier(b, false); },
     {{50, 70, kBlue}, {50, 50, kClear}, {50, 88, kClear}}},
    {"Bezier16FollowsItsControlPoints", [](EmfBuilder& b) { bezier(b, true); },
     {{50, 70, kBlue}, {50, 50, kClear}, {50, 88, kClear}}},
    {"PieCounterClockwiseIsUpperRight", [](EmfBuilder& b) { pie(b, U_AD_COUNTERCLOCKWISE); },
     {{70, 30, kRed}, {30, 70, kClear}, {30, 30, kClear}}},
    {"PieClockwiseIsTheRest", [](EmfBuilder& b) { pie(b, U_AD_CLOCKWISE); },
     {{70, 30, kClear}, {30, 70, kRed}, {30, 30, kRed}}},
    {"ChordClosesWithAStraightLine",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.select(b.solidBrush(kRedRef));
         // The arc ends are those of the pie, drawn in the default counter-clockwise direction.
         // The chord joins them along x - y = 40, so (72, 28) with 44 is inside and (55, 45) with
         // 10 is outside. A pie would fill that second point too.
         b.add(U_EMRCHORD_set(rect(10, 10, 90, 90), pointl_set(90, 50), pointl_set(50, 10)));
     },
     {{72, 28, kRed}, {55, 45, kClear}}},
    {"PolylineToContinuesFromMoveTo",
     [](EmfBuilder& b) {
         b.select(b.pen(U_PS_SOLID, 6, kBlueRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 50)));
         const U_POINTL pts[] = {{50, 50}, {50, 90}};
         // The current position (10, 50) is the start of the line and is not repeated in pts, so
         // the leg through (30, 50) exists only if the earlier move is honoured.
         b.add(U_EMRPOLYLINETO_set(kNoBounds, 2, pts));
     },
     {{30, 50, kBlue}, {50, 70, kBlue}, {30, 70, kClear}}},

    {"FarReachingTriangleIsCutToTheTarget",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.select(b.solidBrush(kRedRef));
         // Its edges cross the canvas at y = 50 +- x/20000: a horizontal band.
         const U_POINTL pts[] = {{-1000000, 0}, {1000000, 0}, {1000000, 100}, {-1000000, 100}};
         b.add(U_EMRPOLYGON_set(kNoBounds, 4, pts));
         // This triangle contains the whole canvas and is drawn last, so both samples are blue.
         // Red would mean that it was lost while being cut down and the shape beneath it shows.
         const U_POINTL sliver[] = {{-2000000, 200}, {2000000, 200}, {0, -2000000}};
         b.select(b.solidBrush(kBlueRef));
         b.add(U_EMRPOLYGON_set(kNoBounds, 3, sliver));
     },
     {{50, 50, kBlue}, {5, 95, kBlue}}},
    {"FarReachingLineIsCutToTheTarget",
     [](EmfBuilder& b) {
         b.select(b.pen(U_PS_SOLID, 10, kGreenRef));
         // Three million units on either side go far beyond the canvas. The 10 wide stroke covers
         // y = 45..55, so (2, 52) tests the left edge and (50, 60) checks that the width was kept.
         b.add(U_EMRMOVETOEX_set(pointl_set(-3000000, 50)));
         b.add(U_EMRLINETO_set(pointl_set(3000000, 50)));
     },
     {{50, 50, kGreen}, {2, 52, kGreen}, {50, 60, kClear}}},

    // Mapping modes and transforms.
    {"AnisotropicMapsWindowOntoViewport",
     [](EmfBuilder& b) {
         b.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
         // One unit becomes 100 / 10 = 10 pixels across and 100 / 20 = 5 down, so the 5 x 10
         // rectangle covers 50 x 50 pixels.
         b.add(U_EMRSETWINDOWEXTEX_set(sizel_set(10, 20)));
         b.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(100, 100)));
         b.fillRect(0, 0, 5, 10, kRedRef);
     },
     {{25, 25, kRed}, {75, 25, kClear}, {25, 75, kClear}}},
    {"IsotropicKeepsUnitsSquare",
     [](EmfBuilder& b) {
         b.add(U_EMRSETMAPMODE_set(U_MM_ISOTROPIC));
         // The extents alone would give 10 pixels per unit across and 5 down. Isotropic mode uses
         // the smaller scale for both, so the 10 x 20 rectangle becomes 50 x 100 and the right
         // half stays clear.
         b.add(U_EMRSETWINDOWEXTEX_set(sizel_set(10, 20)));
         b.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(100, 100)));
         b.fillRect(0, 0, 10, 20, kRedRef);
     },
     {{25, 75, kRed}, {75, 25, kClear}}},
    {"WindowOriginShiftsTheDrawing",
     [](EmfBuilder& b) {
         // The window origin is subtracted from logical coordinates: 0 - (-50) = 50, so the square
         // covers 50..70 in both directions.
         b.add(U_EMRSETWINDOWORGEX_set(pointl_set(-50, -50)));
         b.fillRect(0, 0, 20, 20, kRedRef);
     },
     {{60, 60, kRed}, {10, 10, kClear}}},
    {"ScaledViewportExtent",
     [](EmfBuilder& b) {
         b.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
         b.add(U_EMRSETWINDOWEXTEX_set(sizel_set(100, 100)));
         b.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(100, 100)));
         // The arguments are numerator and denominator for x, then the same for y. Each extent
         // becomes 100 * 1 / 2 = 50, which halves the drawing.
         b.add(U_EMRSCALEVIEWPORTEXTEX_set(1, 2, 1, 2));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{25, 25, kRed}, {75, 75, kClear}}},
    {"LometricCountsUpFromTheOrigin", [](EmfBuilder& b) { metricSquare(b, U_MM_LOMETRIC, 100); },
     {{20, 80, kRed}, {20, 40, kClear}, {60, 80, kClear}}},
    {"HimetricCountsUpFromTheOrigin", [](EmfBuilder& b) { metricSquare(b, U_MM_HIMETRIC, 1000); },
     {{20, 80, kRed}, {20, 40, kClear}, {60, 80, kClear}}},
    {"LoenglishUsesHundredthsOfInches", [](EmfBuilder& b) { metricSquare(b, U_MM_LOENGLISH, 39); },
     {{20, 80, kRed}, {20, 40, kClear}, {60, 80, kClear}}},
    {"HienglishUsesThousandthsOfInches", [](EmfBuilder& b) { metricSquare(b, U_MM_HIENGLISH, 394); },
     {{20, 80, kRed}, {20, 40, kClear}, {60, 80, kClear}}},
    {"TwipsUseTwentiethsOfPoints", [](EmfBuilder& b) { metricSquare(b, U_MM_TWIPS, 567); },
     {{20, 80, kRed}, {20, 40, kClear}, {60, 80, kClear}}},
    {"WorldTransformScalesAndMoves",
     [](EmfBuilder& b) {
         b.add(U_EMRSETWORLDTRANSFORM_set(scaleBy(2, 10, 10)));
         b.fillRect(0, 0, 20, 20, kRedRef);
     },
     {{30, 30, kRed}, {60, 60, kClear}, {5, 5, kClear}}},
    {"LeftMultiplyAppliesTheNewMatrixFirst",
     [](EmfBuilder& b) {
         b.add(U_EMRSETWORLDTRANSFORM_set(scaleBy(2)));
         // The shift happens before the scaling and is doubled by it. If it came last the
         // rectangle would cover 10..30, and x = 15 would be red.
         b.add(U_EMRMODIFYWORLDTRANSFORM_set(xform_set(1, 0, 0, 1, 10, 0), U_MWT_LEFTMULTIPLY));
         b.fillRect(0, 0, 10, 50, kRedRef);  // x: (0..10 + 10) * 2 = 20..40
     },
     {{30, 50, kRed}, {15, 50, kClear}}},
    {"RightMultiplyAppliesTheNewMatrixLast",
     [](EmfBuilder& b) {
         b.add(U_EMRSETWORLDTRANSFORM_set(scaleBy(2)));
         // The shift is added after the scaling and keeps its size. If it came first the rectangle
         // would cover 20..40, so x = 15 would be clear and x = 35 red.
         b.add(U_EMRMODIFYWORLDTRANSFORM_set(xform_set(1, 0, 0, 1, 10, 0), U_MWT_RIGHTMULTIPLY));
         b.fillRect(0, 0, 10, 50, kRedRef);  // x: 0..10 * 2 + 10 = 10..30
     },
     {{15, 50, kRed}, {35, 50, kClear}}},

    // Pens.
    {"WidePenCoversItsWidth",
     [](EmfBuilder& b) {
         // The stroke covers y = 45..55, five units either side of the line, so 53 is inside and
         // 60 is outside.
         b.select(b.pen(U_PS_SOLID, 10, kGreenRef));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 50)));
         b.add(U_EMRLINETO_set(pointl_set(90, 50)));
     },
     {{50, 50, kGreen}, {50, 53, kGreen}, {50, 60, kClear}}},
    {"NullPenDrawsNoOutline",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.add(selectobject_set(U_NULL_BRUSH, b.handles()));
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 80, 80)));
     },
     {{20, 50, kClear}, {50, 50, kClear}}},
    {"StockBlackPenOutlinesWithStockBrushFill",
     [](EmfBuilder& b) {
         // Stock objects need no creation record: their handles have the top bit set and name the
         // object directly. The light grey brush is 192 in each channel.
         b.add(selectobject_set(U_BLACK_PEN, b.handles()));
         b.add(selectobject_set(U_LTGRAY_BRUSH, b.handles()));
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 80, 80)));
     },
     {{50, 50, {0xC0, 0xC0, 0xC0, 255}}, {10, 10, kClear}}},
    {"FlatCapStopsAtTheEnd",
     [](EmfBuilder& b) { cappedLine(b, U_PS_ENDCAP_FLAT); },
     {{50, 50, kBlue}, {24, 50, kClear}, {76, 50, kClear}}},
    {"SquareCapExtendsHalfTheWidth",
     [](EmfBuilder& b) { cappedLine(b, U_PS_ENDCAP_SQUARE); },
     {{50, 50, kBlue}, {24, 50, kBlue}, {76, 50, kBlue}, {85, 50, kClear}}},

    // Brushes.
    {"HatchBackgroundTakesBkColorWhenOpaque",
     [](EmfBuilder& b) {
         b.add(U_EMRSETBKMODE_set(U_OPAQUE));
         // In opaque mode the gaps between the hatch lines are painted in the background colour.
         // The sample (1, 1) is in such a gap, so it is yellow and neither blue nor clear.
         b.add(U_EMRSETBKCOLOR_set(kYellowRef));
         std::uint32_t brush = 0;
         b.add(createbrushindirect_set(&brush, b.handles(), logbrush_set(U_BS_HATCHED, kBlueRef, U_HS_CROSS)));
         b.select(brush);
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.add(U_EMRRECTANGLE_set(rect(0, 0, 100, 100)));
     },
     {{1, 1, {255, 255, 0, 255}}}},

    // Paths.
    {"FillPathFillsTheFigure",
     [](EmfBuilder& b) {
         b.select(b.solidBrush(kRedRef));
         // Between the begin and end records shapes are collected, not painted. The fill record
         // then uses the brush selected at that moment and draws no outline.
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 80, 80)));
         b.add(U_EMRENDPATH_set());
         b.add(U_EMRFILLPATH_set(kNoBounds));
     },
     {{50, 50, kRed}, {10, 10, kClear}}},
    {"StrokePathDrawsOnlyTheOutline",
     [](EmfBuilder& b) {
         b.select(b.pen(U_PS_SOLID, 8, kBlueRef));
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRMOVETOEX_set(pointl_set(20, 20)));
         b.add(U_EMRLINETO_set(pointl_set(80, 20)));
         b.add(U_EMRLINETO_set(pointl_set(80, 80)));
         // Closing adds the edge from (80, 80) back to (20, 20), which is the only one that passes
         // through (50, 50). The point (40, 70) is outside the triangle.
         b.add(U_EMRCLOSEFIGURE_set());
         b.add(U_EMRENDPATH_set());
         b.add(U_EMRSTROKEPATH_set(kNoBounds));
     },
     {{50, 20, kBlue}, {80, 50, kBlue}, {50, 50, kBlue}, {40, 70, kClear}}},
    {"PolylineToInAPathCarriesOnTheFigure",
     [](EmfBuilder& b) {
         // One figure, the square: were the polyline a figure of its own,
         // only the triangle beyond the diagonal would be filled.
         b.select(b.solidBrush(kRedRef));
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRMOVETOEX_set(pointl_set(20, 20)));
         b.add(U_EMRLINETO_set(pointl_set(80, 20)));
         const U_POINTL pts[] = {{80, 80}, {20, 80}};
         // The polyline goes on from (80, 20). The sample (30, 40) is on the near side of the
         // diagonal from (80, 20) to (20, 80), so it is red only when the whole square is one
         // figure.
         b.add(U_EMRPOLYLINETO_set(kNoBounds, 2, pts));
         b.add(U_EMRENDPATH_set());
         b.add(U_EMRFILLPATH_set(kNoBounds));
     },
     {{30, 40, kRed}, {70, 70, kRed}, {10, 10, kClear}}},
    {"PolylineInAPathStartsAFigureOfItsOwn",
     [](EmfBuilder& b) {
         b.select(b.solidBrush(kRedRef));
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRMOVETOEX_set(pointl_set(20, 20)));
         b.add(U_EMRLINETO_set(pointl_set(80, 20)));
         const U_POINTL pts[] = {{80, 80}, {20, 80}, {20, 20}};
         // Closed by the fill, these points make the triangle below the diagonal from (20, 20) to
         // (80, 80), which holds (30, 60). The earlier line encloses no area alone. If the two
         // were joined, the whole square would be filled and (70, 40) would be red.
         b.add(U_EMRPOLYLINE_set(kNoBounds, 3, pts));
         b.add(U_EMRENDPATH_set());
         b.add(U_EMRFILLPATH_set(kNoBounds));
     },
     {{30, 60, kRed}, {70, 40, kClear}}},
    {"FiguresInAnOpenPathAreNotDrawn",
     [](EmfBuilder& b) {
         b.select(b.solidBrush(kRedRef));
         b.select(b.pen(U_PS_SOLID, 4, kBlueRef));
         // The path is never ended, so nothing may reach the canvas. Both a brush and a pen are
         // selected so that a stray fill at (50, 50) or a stray stroke at (20, 50) or (50, 90)
         // would show.
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 80, 80)));
         b.add(U_EMRMOVETOEX_set(pointl_set(10, 90)));
         b.add(U_EMRLINETO_set(pointl_set(90, 90)));
     },
     {{50, 50, kClear}, {20, 50, kClear}, {50, 90, kClear}}},
    {"AbortPathDropsTheFigure",
     [](EmfBuilder& b) {
         b.select(b.solidBrush(kRedRef));
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRRECTANGLE_set(rect(20, 20, 80, 80)));
         // Aborting throws away what was collected, so the fill record after it finds no path and
         // must leave the canvas untouched.
         b.add(U_EMRABORTPATH_set());
         b.add(U_EMRFILLPATH_set(kNoBounds));
     },
     {{50, 50, kClear}}},
    {"ClipPathLimitsLaterDrawing",
     [](EmfBuilder& b) {
         b.add(U_EMRBEGINPATH_set());
         b.add(U_EMRELLIPSE_set(rect(10, 10, 90, 90)));
         b.add(U_EMRENDPATH_set());
         // The finished path is used up as the clip; U_RGN_COPY makes it replace any earlier clip.
         // The rectangle after it covers the canvas, so the clear corners can only come from the
         // ellipse.
         b.add(U_EMRSELECTCLIPPATH_set(U_RGN_COPY));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{50, 50, kRed}, {12, 12, kClear}, {88, 88, kClear}}},

    // Clipping.
    {"IntersectClipRectKeepsTheInside",
     [](EmfBuilder& b) {
         // No clip is set yet, so the intersection with the unlimited area is the rectangle
         // itself.
         b.add(U_EMRINTERSECTCLIPRECT_set(rect(20, 20, 60, 60)));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{40, 40, kRed}, {70, 70, kClear}, {10, 10, kClear}}},
    {"ExcludeClipRectKeepsTheOutside",
     [](EmfBuilder& b) {
         // The rectangle is cut out of the unlimited area, so the drawing shows everywhere but
         // inside 20..60.
         b.add(U_EMREXCLUDECLIPRECT_set(rect(20, 20, 60, 60)));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{40, 40, kClear}, {70, 70, kRed}, {10, 10, kRed}}},
    {"RegionClipsCombineWithOr",
     [](EmfBuilder& b) {
         U_RECTL first = rect(0, 0, 30, 30);
         U_RECTL second = rect(70, 70, 100, 100);
         // The region data is allocated by libuemf. Both blocks have to outlive the two records
         // built from them and are then freed here.
         PU_RGNDATA a = rgndata_set(rgndataheader_set(1, first), &first);
         PU_RGNDATA c = rgndata_set(rgndataheader_set(1, second), &second);
         b.add(U_EMREXTSELECTCLIPRGN_set(U_RGN_COPY, a));
         // OR adds the second square to the clip. Replacing it would lose the red at (15, 15), and
         // intersecting the two would leave nothing at all.
         b.add(U_EMREXTSELECTCLIPRGN_set(U_RGN_OR, c));
         std::free(a);
         std::free(c);
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{15, 15, kRed}, {85, 85, kRed}, {50, 50, kClear}}},
    {"OffsetClipMovesTheClip",
     [](EmfBuilder& b) {
         b.add(U_EMRINTERSECTCLIPRECT_set(rect(0, 0, 30, 30)));
         // The clip moves from 0..30 to 50..80, while the drawing after it stays in place. It
         // shows therefore at (65, 65) and no longer at (15, 15).
         b.add(U_EMROFFSETCLIPRGN_set(pointl_set(50, 50)));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{15, 15, kClear}, {65, 65, kRed}}},

    // Saved states.
    {"RestoreDcBringsBackTheClip",
     [](EmfBuilder& b) {
         b.add(U_EMRSAVEDC_set());
         b.add(U_EMRINTERSECTCLIPRECT_set(rect(0, 0, 10, 10)));
         // A negative number counts back from the newest saved state, so -1 undoes just the last
         // save, and the clip set after it goes away.
         b.add(U_EMRRESTOREDC_set(-1));
         b.fillRect(0, 0, 100, 100, kRedRef);
     },
     {{50, 50, kRed}}},
    {"RestoreDcRelativeIndexSkipsLevels",
     [](EmfBuilder& b) {
         b.add(selectobject_set(U_NULL_PEN, b.handles()));
         b.select(b.solidBrush(kRedRef));
         b.add(U_EMRSAVEDC_set());
         b.select(b.solidBrush(kBlueRef));
         b.add(U_EMRSAVEDC_set());
         b.select(b.solidBrush(kGreenRef));
         // The first save holds the red brush, the second the blue one, and green is current.
         // Going back two levels must bring red; -1 would give blue.
         b.add(U_EMRRESTOREDC_set(-2));
         b.add(U_EMRRECTANGLE_set(rect(0, 0, 100, 100)));
     },
     {{50, 50, kRed}}},

    // Raster operations without a bitmap.
    {"BlacknessFillsBlack",
     [](EmfBuilder& b) {
         // A blit whose raster operation needs no source passes a null header, size 0 and null
         // bits. The first two points are the target corner and its size, so this one covers
         // 20..60.
         b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0), scaleBy(1),
                               kWhiteRef, U_DIB_RGB_COLORS, U_BLACKNESS, nullptr, 0, nullptr));
     },
     {{40, 40, kBlack}, {70, 70, kClear}}},
    {"PatCopyFillsWithTheBrush",
     [](EmfBuilder& b) {
         b.select(b.solidBrush(kBlueRef));
         b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0), scaleBy(1),
                               kWhiteRef, U_DIB_RGB_COLORS, U_PATCOPY, nullptr, 0, nullptr));
     },
     {{40, 40, kBlue}, {70, 70, kClear}}},
    {"DstInvertTurnsWhiteBlack",
     [](EmfBuilder& b) {
         // The white is really painted here, unlike in the later cases where the operation meets
         // an untouched canvas. Outside 20..60 it has to stay white.
         b.fillRect(0, 0, 100, 100, kWhiteRef);
         b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0), scaleBy(1),
                               kWhiteRef, U_DIB_RGB_COLORS, U_DSTINVERT, nullptr, 0, nullptr));
     },
     {{40, 40, kBlack}, {70, 70, kWhite}}},

    // Raster operations that read the destination read GDI's white where
    // nothing was drawn.
    {"PatInvertMaskPatInvertLeavesTheUntouchedAreaWhite",
     [](EmfBuilder& b) {
         // The transparent-pattern idiom: XOR the pattern in, black out the
         // shape, XOR the pattern again; a colour whose difference is not
         // its XOR.
         const std::uint32_t pattern = b.solidBrush(colorref3_set(128, 64, 200));
         const std::uint32_t black = b.solidBrush(colorref3_set(0, 0, 0));
         for (std::uint32_t brush : {pattern, black, pattern}) {
             b.select(brush);
             // The two brushes are told apart by handle index. The pattern passes must cover the
             // same area, 10..90, or the XOR would not cancel; the black pass covers 30..70
             // between them.
             const bool mask = brush == black;
             b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(mask ? 30 : 10, mask ? 30 : 10),
                                   pointl_set(mask ? 40 : 80, mask ? 40 : 80), pointl_set(0, 0), scaleBy(1), kWhiteRef,
                                   U_DIB_RGB_COLORS, mask ? U_PATCOPY : U_PATINVERT, nullptr, 0, nullptr));
         }
     },
     {{50, 50, {128, 64, 200, 255}}, {20, 20, kWhite}, {85, 85, kWhite}, {5, 5, kClear}}},
    {"PatInvertOverNothingInvertsWhite",
     [](EmfBuilder& b) {
         // The untouched canvas counts as white, so each channel is 255 ^ brush: (0, 255, 0) gives
         // (255, 0, 255).
         b.select(b.solidBrush(colorref3_set(0, 255, 0)));
         b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0), scaleBy(1),
                               kWhiteRef, U_DIB_RGB_COLORS, U_PATINVERT, nullptr, 0, nullptr));
     },
     {{40, 40, {255, 0, 255, 255}}, {70, 70, kClear}}},
    {"DstInvertOverNothingTurnsBlack",
     [](EmfBuilder& b) {
         b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0), scaleBy(1),
                               kWhiteRef, U_DIB_RGB_COLORS, U_DSTINVERT, nullptr, 0, nullptr));
     },
     {{40, 40, kBlack}, {70, 70, kClear}}},
    {"SrcInvertTwiceOverNothingLeavesWhite",
     [](EmfBuilder& b) {
         // A single pixel stretched over 40 x 40. In red, 255 ^ 0x80 = 127 after the first pass
         // and 127 ^ 0x80 = 255 after the second, so the result is white and not clear.
         Dib image = dib24(1, 1, {0x8040C8});
         for (int i = 0; i < 2; ++i)
             b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(20, 20), pointl_set(40, 40), pointl_set(0, 0),
                                          pointl_set(1, 1), U_DIB_RGB_COLORS, U_SRCINVERT, image.bitmapInfo(),
                                          std::uint32_t(image.pixels.size()), image.bits()));
     },
     {{40, 40, kWhite}, {70, 70, kClear}}},

    // Gradients.
    {"HorizontalGradientRunsLeftToRight",
     [](EmfBuilder& b) {
         // Each vertex is x, y, red, green, blue and alpha. The channels have 16 bits with the
         // 8-bit value in the high byte, so 0xFF00 is full strength.
         U_TRIVERTEX v[2] = {{0, 0, 0xFF00, 0, 0, 0}, {100, 100, 0, 0, 0xFF00, 0}};
         // A gradient rectangle is named by the indexes of two opposite corners. Halfway between
         // them the colour is the mean of both, 128 in red and in blue.
         const uint32_t rectIndices[2] = {0, 1};
         b.add(U_EMRGRADIENTFILL_set(kNoBounds, 2, 1, U_GRADIENT_FILL_RECT_H, v, rectIndices));
     },
     {{3, 50, {250, 0, 5, 255}}, {97, 50, {5, 0, 250, 255}}, {50, 50, {128, 0, 128, 255}}}},
    {"GradientTriangleShadesBetweenCorners",
     [](EmfBuilder& b) {
         U_TRIVERTEX v[3] = {{0, 0, 0xFF00, 0, 0, 0}, {100, 0, 0, 0xFF00, 0, 0}, {0, 100, 0, 0, 0xFF00, 0}};
         // Indexes into v for one triangle. Its long side is x + y = 100, so (80, 80) lies outside
         // and stays clear, while each other sample is close to one corner and takes mostly that
         // colour.
         const uint32_t corners[3] = {0, 1, 2};
         b.add(U_EMRGRADIENTFILL_set(kNoBounds, 3, 1, U_GRADIENT_FILL_TRIANGLE, v, corners));
     },
     {{2, 2, {250, 0, 0, 255}}, {95, 2, {0, 245, 0, 255}}, {2, 95, {0, 0, 245, 255}}, {80, 80, kClear}}},
};

// The last argument names each test after its case instead of a running number, so that a single
// case can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Families, EmfRecords, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& instance) { return instance.param.name; });

// ----------------------------------------------------------------- pens and brushes, by counting

TEST(EmfPens, CosmeticDashLeavesGapsAlongTheLine)
{
    EmfBuilder b(100, 100);
    b.select(b.pen(U_PS_DASH, 0, kBlackRef));
    b.add(U_EMRMOVETOEX_set(pointl_set(0, 50)));
    b.add(U_EMRLINETO_set(pointl_set(100, 50)));
    const Picture p = render(b.finish(), 100, 100);
    int ink = 0;
    // Columns are counted, not pixels: ink in row 49 or row 50 counts once, so the result does not
    // depend on which row the thin line falls.
    for (int x = 0; x < 100; ++x)
        ink += pixelAt(p, x, 50).a > 127 || pixelAt(p, x, 49).a > 127 ? 1 : 0;
    // A solid line would give about 100 columns and a missing one 0. The wide limits ask for
    // dashes with gaps without fixing their exact lengths.
    EXPECT_GT(ink, 40);
    EXPECT_LT(ink, 95);
}

TEST(EmfBrushes, TransparentHatchLeavesGapsBetweenLines)
{
    EmfBuilder b(100, 100);
    // With a transparent background the gaps between the hatch lines must stay unpainted, which is
    // what makes counting ink meaningful here.
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    std::uint32_t brush = 0;
    b.add(createbrushindirect_set(&brush, b.handles(), logbrush_set(U_BS_HATCHED, kBlueRef, U_HS_CROSS)));
    b.select(brush);
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    b.add(U_EMRRECTANGLE_set(rect(0, 0, 100, 100)));
    const Picture p = render(b.finish(), 100, 100);
    const int ink = inkCount(p, 0, 0, 100, 100);
    // One-pixel lines every 8 pixels in both directions would ink 15 of 64 pixels, about 2340 of
    // the 10000. The limits exclude an empty area and a solid fill without fixing the pitch.
    EXPECT_GT(ink, 500);
    EXPECT_LT(ink, 6000);
}

TEST(EmfBrushes, DibPatternBrushTilesItsPixels)
{
    EmfBuilder b(100, 100);
    // Red and blue alternate in both directions, so neighbours in a row differ and diagonal
    // neighbours match.
    Dib checker = dib24(2, 2, {0xFF0000, 0x0000FF, 0x0000FF, 0xFF0000});
    std::uint32_t brush = 0;
    b.add(createdibpatternbrushpt_set(&brush, b.handles(), U_DIB_RGB_COLORS, checker.bitmapInfo(),
                                      std::uint32_t(checker.pixels.size()), checker.bits()));
    b.select(brush);
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    b.add(U_EMRRECTANGLE_set(rect(0, 0, 100, 100)));
    const Picture p = render(b.finish(), 100, 100);
    // The three pixels are compared with each other, not with fixed colours, so the test holds
    // whichever corner of the pattern falls on (40, 40).
    const Rgba a = pixelAt(p, 40, 40), c = pixelAt(p, 41, 40), d = pixelAt(p, 41, 41);
    EXPECT_TRUE(looksLike(p, 41, 41, a, 8));
    EXPECT_NE(a.r > 128, c.r > 128) << a << " " << c << " " << d;
    // Guards against smoothing: a blend of the two colours would be near 128 in both channels.
    EXPECT_TRUE(a.r > 200 || a.b > 200) << a;
}

// ----------------------------------------------------------------- text

struct TextCase {
    // Used as the test's name suffix, so it must be unique and valid as an identifier.
    std::string name;
    // Flags for horizontal and vertical alignment joined with OR, passed unchanged to the text
    // alignment record.
    std::uint32_t align;
    // The reference point in pixels. Which part of the text lies on it depends on align.
    int x, y;
    // Where the ink of "HH" (40 px em, no descenders) must and must not be.
    QRect inked;
    // Not a single inked pixel is allowed here, so the area keeps a small distance from the
    // reference line, as 63 does from a baseline at 60.
    QRect empty;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class EmfText : public ::testing::TestWithParam<TextCase> {};

TEST_P(EmfText, AlignmentPlacesTheReferencePoint)
{
    const TextCase& c = GetParam();
    EmfBuilder b(100, 100);
    b.select(arialFont(b, -40));
    // In opaque mode the text cell would be painted and counted as ink, hiding where the letters
    // are.
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    b.add(U_EMRSETTEXTALIGN_set(c.align));
    // Fixed advances make the run 56 pixels wide whatever the font's own metrics are, and the
    // expected rectangles rely on that width.
    textW(b, c.x, c.y, "HH", {28, 28});
    const Picture p = render(b.finish(), 100, 100);
    // QRect's right() and bottom() give the last column and row inside it, while inkCount stops
    // before its end values, hence the + 1.
    EXPECT_GT(inkCount(p, c.inked.left(), c.inked.top(), c.inked.right() + 1, c.inked.bottom() + 1), 40) << c.name;
    EXPECT_EQ(inkCount(p, c.empty.left(), c.empty.top(), c.empty.right() + 1, c.empty.bottom() + 1), 0) << c.name;
}

// The run is 56 wide, so it starts at 20 when left aligned, at 80 - 56 = 24 when right aligned and
// at 50 - 28 = 22 when centred. The QRect arguments are left, top, width and height.
INSTANTIATE_TEST_SUITE_P(
    Alignment, EmfText,
    ::testing::Values(TextCase{"TopLeft", U_TA_TOP | U_TA_LEFT, 20, 20, QRect(20, 20, 56, 40), QRect(0, 0, 100, 18)},
                      TextCase{"Baseline", U_TA_BASELINE, 20, 60, QRect(20, 30, 56, 30), QRect(0, 63, 100, 37)},
                      TextCase{"Bottom", U_TA_BOTTOM, 20, 60, QRect(20, 25, 56, 27), QRect(0, 61, 100, 39)},
                      TextCase{"RightBaseline", U_TA_RIGHT | U_TA_BASELINE, 80, 60, QRect(24, 30, 56, 30),
                               QRect(83, 0, 17, 100)},
                      TextCase{"CenterBaseline", U_TA_CENTER | U_TA_BASELINE, 50, 60, QRect(22, 30, 56, 30),
                               QRect(0, 0, 18, 100)}),
    [](const ::testing::TestParamInfo<TextCase>& instance) { return instance.param.name; });

TEST(EmfTextAdvances, DxArrayPlacesEachCharacter)
{
    EmfBuilder b(100, 100);
    b.select(arialFont(b, -30));
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    // The second letter starts at 5 + 75 = 80. The last advance only moves the end of the run and
    // shows nowhere in the picture.
    textW(b, 5, 20, "II", {75, 10});
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_GT(inkCount(p, 0, 20, 20, 60), 20);    // first I at x=5
    EXPECT_EQ(inkCount(p, 25, 0, 75, 100), 0);    // nothing in between
    EXPECT_GT(inkCount(p, 78, 20, 100, 60), 20);  // second I at x=80
}

// EMR_EXTTEXTOUTA written without a spacing array (offDx 0): the string
// is longer than four bytes a character would leave room for.
std::vector<std::uint8_t> textAWithoutSpacing(int x, int y, const std::string& text)
{
    // Room for the fixed fields, the text block and one further word, the offset of the spacing
    // array. No rectangle sits between them because the options below say there is none.
    std::vector<std::uint8_t> r(offsetof(U_EMREXTTEXTOUTA, emrtext) + sizeof(U_EMRTEXT) + 4);
    // Offsets in the record count from its first byte, so the size before the string is appended
    // is where the string begins.
    const std::uint32_t stringAt = std::uint32_t(r.size());
    r.insert(r.end(), text.begin(), text.end());
    // Record sizes are multiples of four, so a 5-byte string is padded to 8 with zeros. The
    // character count written below leaves out this padding.
    r.resize((r.size() + 3) / 4 * 4, 0);
    // Copies bytes because the buffer is a byte vector. It is used only after the last resize,
    // when the size written to nSize is final.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
    put32(offsetof(U_EMR, iType), U_EMR_EXTTEXTOUTA);
    put32(offsetof(U_EMR, nSize), std::uint32_t(r.size()));
    put32(offsetof(U_EMREXTTEXTOUTA, iGraphicsMode), U_GM_COMPATIBLE);
    const float one = 1;
    std::memcpy(r.data() + offsetof(U_EMREXTTEXTOUTA, exScale), &one, 4);
    std::memcpy(r.data() + offsetof(U_EMREXTTEXTOUTA, eyScale), &one, 4);
    constexpr std::size_t t = offsetof(U_EMREXTTEXTOUTA, emrtext);
    put32(t + offsetof(U_EMRTEXT, ptlReference), std::uint32_t(x));
    put32(t + offsetof(U_EMRTEXT, ptlReference) + 4, std::uint32_t(y));
    put32(t + offsetof(U_EMRTEXT, nChars), std::uint32_t(text.size()));
    put32(t + offsetof(U_EMRTEXT, offString), stringAt);
    // With this flag the clipping rectangle is left out, which puts the spacing offset directly
    // after the text block.
    put32(t + offsetof(U_EMRTEXT, fOptions), U_ETO_NO_RECT);
    put32(t + sizeof(U_EMRTEXT), 0);  // offDx
    return r;
}

TEST(EmfTextAdvances, ZeroOffDxDrawsWithTheFontsOwnAdvances)
{
    EmfBuilder b(100, 100);
    b.select(arialFont(b, -10));
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    std::vector<std::uint8_t> record = textAWithoutSpacing(2, 40, std::string(40, 'H'));
    // The builder is given a malloc allocation, as with the records from libuemf, and not the
    // vector's own memory, which the vector frees itself.
    auto* copy = static_cast<char*>(std::malloc(record.size()));
    std::memcpy(copy, record.data(), record.size());
    b.add(copy);
    const Picture p = render(b.finish(), 100, 100);
    // Forty capitals of a 10-unit font run right across the picture.
    EXPECT_GT(inkCount(p, 0, 40, 30, 55), 20);
    // Ink this far right shows that the letters advance. With the missing array read as zero
    // advances they would pile up at x = 2.
    EXPECT_GT(inkCount(p, 70, 40, 100, 55), 20);
    EXPECT_EQ(inkCount(p, 0, 0, 100, 35), 0);
}

TEST(EmfTextAdvances, UpdateCurrentPositionChainsRuns)
{
    EmfBuilder b(100, 100);
    b.select(arialFont(b, -30));
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    // With this flag text starts at the current position and moves it on, so the points handed to
    // textW below are not used.
    b.add(U_EMRSETTEXTALIGN_set(U_TA_UPDATECP | U_TA_TOP));
    b.add(U_EMRMOVETOEX_set(pointl_set(5, 20)));
    // The first run starts at x = 5 and its advance of 60 moves the position to 65, where the
    // second letter must appear.
    textW(b, 0, 0, "I", {60});
    textW(b, 0, 0, "I", {10});
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_GT(inkCount(p, 0, 20, 20, 60), 20);
    EXPECT_GT(inkCount(p, 62, 20, 85, 60), 20);  // second run starts where the first ended
    EXPECT_EQ(inkCount(p, 25, 0, 60, 100), 0);
}

TEST(EmfTextBackground, OpaqueModeFillsTheCellWithBkColor)
{
    for (const bool opaque : {true, false}) {
        EmfBuilder b(100, 100);
        b.select(arialFont(b, -30));
        b.add(U_EMRSETBKMODE_set(opaque ? U_OPAQUE : U_TRANSPARENT));
        b.add(U_EMRSETBKCOLOR_set(kYellowRef));
        // Spaces leave no ink of their own, so any colour at (14, 20) is the cell's background.
        // The point (14, 60) is below the line of text and must stay clear in both modes.
        textW(b, 10, 10, "    ");
        const Picture p = render(b.finish(), 100, 100);
        EXPECT_TRUE(looksLike(p, 14, 20, opaque ? kYellow : kClear)) << (opaque ? "opaque" : "transparent");
        EXPECT_TRUE(looksLike(p, 14, 60, kClear));
    }
}

TEST(EmfTextEscapement, NinetyDegreesRunsUpwards)
{
    EmfBuilder b(100, 100);
    b.select(arialFont(b, -20, 900));
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    b.add(U_EMRSETTEXTALIGN_set(U_TA_BASELINE));
    // Four advances of 14 climb 56 pixels from y = 95 to about 39, so nothing may appear above y =
    // 35 or right of the baseline at x = 50.
    textW(b, 50, 95, "HHHH", {14, 14, 14, 14});
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_GT(inkCount(p, 30, 40, 50, 95), 60);  // left of the baseline, going up
    EXPECT_EQ(inkCount(p, 52, 0, 100, 100), 0);
    EXPECT_EQ(inkCount(p, 0, 0, 100, 35), 0);
}

// ----------------------------------------------------------------- bitmaps

struct DibCase {
    // Becomes the gtest name suffix for the pixel format.
    std::string name;
    // A function instead of a ready bitmap, so the picture is built while its test runs and a
    // failed EXPECT inside it, as in the PNG case, is reported for that test.
    std::function<Dib()> make;
};

// Every variant holds the same 2x2 picture: red, green / blue, white.
std::vector<DibCase> dibCases()
{
    // The colours are 0xRRGGBB, and the palette variants add one index per pixel in reading order.
    // In the 565 form red is the top five bits, 0xF800, green the middle six, 0x07E0, and blue the
    // low five, 0x001F.
    return {
        {"Rgb24", [] { return dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}); }},
        {"Palette8", [] { return dibIndexed(2, 2, 8, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, {0, 1, 2, 3}); }},
        {"Palette4", [] { return dibIndexed(2, 2, 4, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, {0, 1, 2, 3}); }},
        {"Rgb32", [] { return dib32(2, 2, {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF}); }},
        {"Bitfields565", [] { return dib565(2, 2, {0xF800, 0x07E0, 0x001F, 0xFFFF}); }},
        {"EmbeddedPng",
         [] {
             Picture picture;
             imaging::PixelBuffer::allocate(2, 2, imaging::PixelFormat::Rgb24, picture.pixels);
             const std::uint8_t rgb[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
             // The two rows are copied separately, since a row in the pixel buffer may take more
             // room than its 6 bytes of colour.
             std::memcpy(picture.pixels.row(0), rgb, 6);
             std::memcpy(picture.pixels.row(1), rgb + 6, 6);
             imaging::MemorySink sink;
             EXPECT_EQ(imaging::codecs::png::encode(picture, sink), imaging::Status::Ok);
             return dibPng(2, 2, sink.bytes());
         }},
    };
}

void PrintTo(const DibCase& c, std::ostream* os) { *os << c.name; }

class EmfBitmaps : public ::testing::TestWithParam<DibCase> {};

TEST_P(EmfBitmaps, StretchDibitsScalesEveryPixelFormat)
{
    Dib dib = GetParam().make();
    EmfBuilder b(100, 100);
    // Each source pixel grows to 50 x 50. The samples are 20 or more pixels from the inner edges,
    // so smoothing between the colours does not reach them.
    b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0),
                                 pointl_set(2, 2), U_DIB_RGB_COLORS, U_SRCCOPY, dib.bitmapInfo(),
                                 std::uint32_t(dib.pixels.size()), dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{20, 20, kRed}, {80, 20, kGreen}, {20, 80, kBlue}, {80, 80, kWhite}}, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Formats, EmfBitmaps, ::testing::ValuesIn(dibCases()),
                         [](const ::testing::TestParamInfo<DibCase>& instance) { return instance.param.name; });

// A 3 x 3 checkerboard stretched to 99 x 99: the stretch mode decides
// whether its cells stay sharp or blend at their edges.
struct StretchModeCase {
    std::string name;
    std::uint32_t mode;  // 0: none set
    // The raster operation; U_SRCAND additionally makes the test paint a red background first.
    std::uint32_t rop;
    std::vector<Sample> samples;
};

void PrintTo(const StretchModeCase& c, std::ostream* os) { *os << c.name; }

class EmfStretchModes : public ::testing::TestWithParam<StretchModeCase> {};

TEST_P(EmfStretchModes, DecideBetweenRepeatingAndSmoothing)
{
    // Each cell becomes exactly 33 x 33 pixels, with edges at 33 and 66. In the middle row x = 31
    // is in a white cell and x = 34 in the black one.
    Dib board = dib24(3, 3, {0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF,
                             0x000000});
    EmfBuilder b(99, 99);
    // An AND needs something to act on: red AND white stays red, and red AND black is black.
    if (GetParam().rop == U_SRCAND)
        b.fillRect(0, 0, 99, 99, kRedRef);
    // With mode 0 the record is left out altogether, which tests the player's default and not an
    // explicit setting.
    if (GetParam().mode)
        b.add(U_EMRSETSTRETCHBLTMODE_set(GetParam().mode));
    b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(0, 0), pointl_set(99, 99), pointl_set(0, 0),
                                 pointl_set(3, 3), U_DIB_RGB_COLORS, GetParam().rop, board.bitmapInfo(),
                                 std::uint32_t(board.pixels.size()), board.bits()));
    const Picture p = render(b.finish(), 99, 99);
    expectSamples(p, GetParam().samples, GetParam().name);
}

// Just inside the middle cell of the middle row (black), next to white.
constexpr Rgba kMidGrey{128, 128, 128, 255};
// A mask value halfway between black and white lets half of the red through.
constexpr Rgba kDarkRed{128, 0, 0, 255};

// The smoothing cases sample x = 33, next to the cell edge, where a blend is about half of each
// neighbour. Repeated pixels would already be pure black there.
INSTANTIATE_TEST_SUITE_P(
    Modes, EmfStretchModes,
    ::testing::Values(
        StretchModeCase{"DefaultRepeatsPixels", 0, U_SRCCOPY, {{34, 50, kBlack}, {31, 50, kWhite}}},
        StretchModeCase{"ColorOnColorRepeatsPixels", U_COLORONCOLOR, U_SRCCOPY, {{34, 50, kBlack}, {31, 50, kWhite}}},
        StretchModeCase{"HalftoneSmooths", U_HALFTONE, U_SRCCOPY, {{33, 50, kMidGrey}}},
        // An AND mask keeps the red where it is white and blacks it out
        // where it is black, cell by cell.
        StretchModeCase{"AndMaskStaysSharp", 0, U_SRCAND, {{34, 50, kBlack}, {31, 50, kRed}}},
        StretchModeCase{"AndMaskUnderHalftoneBlends", U_HALFTONE, U_SRCAND, {{33, 50, kDarkRed}}}),
    [](const ::testing::TestParamInfo<StretchModeCase>& instance) { return instance.param.name; });

TEST(EmfBitmapOps, MonochromeDibUsesItsColourTable)
{
    // The table maps 0 to black and 1 to yellow. Yellow is used so that a player assuming plain
    // black and white would fail.
    Dib mono = dibIndexed(2, 2, 1, {0x000000, 0xFFFF00}, {1, 0, 0, 1});
    EmfBuilder b(100, 100);
    b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0),
                                 pointl_set(2, 2), U_DIB_RGB_COLORS, U_SRCCOPY, mono.bitmapInfo(),
                                 std::uint32_t(mono.pixels.size()), mono.bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{20, 20, kYellow}, {80, 20, kBlack}, {80, 80, kYellow}}, "mono");
}

TEST(EmfBitmapOps, BitBltCopiesAtOneToOne)
{
    Dib dib = dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    EmfBuilder b(100, 100);
    b.add(U_EMRBITBLT_set(kNoBounds, pointl_set(10, 10), pointl_set(2, 2), pointl_set(0, 0), scaleBy(1), kWhiteRef,
                          U_DIB_RGB_COLORS, U_SRCCOPY, dib.bitmapInfo(), std::uint32_t(dib.pixels.size()),
                          dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    // The copy is just two pixels wide, so the large tolerance of 90 leaves room for some mixing
    // with its neighbours.
    EXPECT_TRUE(looksLike(p, 10, 10, kRed, 90));
    EXPECT_TRUE(looksLike(p, 50, 50, kClear));
}

TEST(EmfBitmapOps, AlphaBlendAppliesConstantAlpha)
{
    Dib dib = dib24(2, 2, {0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000});
    EmfBuilder b(100, 100);
    // The fields are operation, flags, constant alpha and alpha format. The last is 0, so the
    // bitmap's own alpha is ignored and 128 applies to the whole picture.
    const U_BLEND half{0, 0, 128, 0};
    b.add(U_EMRALPHABLEND_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0), pointl_set(2, 2),
                              scaleBy(1), kWhiteRef, U_DIB_RGB_COLORS, half, dib.bitmapInfo(),
                              std::uint32_t(dib.pixels.size()), dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    const Rgba c = pixelAt(p, 50, 50);
    EXPECT_NEAR(c.a, 128, 6);
    // The picture holds straight alpha: the half strength is in the alpha channel alone and the
    // red stays near 255.
    EXPECT_GT(c.r, 240);
}

TEST(EmfBitmapOps, AlphaBlendReadsPerPixelAlpha)
{
    // Premultiplied: opaque red and half-transparent blue.
    Dib dib = dib32(2, 1, {0xFFFF0000, 0x80000080});
    EmfBuilder b(100, 100);
    // A constant alpha of 255 changes nothing, so the result depends on the alpha in the pixels.
    const U_BLEND perPixel{0, 0, 255, U_AC_SRC_ALPHA};
    b.add(U_EMRALPHABLEND_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0), pointl_set(2, 1),
                              scaleBy(1), kWhiteRef, U_DIB_RGB_COLORS, perPixel, dib.bitmapInfo(),
                              std::uint32_t(dib.pixels.size()), dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_TRUE(looksLike(p, 20, 50, kRed));
    EXPECT_NEAR(pixelAt(p, 80, 50).a, 128, 8);
    // The source blue is premultiplied, 0x80 at alpha 0x80. Dividing the alpha out again gives
    // 255, whereas taking the stored value as it is would leave 128.
    EXPECT_GT(pixelAt(p, 80, 50).b, 240);
}

TEST(EmfBitmapOps, SpriteMaskThenPaintShowsOnlyTheSprite)
{
    // The classic transparent blit: AND a mask (black where the sprite is),
    // then OR the sprite (black where it is not).
    Dib mask = dib24(2, 1, {0x000000, 0xFFFFFF});
    Dib sprite = dib24(2, 1, {0x00FF00, 0x000000});
    EmfBuilder b(100, 100);
    b.fillRect(0, 0, 100, 100, kWhiteRef);
    // The order matters. On the left, white AND black is black, and OR green makes green. On the
    // right, white AND white is white, and OR black keeps it. Painting the sprite first would let
    // the mask wipe it out.
    for (auto [dib, rop] : {std::pair{&mask, std::uint32_t(U_SRCAND)}, std::pair{&sprite, std::uint32_t(U_SRCPAINT)}})
        b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0),
                                     pointl_set(2, 1), U_DIB_RGB_COLORS, rop, dib->bitmapInfo(),
                                     std::uint32_t(dib->pixels.size()), dib->bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{20, 50, kGreen}, {80, 50, kWhite}}, "sprite");
}

TEST(EmfBitmapOps, XorAndXorShowsTheSpriteOverTheBackground)
{
    // dst ^ image, & mask, ^ image: the image where the mask is black, the
    // background where it is white.
    Dib image = dib24(2, 1, {0x00FF00, 0x0000FF});
    Dib mask = dib24(2, 1, {0x000000, 0xFFFFFF});
    EmfBuilder b(100, 100);
    b.fillRect(0, 0, 100, 100, colorref3_set(255, 0, 0));
    // On the left, red ^ green is yellow, the black mask clears it, and ^ green gives green. On
    // the right, red ^ blue is magenta, the white mask keeps it, and ^ blue returns to red.
    for (auto [dib, rop] : {std::pair{&image, std::uint32_t(U_SRCINVERT)}, std::pair{&mask, std::uint32_t(U_SRCAND)},
                            std::pair{&image, std::uint32_t(U_SRCINVERT)}})
        b.add(U_EMRSTRETCHDIBITS_set(kNoBounds, pointl_set(0, 0), pointl_set(100, 100), pointl_set(0, 0),
                                     pointl_set(2, 1), U_DIB_RGB_COLORS, rop, dib->bitmapInfo(),
                                     std::uint32_t(dib->pixels.size()), dib->bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{20, 50, kGreen}, {80, 50, kRed}}, "sprite");
}

// ----------------------------------------------------------------- header

// A screen of 1366 x 768 pixels whose millimetre and micrometre sizes
// disagree in the third digit, as some writers store them; the frame lies
// far from the origin, where the difference moves it by pixels.
struct HeaderScaleCase {
    std::string name;
    // The device size stored in the header's micrometre field. Both cases use the same value,
    // which is near but not equal to the 482 x 271 mm patched in beside it.
    U_SIZEL micrometres;
    U_RECTL bounds;  // what the drawing covers, inclusive device pixels
};

void PrintTo(const HeaderScaleCase& c, std::ostream* os) { *os << c.name; }

class EmfHeaderScale : public ::testing::TestWithParam<HeaderScaleCase> {};

// The frame's left, top, right and bottom in 0.01 mm.
constexpr int kFarFrame[4] = {423320, 412075, 426284, 415639};

// Overwrites consecutive 32-bit header fields from byte offset `at`. The caller must make sure
// that the values fit inside the file, as nothing is resized here.
void patchHeader(std::vector<std::uint8_t>& emf, std::size_t at, const std::vector<std::int32_t>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        std::memcpy(emf.data() + at + 4 * i, &values[i], 4);
}

TEST_P(EmfHeaderScale, FrameLandsOnTheBoundsWhicheverSizeIsTrue)
{
    const U_RECTL d = GetParam().bounds;
    EmfBuilder b(100, 100);
    // The bounds include their last pixel, while the rectangle's right and bottom edges are
    // exclusive, so one is added to cover them completely.
    b.fillRect(d.left, d.top, d.right + 1, d.bottom + 1, kRedRef);
    // The header is patched in the finished bytes, because the builder wrote it for its own 100 x
    // 100 canvas.
    std::vector<std::uint8_t> emf = b.finish();
    patchHeader(emf, offsetof(U_EMRHEADER, rclBounds), {d.left, d.top, d.right, d.bottom});
    patchHeader(emf, offsetof(U_EMRHEADER, rclFrame), {kFarFrame[0], kFarFrame[1], kFarFrame[2], kFarFrame[3]});
    patchHeader(emf, offsetof(U_EMRHEADER, szlDevice), {1366, 768});
    patchHeader(emf, offsetof(U_EMRHEADER, szlMillimeters), {482, 271});
    // The two sizes place the frame's left edge, 4233.20 mm, differently: 4233.20 * 1366 / 482 is
    // 11997, while dividing by 481.894 gives 11999.6, or 12000 when rounded.
    patchHeader(emf, offsetof(U_EMRHEADER, szlMicrometers),
                {GetParam().micrometres.cx, GetParam().micrometres.cy});
    // The frame is about 84 x 101 device pixels; drawn at that size the
    // picture reaches every edge, and a frame placed with the other size
    // leaves two pixels blank along two of them.
    const int w = d.right - d.left + 1, h = d.bottom - d.top + 1;
    const Picture p = render(emf, w, h);
    expectSamples(p, {{1, 1, kRed}, {w - 1, h - 1, kRed}, {w - 1, 1, kRed}, {1, h - 1, kRed}}, GetParam().name);
}

// The two cases differ in the bounds alone, so the player has to work out from the bounds which of
// the two device sizes to use.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EmfHeaderScale,
    ::testing::Values(
        // The bounds were recorded at 482 mm: the micrometres are a
        // conversion that does not match them.
        HeaderScaleCase{"MillimetresMatchTheBounds", {481894, 270933}, rect(11997, 11678, 12080, 11778)},
        // The bounds were recorded at the micrometre size.
        HeaderScaleCase{"MicrometresMatchTheBounds", {481894, 270933}, rect(12000, 11681, 12083, 11781)}),
    [](const ::testing::TestParamInfo<HeaderScaleCase>& instance) { return instance.param.name; });

// ----------------------------------------------------------------- EMF+

std::vector<std::uint8_t> fillRectsGreen()
{
    // The payload of an EMF+ rectangle fill: a colour, the number of rectangles, then four floats
    // for each. The result is a bare record, which has to follow an EMF+ header inside a comment.
    std::vector<std::uint8_t> data;
    // Writes the lowest byte first, the byte order of EMF+ data, whatever the host's order is.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto putFloat = [&](float f) {
        std::uint32_t v;
        // Copies the float's bits; a cast would convert its value to an integer instead.
        std::memcpy(&v, &f, 4);
        put32(v);
    };
    put32(0xFF00FF00);  // ARGB, inline
    put32(1);
    // Left, top, width and height, so the green square covers 10..40, not 10..30.
    for (float f : {10.0f, 10.0f, 30.0f, 30.0f})
        putFloat(f);
    // The flag 0x8000 says that the first word of the payload is a colour and not the number of a
    // brush object.
    return emfPlusRecord(0x400A, 0x8000, data);
}

std::vector<std::uint8_t> plusFile(bool dual, bool withFill)
{
    // Puts an EMF+ stream and a GDI rectangle in one file, in different places and colours, so the
    // samples show which was played: green at (25, 25) for EMF+ and red at (75, 75) for GDI.
    EmfBuilder b(100, 100);
    std::vector<std::uint8_t> records = emfPlusHeader(dual);
    if (withFill) {
        const std::vector<std::uint8_t> fill = fillRectsGreen();
        records.insert(records.end(), fill.begin(), fill.end());
    } else {
        // A record that draws nothing, so the EMF+ stream is present and well formed but has no
        // picture to show.
        const std::vector<std::uint8_t> hint = emfPlusRecord(0x401E, 0x0001, {});
        records.insert(records.end(), hint.begin(), hint.end());
    }
    // Header and record travel in one comment, placed before the GDI rectangle. No GetDC record
    // hands over to GDI, so the rectangle does not belong to the EMF+ drawing.
    b.add(emfPlusComment(records));
    b.fillRect(60, 60, 90, 90, kRedRef);
    return b.finish();
}

TEST(EmfPlus, PlusOnlyFilePlaysItsPlusRecords)
{
    const Picture p = render(plusFile(false, true), 100, 100);
    // The clear sample matters as much as the green one: the GDI rectangle must be left out when
    // the EMF+ stream is played.
    expectSamples(p, {{25, 25, kGreen}, {75, 75, kClear}}, "EMF+ only");
}

// A dual file plays its EMF+ records; its GDI copy of the drawing is for
// readers without EMF+.
TEST(EmfPlus, DualFilePlaysItsPlusRecords)
{
    const Picture p = render(plusFile(true, true), 100, 100);
    expectSamples(p, {{25, 25, kGreen}, {75, 75, kClear}}, "dual");
}

// A dual file whose EMF+ drawing could not be shown at all falls back to
// its GDI records.
TEST(EmfPlus, DualFileWithoutDrawablePlusRecordsFallsBackToEmf)
{
    const Picture p = render(plusFile(true, false), 100, 100);
    expectSamples(p, {{25, 25, kClear}, {75, 75, kRed}}, "dual fallback");
}

// A dual file whose EMF+ fill has no GDI copy: the EMF+ stream plays, and
// the GDI rectangle after its GetDC record is drawn too.
TEST(EmfPlus, DualFileWhoseGdiRecordsLackAPlusDrawingPlaysThePlusStream)
{
    EmfBuilder b(100, 100);
    std::vector<std::uint8_t> records = emfPlusHeader(true);
    const std::vector<std::uint8_t> fill = fillRectsGreen();
    records.insert(records.end(), fill.begin(), fill.end());
    b.add(emfPlusComment(records));
    constexpr std::uint16_t kGetDc = 0x4004;
    // Placed between the fill and the GDI rectangle, it makes the rectangle part of the EMF+
    // drawing. In plusFile the same rectangle has no such record before it and is not drawn.
    b.add(emfPlusComment(emfPlusRecord(kGetDc, 0, {})));
    b.fillRect(60, 60, 90, 90, kRedRef);
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{25, 25, kGreen}, {75, 75, kRed}}, "EMF+ drawing without a GDI copy");
}

// EMF+ only, but its header comes after GDI records of the EMF's own: the
// EMF+ stream still carries the drawing.
TEST(EmfPlus, PlusHeaderAfterOtherRecordsStillPlaysThePlusStream)
{
    EmfBuilder b(100, 100);
    // Two GDI records that paint nothing, there only so that the EMF+ header is not the first
    // thing after the EMF header.
    b.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    b.add(U_EMRSAVEDC_set());
    std::vector<std::uint8_t> records = emfPlusHeader(false);
    const std::vector<std::uint8_t> fill = fillRectsGreen();
    records.insert(records.end(), fill.begin(), fill.end());
    b.add(emfPlusComment(records));
    // No GetDC record comes before this rectangle, so it must stay undrawn even though other GDI
    // records precede the EMF+ header.
    b.fillRect(60, 60, 90, 90, kRedRef);
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{25, 25, kGreen}, {75, 75, kClear}}, "EMF+ header after GDI records");
}

TEST(EmfPlus, PlusOnlyFileWithoutDrawableRecordsFallsBackToEmf)
{
    // The header does not claim to be dual here, yet the GDI rectangle must still appear when the
    // EMF+ stream has nothing to draw.
    const Picture p = render(plusFile(false, false), 100, 100);
    expectSamples(p, {{25, 25, kClear}, {75, 75, kRed}}, "fallback");
}

}  // namespace
