// The WMF player: files written with libuemf's WMF writers, placeable with
// a 100 x 100 bounding box unless a test needs otherwise, decoded at 100 x
// 100 so one logical unit is one pixel.

#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/support/MetafilePixels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using imaging::Picture;

constexpr std::uint16_t kMfComment = 0x000F;  // META_ESCAPE function MFCOMMENT
constexpr std::uint16_t kCreateRegion = 0x06FF;
constexpr std::uint16_t kCreatePenIndirect = 0x02FA;
constexpr std::uint16_t kCreateFontIndirect = 0x02FB;
// Bodies too short for their objects: a region's 14 bytes (of at least
// 22), a pen's 4 (of 10), a font's 8 (of 18 before the name).
constexpr std::size_t kShortRegionWords = 7;
constexpr std::size_t kShortPenWords = 2;
constexpr std::size_t kShortFontWords = 4;
// Pixels a solid symbol of an 80-pixel em covers at the least; the
// letters on the same codes cover well under it.
constexpr int kSolidSymbolInk = 1200;
// Colours as the records store them; the rendered pixels are checked against kRed, kGreen and
// kBlue.
const U_COLORREF kRedRef = colorref3_set(255, 0, 0);
const U_COLORREF kGreenRef = colorref3_set(0, 255, 0);
const U_COLORREF kBlueRef = colorref3_set(0, 0, 255);

U_RECT16 rect16(int l, int t, int r, int b)
{
    return U_RECT16{std::int16_t(l), std::int16_t(t), std::int16_t(r), std::int16_t(b)};
}

// Maps the logical rectangle at (x, y), w by h, onto the whole picture. The map mode is needed
// because extents count only in a scaling mode. With (0, 0, 100, 100) one unit is one pixel; a
// negative h makes y run upwards. A later call replaces an earlier one, which some cases rely on.
void window(WmfBuilder& b, int x, int y, int w, int h)
{
    b.add(U_WMRSETMAPMODE_set(U_MM_ANISOTROPIC));
    b.add(U_WMRSETWINDOWORG_set(point16_set(std::int16_t(x), std::int16_t(y))));
    b.add(U_WMRSETWINDOWEXT_set(point16_set(std::int16_t(w), std::int16_t(h))));
}

// The null pen keeps outlines out of the samples, so its colour does not matter. Each call creates
// two objects and so takes two slots in the object table, which counts when a case depends on slot
// numbers.
void nullPenBrush(WmfBuilder& b, U_COLORREF colour)
{
    b.select(b.pen(U_PS_NULL, 0, colour));
    b.select(b.solidBrush(colour));
}

// Returns the font's slot without selecting it; that is up to the caller. A negative height asks
// for that em height, a positive one for the height of the whole cell.
std::uint32_t timesFont(WmfBuilder& b, int height)
{
    char face[] = "Times New Roman";
    U_FONT* font = U_FONT_set(std::int16_t(height), 0, 0, 0, U_FW_NORMAL, 0, 0, 0, U_ANSI_CHARSET,
                              U_OUT_DEFAULT_PRECIS, U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, face);
    std::uint32_t index = 0;
    b.add(wcreatefontindirect_set(&index, b.handles(), font));
    // The record has been built by now, and the font structure is the caller's to free.
    std::free(font);
    return index;
}


// META_CREATEREGION as Windows writes it (libuemf's region structure is
// two bytes shorter than the one in the file format).
char* createRegionRecord(const std::vector<std::uint16_t>& scans, U_RECT16 bounds)
{
    // nextInChain, ObjectType 6, ObjectCount (two words), RegionSize,
    // ScanCount, MaxScan, BoundingRectangle: a single scan here.
    const std::uint16_t regionBytes = std::uint16_t(22 + 2 * scans.size());
    // These eleven words are the 22 fixed bytes counted in regionBytes; with eight words of scan
    // data the region size is 38.
    std::vector<std::uint16_t> words = {0, 6, 0, 0, regionBytes, 1, 1,
                                        std::uint16_t(bounds.left), std::uint16_t(bounds.top),
                                        std::uint16_t(bounds.right), std::uint16_t(bounds.bottom)};
    // The scan count above is fixed at one, so scans must hold exactly one: the number of x
    // values, top, bottom, the x values in pairs, and the number again, as in {4, 0, 40, 0, 30,
    // 60, 90, 4}.
    words.insert(words.end(), scans.begin(), scans.end());
    return wmfRecord(kCreateRegion, words);
}

// Appends the region and claims its slot in libuemf's object table, so
// later objects are numbered as the player numbers them.
std::uint32_t addRegion(WmfBuilder& b, const std::vector<std::uint16_t>& scans, U_RECT16 bounds)
{
    // wmf_htable_insert counts from one while records name objects from zero, hence the
    // subtraction on return. The slot must be claimed in the same order as the record is added, or
    // all later numbers drift.
    std::uint32_t index = 0;
    wmf_htable_insert(&index, b.handles());
    b.add(createRegionRecord(scans, bounds));
    return index - 1;
}

// libuemf writes SetViewportExt with the function number of SetWindowExt.
char* setViewportExt(std::int16_t x, std::int16_t y)
{
    constexpr std::uint16_t kSetViewportExt = 0x020E;
    // WMF stores parameters in reverse, so y comes before x.
    return wmfRecord(kSetViewportExt, {std::uint16_t(y), std::uint16_t(x)});
}

// A creation record cut short: GDI still gives it the next slot.
void addShortObject(WmfBuilder& b, std::uint16_t function, std::size_t words)
{
    // The slot is claimed in libuemf's table as well, so the builder numbers later objects past
    // it. Nothing refers to the short object, so its index is dropped.
    std::uint32_t index = 0;
    wmf_htable_insert(&index, b.handles());
    b.add(wmfRecord(function, std::vector<std::uint16_t>(words, 0)));
}

// The objects after it keep their numbers: selecting the blue brush by
// its slot gets the blue brush.
void blueAfterShortObject(WmfBuilder& b, std::uint16_t function, std::size_t words)
{
    // The pen takes slot 0, the short object 1, the red brush 2 and the blue brush 3, and the last
    // select names 3. If the player gave the short object no slot, blue would sit in 2 and slot 3
    // would be empty, so the rectangle would not come out blue.
    b.select(b.pen(U_PS_NULL, 0, kBlueRef));
    addShortObject(b, function, words);
    b.solidBrush(kRedRef);  // where the blue brush lands if the short object took no slot
    b.select(b.solidBrush(kBlueRef));
    b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
}

// A COLORREF's flags byte: PALETTEINDEX (the low word indexes the selected
// palette) and PALETTERGB (an RGB value matched to it).
constexpr std::uint8_t kPaletteIndex = 0x01;
constexpr std::uint8_t kPaletteRgb = 0x02;

U_COLORREF paletteIndex(std::uint16_t index)
{
    // The index fills the low word of the COLORREF: low byte in Red, high byte in Green. Index 13
    // gives Red 13 and Green 0; Blue stays zero.
    U_COLORREF c{};
    c.Red = std::uint8_t(index);
    c.Green = std::uint8_t(index >> 8);
    c.Reserved = kPaletteIndex;
    return c;
}

// CREATEPALETTE of red, green and blue, and the palette's slot.
std::uint32_t rgbPalette(WmfBuilder& b)
{
    constexpr std::uint16_t kPaletteVersion = 0x0300;
    const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    // U_PALETTE already contains one entry, so three entries need room for two more.
    std::vector<std::uint8_t> bytes(sizeof(U_PALETTE) + sizeof(U_PLTNTRY) * 2);
    auto* palette = reinterpret_cast<U_PALETTE*>(bytes.data());
    palette->Start = kPaletteVersion;
    palette->NumEntries = 3;
    // The colours are 0xRRGGBB and each entry is filled from the low byte up, behind a zero flag
    // byte: 0xFF0000 becomes {0, 0, 0, 0xFF}. Index 0 is then red, 1 green and 2 blue, which the
    // palette cases count on.
    for (int i = 0; i < 3; ++i)
        palette->PalEntries[i] = U_PLTNTRY{0, std::uint8_t(colours[i]), std::uint8_t(colours[i] >> 8),
                                           std::uint8_t(colours[i] >> 16)};
    std::uint32_t index = 0;
    b.add(wcreatepalette_set(&index, b.handles(), palette));
    return index;
}

void selectRgbPalette(WmfBuilder& b)
{
    // Palettes have a select record of their own, apart from the one used for pens, brushes and
    // fonts.
    b.add(U_WMRSELECTPALETTE_set(std::uint16_t(rgbPalette(b))));
    b.add(U_WMRREALIZEPALETTE_set());
}

struct Case {
    std::string name;
    // Appends the case's records after the default window has been set; a case may set another.
    std::function<void(WmfBuilder&)> build;
    // Points in picture pixels and the colour expected at each; kClear means nothing was drawn
    // there.
    std::vector<Sample> samples;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WmfRecords : public ::testing::TestWithParam<Case> {};

TEST_P(WmfRecords, RenderAsGdiDraws)
{
    WmfBuilder b(0, 0, 100, 100, 96);
    // One logical unit per pixel, so the coordinates in a case's records and in its samples can be
    // compared directly.
    window(b, 0, 0, 100, 100);
    GetParam().build(b);
    const Picture p = render(b.finish(), 100, 100);
    // The samples are positions in a 100-pixel picture and mean nothing at another size.
    ASSERT_EQ(p.width(), 100);
    expectSamples(p, GetParam().samples, GetParam().name);
}

const std::vector<Case> kCases = {
    // The transparent-pattern idiom over an untouched area: XOR the pattern
    // in, black out the shape, XOR the pattern again.
    {"PatInvertMaskPatInvertLeavesTheUntouchedAreaWhite",
     [](WmfBuilder& b) {
         // Traced for the red channel, 128: untouched paper counts as white, so 255 XOR 128 is
         // 127, and the second XOR gives 255 again. Inside the blackened square 0 XOR 128 leaves
         // 128, the pattern. Without the white paper the surroundings would not come back white;
         // (5, 5), which no record touches, stays clear.
         const std::uint32_t pattern = b.solidBrush(colorref3_set(128, 64, 200));
         b.select(pattern);
         b.add(U_WMRPATBLT_set(point16_set(10, 10), point16_set(80, 80), U_PATINVERT));
         b.select(b.solidBrush(colorref3_set(0, 0, 0)));
         b.add(U_WMRPATBLT_set(point16_set(30, 30), point16_set(40, 40), U_PATCOPY));
         b.select(pattern);
         b.add(U_WMRPATBLT_set(point16_set(10, 10), point16_set(80, 80), U_PATINVERT));
     },
     {{50, 50, {128, 64, 200, 255}}, {20, 20, kWhite}, {85, 85, kWhite}, {5, 5, kClear}}},
    // Colours given as palette indexes, whichever was selected first.
    {"PaletteIndexBrushTakesTheSelectedPaletteColour",
     [](WmfBuilder& b) {
         // The palette is in place before the brush is made, the simple order; the next case turns
         // it round.
         selectRgbPalette(b);
         b.select(b.pen(U_PS_NULL, 0, kRedRef));
         b.select(b.solidBrush(paletteIndex(1)));
         b.add(U_WMRRECTANGLE_set(rect16(20, 20, 60, 60)));
     },
     {{40, 40, kGreen}, {70, 70, kClear}}},
    {"PaletteIndexBrushSelectedBeforeItsPalette",
     [](WmfBuilder& b) {
         b.select(b.pen(U_PS_NULL, 0, kRedRef));
         // No palette is selected yet, so index 2 cannot be settled for good here. It has to be
         // looked up again once the palette arrives, or the rectangle would not be blue.
         b.select(b.solidBrush(paletteIndex(2)));
         selectRgbPalette(b);
         b.add(U_WMRRECTANGLE_set(rect16(20, 20, 60, 60)));
     },
     {{40, 40, kBlue}}},
    {"PaletteIndexPenTakesTheSelectedPaletteColour",
     [](WmfBuilder& b) {
         selectRgbPalette(b);
         // Pens carry palette indexes as brushes do. Ten units wide, the line covers y 45..55 and
         // leaves (50, 30) clear.
         b.select(b.pen(U_PS_SOLID, 10, paletteIndex(2)));
         b.add(U_WMRMOVETO_set(point16_set(10, 50)));
         b.add(U_WMRLINETO_set(point16_set(90, 50)));
     },
     {{50, 50, kBlue}, {50, 30, kClear}}},
    {"PaletteIndexWithoutAPaletteTakesTheDefaultPalette",
     [](WmfBuilder& b) {
         b.select(b.pen(U_PS_NULL, 0, kRedRef));
         b.select(b.solidBrush(paletteIndex(13)));  // the default palette's bright red
         b.add(U_WMRRECTANGLE_set(rect16(20, 20, 60, 60)));
     },
     {{40, 40, kRed}}},
    {"PaletteRgbIsTheRgbValue",
     [](WmfBuilder& b) {
         selectRgbPalette(b);
         // Pure green is itself in the palette, so matching against the palette and taking the RGB
         // value agree.
         U_COLORREF c = colorref3_set(0, 255, 0);
         c.Reserved = kPaletteRgb;
         b.select(b.pen(U_PS_NULL, 0, kRedRef));
         b.select(b.solidBrush(c));
         b.add(U_WMRRECTANGLE_set(rect16(20, 20, 60, 60)));
     },
     {{40, 40, kGreen}}},
    {"RectangleFillsItsBox",
     [](WmfBuilder& b) {
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(20, 20, 60, 60)));
     },
     {{40, 40, kRed}, {70, 70, kClear}}},
    {"PolygonFillsItsInside",
     [](WmfBuilder& b) {
         nullPenBrush(b, kGreenRef);
         // The long side runs along x + y = 100: (20, 20) is inside it and (80, 80) beyond.
         const U_POINT16 pts[] = {{10, 10}, {90, 10}, {10, 90}};
         b.add(U_WMRPOLYGON_set(3, pts));
     },
     {{20, 20, kGreen}, {80, 80, kClear}}},
    {"PolyPolygonAlternateLeavesHole",
     [](WmfBuilder& b) {
         nullPenBrush(b, kGreenRef);
         // Both squares run the same way round, so a winding fill would cover the inner one. The
         // hole at (40, 40) therefore shows that alternate filling applies when no record sets a
         // fill mode.
         const U_POINT16 pts[] = {{0, 0}, {80, 0}, {80, 80}, {0, 80}, {20, 20}, {60, 20}, {60, 60}, {20, 60}};
         const uint16_t counts[] = {4, 4};
         b.add(U_WMRPOLYPOLYGON_set(2, counts, pts));
     },
     {{10, 10, kGreen}, {40, 40, kClear}}},
    {"WidePenLine",
     [](WmfBuilder& b) {
         // Centred on y 50, the line reaches from 45 to 55, so (50, 60) is just outside.
         b.select(b.pen(U_PS_SOLID, 10, kBlueRef));
         b.add(U_WMRMOVETO_set(point16_set(10, 50)));
         b.add(U_WMRLINETO_set(point16_set(90, 50)));
     },
     {{50, 50, kBlue}, {50, 60, kClear}}},
    {"WindowExtentScalesOntoTheBoundingBox",
     [](WmfBuilder& b) {
         // Replaces the 100-unit window, so one unit is now ten pixels and the 5-unit square
         // covers 0..50.
         window(b, 0, 0, 10, 10);
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 5, 5)));
     },
     {{25, 25, kRed}, {75, 75, kClear}}},
    {"NegativeWindowExtentFlipsUpright",
     [](WmfBuilder& b) {
         window(b, 0, 100, 100, -100);  // y counts upwards from the bottom
         nullPenBrush(b, kRedRef);
         // With 100 at the top and y growing upwards, logical y 0..30 lands on pixel rows 70..100.
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 30)));
     },
     {{50, 85, kRed}, {50, 15, kClear}}},
    // Viewport records mid-picture move what is drawn after them; the
    // viewport set up before drawing is where the picture is.
    {"OffsetViewportOrgMovesLaterShapes",
     [](WmfBuilder& b) {
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
         // The same logical rectangle is drawn twice; the offset puts the second at 50..70 and
         // must leave the first where it was.
         b.add(U_WMROFFSETVIEWPORTORG_set(point16_set(50, 50)));
         nullPenBrush(b, kBlueRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
     },
     {{10, 10, kRed}, {60, 60, kBlue}, {35, 35, kClear}}},
    {"SetViewportOrgMidPictureMovesLaterShapes",
     [](WmfBuilder& b) {
         // Given before anything is drawn, this only sets where the picture starts. The second
         // one, after a shape, is a move of 50 pixels to the right.
         b.add(U_WMRSETVIEWPORTORG_set(point16_set(0, 0)));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
         b.add(U_WMRSETVIEWPORTORG_set(point16_set(50, 0)));
         nullPenBrush(b, kBlueRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
     },
     {{10, 10, kRed}, {60, 10, kBlue}, {35, 10, kClear}}},
    {"ScaleViewportExtMidPictureShrinksLaterShapes",
     [](WmfBuilder& b) {
         b.add(setViewportExt(100, 100));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(60, 60, 100, 100)));
         // The first pair divides and the second multiplies: the extent goes from 100 to 50. The
         // blue rectangle, 0..100 in logical units, then covers only 0..50, so (55, 25) stays
         // clear.
         b.add(U_WMRSCALEVIEWPORTEXT_set(point16_set(2, 2), point16_set(1, 1)));
         nullPenBrush(b, kBlueRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
     },
     {{25, 25, kBlue}, {80, 80, kRed}, {55, 25, kClear}}},
    {"ViewportBeforeDrawingIsTheFrameAndSetsItsUnits",
     [](WmfBuilder& b) {
         // A device ten times coarser than the frame, far from the origin.
         b.add(U_WMRSETVIEWPORTORG_set(point16_set(300, 300)));
         // A 10-unit viewport under a 100-pixel picture makes one device unit ten pixels, and the
         // origin at 300 counts as the picture's corner.
         b.add(setViewportExt(10, 10));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
         // Five device units, so 50 pixels: the blue square starts at x 50. Taken as pixels, the
         // offset would leave it at x 5.
         b.add(U_WMROFFSETVIEWPORTORG_set(point16_set(5, 0)));
         nullPenBrush(b, kBlueRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 20, 20)));
     },
     {{10, 10, kRed}, {60, 10, kBlue}, {35, 10, kClear}}},
    {"IntersectClipRect",
     [](WmfBuilder& b) {
         // The clip limits what is drawn after it: the rectangle fills the picture but shows only
         // at 20..60.
         b.add(U_WMRINTERSECTCLIPRECT_set(rect16(20, 20, 60, 60)));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
     },
     {{40, 40, kRed}, {70, 70, kClear}}},
    {"SaveAndRestoreDc",
     [](WmfBuilder& b) {
         b.add(U_WMRSAVEDC_set());
         b.add(U_WMRINTERSECTCLIPRECT_set(rect16(0, 0, 10, 10)));
         // -1 goes back to the latest save, which was made before the clip. The sample at (50, 50)
         // lies outside the 10 x 10 clip and is red only if the clip is gone.
         b.add(U_WMRRESTOREDC_set(-1));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
     },
     {{50, 50, kRed}}},
    {"DeletedSlotIsReusedByTheNextObject",
     [](WmfBuilder& b) {
         std::uint32_t red = b.solidBrush(kRedRef);  // slot 0
         // The deletion also frees the slot in libuemf's table, so the builder numbers the green
         // brush 0. A player that only ever appended would put green in slot 1 and find nothing in
         // slot 0.
         b.add(wdeleteobject_set(&red, b.handles()));
         b.select(b.solidBrush(kGreenRef));  // slot 0 again
         b.select(b.pen(U_PS_NULL, 0, kGreenRef));
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
     },
     {{50, 50, kGreen}}},
    {"RegionClipsLaterDrawing",
     [](WmfBuilder& b) {
         // One scan from y 0 to 40 covering x 0..30 and 60..90.
         const std::uint32_t region = addRegion(b, {4, 0, 40, 0, 30, 60, 90, 4}, rect16(0, 0, 90, 40));
         // From here on the region is the clip: the gap between its two spans, x 30..60, stays
         // clear, and so does everything below y 40.
         b.add(U_WMRSELECTCLIPREGION_set(std::uint16_t(region)));
         nullPenBrush(b, kRedRef);
         b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));
     },
     {{15, 20, kRed}, {45, 20, kClear}, {75, 20, kRed}, {15, 70, kClear}}},
    {"ShortRegionBodyStillTakesItsSlot",
     [](WmfBuilder& b) { blueAfterShortObject(b, kCreateRegion, kShortRegionWords); },
     {{50, 50, kBlue}}},
    {"ShortPenBodyStillTakesItsSlot",
     [](WmfBuilder& b) { blueAfterShortObject(b, kCreatePenIndirect, kShortPenWords); },
     {{50, 50, kBlue}}},
    {"ShortFontBodyStillTakesItsSlot",
     [](WmfBuilder& b) { blueAfterShortObject(b, kCreateFontIndirect, kShortFontWords); },
     {{50, 50, kBlue}}},
    {"FillRegionPaintsTheRegion",
     [](WmfBuilder& b) {
         const std::uint32_t region = addRegion(b, {2, 10, 30, 10, 50, 2}, rect16(10, 10, 50, 30));
         const std::uint32_t brush = b.solidBrush(kBlueRef);
         // Names both region and brush by slot, so neither has to be selected. The region is y
         // 10..30, x 10..50, and the clear samples lie just below it and to its right.
         b.add(U_WMRFILLREGION_set(std::uint16_t(region), std::uint16_t(brush)));
     },
     {{30, 20, kBlue}, {30, 40, kClear}, {60, 20, kClear}}},
};

INSTANTIATE_TEST_SUITE_P(Families, WmfRecords, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& instance) { return instance.param.name; });

// A WMF with neither a placeable header nor a window extent takes its
// extent from what its records draw: each case draws one green figure over
// logical (100, 100)-(300, 300), which then fills the whole picture.
struct ExtentCase {
    std::string name;
    std::function<void(WmfBuilder&)> draw;
};
void PrintTo(const ExtentCase& c, std::ostream* os) { *os << c.name; }

class WmfExtentFromDrawing : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(WmfExtentFromDrawing, FillsThePicture)
{
    // No arguments means no placeable header, and no window record follows, so only the drawing
    // can give the size.
    WmfBuilder b;
    nullPenBrush(b, kGreenRef);
    GetParam().draw(b);
    const Picture p = render(b.finish(), 100, 100);
    ASSERT_EQ(p.width(), 100);
    // At half a pixel per unit, (2, 50) is logical (104, 200) and (50, 97) is (200, 294), both
    // just inside the figure's edge. An extent starting at the origin would leave the first clear.
    // The samples avoid the corners, which an ellipse does not reach, and the right side, where
    // the pie and chord are open.
    expectSamples(p, {{50, 25, kGreen}, {25, 50, kGreen}, {2, 50, kGreen}, {50, 97, kGreen}}, GetParam().name);
}

const U_RECT16 kExtentBox = {100, 100, 300, 300};

const std::vector<ExtentCase> kExtentCases = {
    {"Rectangle", [](WmfBuilder& b) { b.add(U_WMRRECTANGLE_set(kExtentBox)); }},
    {"Ellipse", [](WmfBuilder& b) { b.add(U_WMRELLIPSE_set(kExtentBox)); }},
    {"RoundRect", [](WmfBuilder& b) { b.add(U_WMRROUNDRECT_set(20, 20, kExtentBox)); }},
    // Three quarters, open to the right.
    {"Pie", [](WmfBuilder& b) { b.add(U_WMRPIE_set(point16_set(300, 100), point16_set(300, 300), kExtentBox)); }},
    {"Chord", [](WmfBuilder& b) { b.add(U_WMRCHORD_set(point16_set(300, 100), point16_set(300, 300), kExtentBox)); }},
    {"Polygon",
     [](WmfBuilder& b) {
         const U_POINT16 pts[] = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
         b.add(U_WMRPOLYGON_set(4, pts));
     }},
    {"PolyPolygon",
     [](WmfBuilder& b) {
         // Two halves that meet at y 200. Only together do they span the box, so each polygon has
         // to count towards the extent.
         const U_POINT16 pts[] = {{100, 100}, {300, 100}, {300, 200}, {100, 200},
                                  {100, 200}, {300, 200}, {300, 300}, {100, 300}};
         const uint16_t counts[] = {4, 4};
         b.add(U_WMRPOLYPOLYGON_set(2, counts, pts));
     }},
    {"PatBlt",
     [](WmfBuilder& b) { b.add(U_WMRPATBLT_set(point16_set(100, 100), point16_set(200, 200), U_PATCOPY)); }},
    {"StretchDib",
     [](WmfBuilder& b) {
         // A single pixel stretched over 200 x 200 units: the destination rectangle must give the
         // extent, not the bitmap's size.
         Dib dib = dib24(1, 1, {0x00FF00});
         b.add(U_WMRSTRETCHDIB_set(point16_set(100, 100), point16_set(200, 200), point16_set(0, 0),
                                   point16_set(1, 1), U_DIB_RGB_COLORS, U_SRCCOPY, dib.bitmapInfo(),
                                   std::uint32_t(dib.pixels.size()), dib.bits()));
     }},
    {"DibStretchBlt",
     [](WmfBuilder& b) {
         Dib dib = dib24(1, 1, {0x00FF00});
         b.add(U_WMRDIBSTRETCHBLT_set(point16_set(100, 100), point16_set(200, 200), point16_set(0, 0),
                                      point16_set(1, 1), U_SRCCOPY, dib.bitmapInfo(),
                                      std::uint32_t(dib.pixels.size()), dib.bits()));
     }},
};

INSTANTIATE_TEST_SUITE_P(Records, WmfExtentFromDrawing, ::testing::ValuesIn(kExtentCases),
                         [](const ::testing::TestParamInfo<ExtentCase>& instance) { return instance.param.name; });

TEST(WmfText, TextOutPutsTheStringAtItsPosition)
{
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    b.select(timesFont(b, -40));
    // With an opaque background a box would be filled behind the letter; transparent leaves only
    // the glyph to count.
    b.add(U_WMRSETBKMODE_set(U_TRANSPARENT));
    b.add(U_WMRTEXTOUT_set(point16_set(60, 10), const_cast<char*>("I")));
    const Picture p = render(b.finish(), 100, 100);
    // Counts rather than exact pixels, since the glyph's shape depends on the font found. By
    // default the given point is the text's top left corner, so the ink lies right of x 58 and
    // between y 10 and 50.
    EXPECT_GT(inkCount(p, 58, 10, 80, 50), 20);
    EXPECT_EQ(inkCount(p, 0, 0, 55, 100), 0);
    EXPECT_EQ(inkCount(p, 0, 55, 100, 100), 0);
}

TEST(WmfText, ExtTextOutHonoursTheAdvances)
{
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    b.select(timesFont(b, -30));
    b.add(U_WMRSETBKMODE_set(U_TRANSPARENT));
    // The first advance puts the second letter at 5 + 75 = 80. With the font's own advance it
    // would stand close to the first and leave the right edge empty. The last advance has no
    // letter after it.
    std::int16_t dx[2] = {75, 10};
    // The options are 0, so the empty rectangle neither clips nor fills.
    b.add(U_WMREXTTEXTOUT_set(point16_set(5, 20), 2, 0, "II", dx, rect16(0, 0, 0, 0)));
    const Picture p = render(b.finish(), 100, 100);
    EXPECT_GT(inkCount(p, 0, 20, 20, 60), 15);
    EXPECT_EQ(inkCount(p, 25, 0, 75, 100), 0);
    EXPECT_GT(inkCount(p, 78, 20, 100, 60), 15);
}

// Symbol fonts: each code stands for a solid shape, which covers far more
// of its cell than the Latin letter on the same code would.
struct SymbolCase {
    std::string face;
    // The byte as the file stores it; which symbol it stands for depends on the face.
    char code;
};

void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.face << " " << c.code; }

class WmfSymbolFonts : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(WmfSymbolFonts, CodesDrawTheSymbolsTheyStandFor)
{
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    // The symbol character set marks the text's bytes as the font's own codes, not as letters.
    U_FONT* font = U_FONT_set(-80, 0, 0, 0, U_FW_NORMAL, 0, 0, 0, U_SYMBOL_CHARSET, U_OUT_DEFAULT_PRECIS,
                              U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH,
                              const_cast<char*>(GetParam().face.c_str()));
    std::uint32_t index = 0;
    b.add(wcreatefontindirect_set(&index, b.handles(), font));
    std::free(font);
    b.select(index);
    b.add(U_WMRSETBKMODE_set(U_TRANSPARENT));
    const char text[2] = {GetParam().code, 0};
    b.add(U_WMRTEXTOUT_set(point16_set(10, 5), const_cast<char*>(text)));
    const Picture p = render(b.finish(), 100, 100);
    // Counted over the whole picture: the case is about which shape is drawn, not about its exact
    // place.
    EXPECT_GT(inkCount(p, 0, 0, 100, 100), kSolidSymbolInk) << GetParam().face;
}

INSTANTIATE_TEST_SUITE_P(Faces, WmfSymbolFonts,
                         ::testing::Values(SymbolCase{"Wingdings", 'n'},      // black medium square
                                           SymbolCase{"Wingdings 2", '\xA2'},  // black square
                                           SymbolCase{"Wingdings 3", 'q'},    // black down triangle
                                           SymbolCase{"Webdings", 'n'}),      // black large circle
                         [](const ::testing::TestParamInfo<SymbolCase>& instance) {
                             // Test names cannot contain spaces, so "Wingdings 2" becomes
                             // "Wingdings2". The code is not part of the name, so a second case
                             // for the same face would clash.
                             std::string name = instance.param.face;
                             std::erase(name, ' ');
                             return name;
                         });

TEST(WmfBitmaps, StretchDibDrawsTheBitmap)
{
    // The colours are given row by row from the top: red and green, then blue and white.
    Dib dib = dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    b.add(U_WMRSTRETCHDIB_set(point16_set(0, 0), point16_set(100, 100), point16_set(0, 0), point16_set(2, 2),
                              U_DIB_RGB_COLORS, U_SRCCOPY, dib.bitmapInfo(), std::uint32_t(dib.pixels.size()),
                              dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    // Each bitmap pixel becomes a 50 x 50 block. The samples keep well away from the seams at 50,
    // where scaling might blend the colours.
    expectSamples(p, {{20, 20, kRed}, {80, 20, kGreen}, {20, 80, kBlue}, {80, 80, kWhite}}, "StretchDIB");
}

TEST(WmfBitmaps, DibStretchBltDrawsTheBitmap)
{
    Dib dib = dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    // The same bitmap through the other record, which has no colour-usage argument. Opposite
    // corners are enough to show that it is stretched and the right way up.
    b.add(U_WMRDIBSTRETCHBLT_set(point16_set(0, 0), point16_set(100, 100), point16_set(0, 0), point16_set(2, 2),
                                 U_SRCCOPY, dib.bitmapInfo(), std::uint32_t(dib.pixels.size()), dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{20, 20, kRed}, {80, 80, kWhite}}, "DIBStretchBlt");
}

// BitBlt copies pixel for pixel: a destination larger than the bitmap is
// not stretched, and where the source runs past the bitmap nothing is
// copied.
TEST(WmfBitmaps, DibBitBltLargerThanItsBitmapCopiesOnlyTheBitmap)
{
    Dib dib = dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    // The destination is 80 x 80 but the bitmap gives only four pixels, at (10, 10) to (11, 11).
    // Stretched, each would be a 40 x 40 block and both (50, 50) and (85, 85) would be coloured.
    b.add(U_WMRDIBBITBLT_set(point16_set(10, 10), point16_set(80, 80), point16_set(0, 0), U_SRCCOPY,
                             dib.bitmapInfo(), std::uint32_t(dib.pixels.size()), dib.bits()));
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}, {11, 11, kWhite}, {50, 50, kClear},
                      {85, 85, kClear}},
                  "DIBBitBlt past its bitmap");
}

// An EMF carried in MFCOMMENT escapes, split into chunks the way Windows
// writes it; the player shows the EMF and not the WMF records.
std::vector<std::uint8_t> escapeChunk(const std::vector<std::uint8_t>& emf, std::size_t at, std::size_t size,
                                      std::uint32_t chunks)
{
    std::vector<std::uint8_t> d;
    // Both helpers write the low byte first, as the file format does, whatever the machine's own
    // byte order.
    auto put16 = [&](std::uint16_t v) {
        d.push_back(std::uint8_t(v));
        d.push_back(std::uint8_t(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            d.push_back(std::uint8_t(v >> (8 * i)));
    };
    put32(0x43464D57);  // "WMFC"
    put32(1);           // enhanced metafile
    put32(0x00010000);
    put16(0);           // checksum
    put32(0);           // flags
    put32(chunks);
    put32(std::uint32_t(size));
    // What is still to come after this chunk. For a 1000-byte EMF in halves it is 500, then 0. The
    // chunk must end within the EMF, or this unsigned difference wraps.
    put32(std::uint32_t(emf.size() - at - size));
    put32(std::uint32_t(emf.size()));
    d.insert(d.end(), emf.begin() + std::ptrdiff_t(at), emf.begin() + std::ptrdiff_t(at + size));
    return d;
}

TEST(WmfEscapes, EmbeddedEmfIsPlayedInsteadOfTheWmf)
{
    EmfBuilder e(100, 100);
    // Blue on the left half only, against the WMF's red over everything: one look at the two
    // halves tells which of them was played.
    e.fillRect(0, 0, 50, 100, colorref3_set(0, 0, 255));
    const std::vector<std::uint8_t> emf = e.finish();

    WmfBuilder b(0, 0, 100, 100, 96);
    window(b, 0, 0, 100, 100);
    const std::size_t half = emf.size() / 2;
    // The second chunk takes whatever the first left, so an odd length loses no byte. The chunks
    // go in file order.
    for (auto [at, size] : {std::pair{std::size_t(0), half}, std::pair{half, emf.size() - half}}) {
        const std::vector<std::uint8_t> chunk = escapeChunk(emf, at, size, 2);
        // The escape's byte count is 16 bits wide, so a chunk with its header has to stay within
        // 65535 bytes.
        b.add(U_WMRESCAPE_set(kMfComment, std::uint16_t(chunk.size()), chunk.data()));
    }
    nullPenBrush(b, kRedRef);
    b.add(U_WMRRECTANGLE_set(rect16(0, 0, 100, 100)));  // what a WMF-only reader shows
    const Picture p = render(b.finish(), 100, 100);
    expectSamples(p, {{25, 50, kBlue}, {75, 50, kClear}}, "embedded EMF");
}

}  // namespace
