// The EMF+ player, one record family per case: EMF+ records written byte by
// byte into the comment of an EMF that carries nothing else, decoded at
// 100 x 100 so one world unit is one pixel, and checked by sampling.

#include "imaging/Flat.h"
#include "imaging/metafile/Limits.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/support/MetafilePixels.h"

#include <upmf.h>

#include <gtest/gtest.h>

#include <QPointF>

#include <cstring>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using imaging::Picture;

// The alpha byte is on top, so 0xFF makes both colours opaque and what they paint matches kGreen
// and kBlue in the samples with nothing blended in.
constexpr std::uint32_t kGreenArgb = 0xFF00FF00;
constexpr std::uint32_t kBlueArgb = 0xFF0000FF;
// On a fill record this flag makes the first data word a colour. Without it the same word is the
// slot of a brush object, which must have been recorded earlier.
constexpr std::uint16_t kInlineColour = U_PPF_B;
// Set on an object record whose data is one piece of a larger object. The data then opens with the
// size of the whole object, ahead of the piece's own bytes.
constexpr std::uint16_t kContinues = U_PPF_N;
// Makes a DrawLines record join its last point back to its first. A closed figure has no ends, so
// the cap tests leave this flag out.
constexpr std::uint16_t kClosedLines = 0x2000;
// Puts the new transform after the current one instead of before it. The two scale cases below
// show the difference in numbers.
constexpr std::uint16_t kAppendTransform = U_PPF_XM;

using Data = RecordData;
using Records = std::vector<std::vector<std::uint8_t>>;

// Callers pass the bare U_PMR_* number and the record flag is added here. Leaving out `data` gives
// a record without a payload, as EndOfFile and ResetClip are written.
std::vector<std::uint8_t> record(std::uint16_t type, std::uint16_t flags, const Data& data = Data())
{
    // The OR promotes both operands to int, so the result is cast back to the 16 bits the type
    // field has.
    return emfPlusRecord(std::uint16_t(type | U_PMR_RECFLAG), flags, data.bytes());
}

// Object records: the kind in the flags' second byte, the slot in the first.
std::uint16_t objectFlags(std::uint16_t kind, std::uint16_t id) { return std::uint16_t(kind << 8 | id); }

// These twelve bytes serve twice: alone as a brush object, and as the tail of a pen's data, where
// the brush follows the pen's own fields with no size in front.
Data solidBrushData(std::uint32_t argb) { return Data().u32(0xDBC01002).u32(U_BT_SolidColor).u32(argb); }

// A pen of `width` world units drawn with a solid brush.
Data penData(float width, std::uint32_t argb)
{
    // The third word says which optional fields are present. It is zero here, so the brush follows
    // the width directly: 20 bytes of pen and 12 of brush, 32 in all. Use penWith when a pen needs
    // caps or dashes.
    return Data().u32(0xDBC01002).u32(0).u32(0).u32(U_UT_World).f32(width).append(solidBrushData(argb).bytes());
}

// The slot given here is what a later drawing record names to find the pen, so this record has to
// come before that one.
std::vector<std::uint8_t> penObject(std::uint16_t id, float width, std::uint32_t argb)
{
    return record(U_PMR_OBJECT, objectFlags(U_OT_Pen, id), penData(width, argb));
}

// A closed triangle as a path object.
std::vector<std::uint8_t> trianglePathObject(std::uint16_t id)
{
    Data d;
    // Three points, then no flags, so the coordinates are floats. The slanted side runs along x +
    // y = 100, which puts (20, 20) inside and (80, 80) outside. The side at x = 10 exists only
    // through the close bit on the last type byte, and the DrawPath case samples it at (10, 50).
    d.u32(0xDBC01002).u32(3).u16(0).u16(0);
    d.point(10, 10).point(90, 10).point(10, 90);
    d.u8(U_PPT_Start).u8(U_PPT_Line).u8(U_PPT_Line | U_PTP_CloseSubpath).u8(0);  // the last byte pads
    return record(U_PMR_OBJECT, objectFlags(U_OT_Path, id), d);
}

// The colour travels in the record, so no brush object has to be set up first. The second word is
// the number of rectangles.
std::vector<std::uint8_t> fillRect(std::uint32_t argb, float x, float y, float w, float h)
{
    return record(U_PMR_FILLRECTS, kInlineColour, Data().u32(argb).u32(1).rect(x, y, w, h));
}

std::vector<std::uint8_t> fontObject(std::uint16_t id, float emPixels)
{
    // The 5 below counts the UTF-16 units of this name, and the zero after the text pads its 10
    // bytes to 12. Another family name needs both changed to suit its length.
    const char16_t* family = u"Arial";
    Data d;
    d.u32(0xDBC01002).f32(emPixels).u32(U_UT_Pixel).u32(0).u32(0).u32(5).text(family).u16(0);
    return record(U_PMR_OBJECT, objectFlags(U_OT_Font, id), d);
}

// One red pixel in each 16-bit layout.
constexpr std::uint16_t kRed555 = 0x7C00;
// The two layouts put red in different bits. 0x7C00 read as 565 would be red 15 of 31 with green
// 32 of 63, a dark yellow, so decoding the 555 bitmap with the wrong layout shows up in its
// sample.
constexpr std::uint16_t kRed565 = 0xF800;

// A 1 x 1 bitmap image object of a 16-bit format, drawn over the picture.
std::vector<std::vector<std::uint8_t>> bitmapDrawing(std::uint32_t format, std::uint16_t pixel)
{
    constexpr std::uint32_t kStride = 4;  // rows are padded to four bytes
    Data image;
    // Width and height come before the stride, and the format after it. The pixel takes two of the
    // row's four bytes and the zero after it fills the rest.
    image.u32(0xDBC01002).u32(U_IDT_Bitmap).u32(1).u32(1).u32(kStride).u32(format).u32(U_BDT_Pixel);
    image.u16(pixel).u16(0);
    // The low byte of the draw record's flags is the image's slot, 4, the same as in the object
    // record. The one source pixel is stretched over the whole picture, so a single sample in the
    // middle is enough.
    return {record(U_PMR_OBJECT, objectFlags(U_OT_Image, 4), image),
            record(U_PMR_DRAWIMAGE, 4, Data().u32(0).u32(U_UT_Pixel).rect(0, 0, 1, 1).rect(0, 0, 100, 100))};
}

// A pen whose optional fields (`flags`, U_PD_*) are `fields`, in their
// order, drawn with a solid brush.
Data penWith(float width, std::uint32_t flags, const Data& fields, std::uint32_t argb = kBlueArgb)
{
    // The optional fields sit between the width and the brush, and nothing but `flags` tells a
    // reader how many there are. A bit without its field, or fields in another order than the
    // format's, would make the brush's bytes be read as pen settings.
    return Data()
        .u32(kPlusGraphicsVersion)
        .u32(0)
        .u32(flags)
        .u32(U_UT_World)
        .f32(width)
        .append(fields.bytes())
        .append(solidBrushData(argb).bytes());
}

// The pen in slot 0 and one line drawn with it.
Records penLine(const Data& pen, float x0, float y0, float x1, float y1)
{
    // The zero flags of the line record do two jobs: they name the pen in slot 0 and leave the
    // line open, so that it has a start and an end to put caps on.
    return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Pen, 0), pen),
                   record(U_PMR_DRAWLINES, 0, Data().u32(2).point(x0, y0).point(x1, y1))};
}

// A horizontal line from x = 20 to x = 70 at y = 50 whose pen has these
// start and end caps (U_LCT_*).
Records cappedLine(float width, std::uint32_t startCap, std::uint32_t endCap)
{
    // Both caps are written even when one is flat, so neither end rests on a default. A round cap
    // on a pen 10 wide reaches 5 pixels past x = 70: the sample at 73 is blue and the one at 77
    // clear.
    return penLine(penWith(width, U_PD_StartCap | U_PD_EndCap, Data().u32(startCap).u32(endCap)), 20, 50, 70, 50);
}

// An adjustable arrow cap, `width` and `height` in pen widths, with its
// size in front as a pen's custom cap fields carry it.
Data arrowCap(float width, float height, bool filled)
{
    // The cap is built first because its size goes in front of it. With a pen 2 wide, a 6 by 6
    // arrow is 12 pixels long and 12 across: with its tip at x = 80 it is about 5 pixels high on
    // each side of the line at x = 70, so the samples at y = 46 and 53 fall inside.
    Data cap;
    cap.u32(kPlusGraphicsVersion).u32(U_CLCDT_AdjustableArrow).f32(width).f32(height).f32(0).u32(filled ? 1 : 0);
    cap.u32(U_LCT_Flat).u32(U_LCT_Flat).u32(U_LJT_Miter).f32(10).f32(1).point(0, 0).point(0, 0);
    return Data().u32(std::uint32_t(cap.bytes().size())).append(cap.bytes());
}

// A custom cap filling the path object data `path`, in pen widths.
Data pathCap(const Data& path)
{
    // Two sizes are nested here: the path's, written ahead of its bytes inside the cap, and the
    // cap's, written ahead of the whole. Each is taken from finished bytes, so the inner one has
    // to be complete first.
    Data cap;
    cap.u32(kPlusGraphicsVersion).u32(U_CLCDT_Default).u32(U_CLCD_FillPath).u32(U_LCT_Flat).f32(0);
    cap.u32(U_LCT_Flat).u32(U_LCT_Flat).u32(U_LJT_Miter).f32(10).f32(1).point(0, 0).point(0, 0);
    cap.u32(std::uint32_t(path.bytes().size())).append(path.bytes());
    return Data().u32(std::uint32_t(cap.bytes().size())).append(cap.bytes());
}

// A closed polygon as path object data.
Data polygonPathData(const std::vector<QPointF>& points)
{
    // The header and the float points come to a multiple of four bytes whatever their number, so
    // the one-byte types after them decide the padding below.
    Data d;
    d.u32(kPlusGraphicsVersion).u32(std::uint32_t(points.size())).u16(0).u16(0);
    for (const QPointF& p : points)
        d.point(float(p.x()), float(p.y()));
    // The first point starts the figure and the last carries the close bit. The test for the first
    // comes first, so a single point would be a start with no close.
    for (std::size_t i = 0; i < points.size(); ++i)
        d.u8(i == 0 ? U_PPT_Start : i + 1 == points.size() ? (U_PPT_Line | U_PTP_CloseSubpath) : U_PPT_Line);
    // Four points give four type bytes and need no padding; three would need one zero.
    while (d.bytes().size() % 4)
        d.u8(0);
    return d;
}

// A horizontal line from x = 10 to x = 90 at y = 50, 8 wide, dashed.
Records dashedLine(std::uint32_t flags, const Data& fields)
{
    // Dash lengths count in pen widths, so 2 is 16 pixels: dashes cover 10-26 and 42-58 with a gap
    // at 26-42. An offset of 2 swaps dashes and gaps. Round dash caps add 4 pixels at each end,
    // which colours the samples at 28 and 40 but leaves 34 clear; flat ones leave all three clear.
    return penLine(penWith(8, flags, fields), 10, 50, 90, 50);
}

constexpr std::uint32_t kRedArgb = 0xFFFF0000;

// A linear gradient brush from red to blue across `rect` with these
// optional fields (`flags`, U_BD_*), filling the whole picture.
Records gradientFill(std::uint32_t wrap, const float (&rect)[4], std::uint32_t flags = 0, const Data& fields = Data())
{
    // The flags say which optional fields follow the fixed part, so `fields` goes last, after the
    // two colours and two zero words.
    Data brush;
    brush.u32(kPlusGraphicsVersion).u32(U_BT_LinearGradient).u32(flags).u32(wrap);
    // For a rectangle 20 wide the colour runs from red at x = 0 to nearly blue at pixel 19. Pixel
    // 20 begins the next period: red again when tiled, blue when flipped across.
    brush.rect(rect[0], rect[1], rect[2], rect[3]).u32(kRedArgb).u32(kBlueArgb).u32(0).u32(0).append(fields.bytes());
    // The fill covers the full 100 pixels whatever the gradient's rectangle is, so that samples
    // outside the rectangle show the wrap mode. In the fill's data the first 1 is the brush's slot
    // and the second the number of rectangles.
    return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Brush, 1), brush),
                   record(U_PMR_FILLRECTS, 0, Data().u32(1).u32(1).rect(0, 0, 100, 100))};
}

// A texture brush's data: a 2 x 2 picture of one colour as a 32-bit bitmap.
Data textureBrushData(std::uint32_t argb)
{
    // The stride is two pixels of four bytes, so the rows need no padding. Changing kSide means
    // changing kStride with it.
    constexpr std::uint32_t kSide = 2, kStride = 8;
    Data d;
    d.u32(kPlusGraphicsVersion).u32(U_BT_TextureFill).u32(0).u32(U_WM_Tile);
    // A complete image object starts here, with a version of its own, inside the brush. The
    // brush's flags above are zero, so no optional field comes between the wrap mode and the
    // image.
    d.u32(kPlusGraphicsVersion).u32(U_IDT_Bitmap).u32(kSide).u32(kSide).u32(kStride).u32(U_PF_32bppARGB);
    d.u32(U_BDT_Pixel);
    // All four pixels are alike, so a sample does not depend on where a tile begins.
    for (std::uint32_t i = 0; i < kSide * kSide; ++i)
        d.u32(argb);
    return d;
}

// An object's data split over two EmfPlusObject records, the first
// flagged to continue and carrying the whole size; `lastContinues` sets the
// flag on the last piece too, as some writers do.
Records objectInPieces(std::uint16_t kind, std::uint16_t id, const Data& object, bool lastContinues)
{
    // The cut is made by bytes, not by fields. The 60-byte texture brush is cut at 30, halfway
    // through its bitmap's height, so neither piece can be read until the two are joined.
    const std::vector<std::uint8_t>& bytes = object.bytes();
    const std::size_t half = bytes.size() / 2;
    const auto total = std::uint32_t(bytes.size());
    Data first, rest;
    first.u32(total).append({bytes.begin(), bytes.begin() + std::ptrdiff_t(half)});
    // The total size goes with the continue flag, so a last piece that is flagged carries it too.
    // Those four bytes must not end up in the joined object.
    if (lastContinues)
        rest.u32(total);
    rest.append({bytes.begin() + std::ptrdiff_t(half), bytes.end()});
    const auto flags = objectFlags(kind, id);
    // Both pieces name the same kind and slot, and the bytes in them follow in order.
    return Records{record(U_PMR_OBJECT, std::uint16_t(kContinues | flags), first),
                   record(U_PMR_OBJECT, std::uint16_t((lastContinues ? kContinues : 0) | flags), rest)};
}

// A pen of `width` world units stroking with a green texture.
Data texturePenData(float width)
{
    // The same fixed fields as penData with a texture in place of the solid brush: 20 bytes and
    // then 60. The zero flags keep the brush right behind the width.
    return Data().u32(kPlusGraphicsVersion).u32(0).u32(0).u32(U_UT_World).f32(width).append(
        textureBrushData(kGreenArgb).bytes());
}

// Takes the list by value and returns it longer by one, so a case can put the drawing record
// behind an object in pieces within a single expression.
Records withRecord(Records records, std::vector<std::uint8_t> last)
{
    records.push_back(std::move(last));
    return records;
}

Picture renderPlus(const std::vector<std::vector<std::uint8_t>>& records)
{
    return render(emfPlusFile(100, records), 100, 100);
}

struct Case {
    std::string name;
    // A function and not a finished list, so the records are built inside the running test and not
    // while the table of cases is set up.
    std::function<Records()> records;
    std::vector<Sample> samples;
};

// GoogleTest calls this to print the parameter. Without it a failure would show the struct's raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlusRecords : public ::testing::TestWithParam<Case> {};

TEST_P(PlusRecords, RenderAsGdiPlusDraws)
{
    const Picture p = renderPlus(GetParam().records());
    // A fatal check, so no sample is taken from a picture that has another width or was not
    // decoded.
    ASSERT_EQ(p.width(), 100);
    expectSamples(p, GetParam().samples, GetParam().name);
}

// The names become test names at the end of the table, so they must be unique and made of letters
// and digits. Samples pair a spot that must be painted with one a likely mistake would paint, or
// leave out.
const std::vector<Case> kCases = {
    // Shapes, filled with an inline colour or stroked with a pen object.
    {"FillRectsWithCompressedCoordinates",
     [] {
         // With U_PPF_C the rectangle is four 16-bit integers in place of four floats. It covers
         // 10 to 40 both ways, so 25 is inside and 50 outside.
         return Records{record(U_PMR_FILLRECTS, kInlineColour | U_PPF_C,
                                   Data().u32(kGreenArgb).u32(1).u16(10).u16(10).u16(30).u16(30))};
     },
     {{25, 25, kGreen}, {50, 50, kClear}}},
    {"FillRectsWithABrushObject",
     [] {
         // No inline colour flag, so the first 3 in the fill's data is the brush's slot, matching
         // the object record; the 1 after it is the number of rectangles.
         return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Brush, 3), solidBrushData(kBlueArgb)),
                            record(U_PMR_FILLRECTS, 0, Data().u32(3).u32(1).rect(10, 10, 30, 30))};
     },
     {{25, 25, kBlue}, {50, 50, kClear}}},
    {"DrawRectsStrokesTheOutline",
     [] {
         // The stroke is centred on the outline: 6 wide on x = 20 covers 17 to 23. The middle
         // stays clear, which tells stroking from filling.
         return Records{penObject(0, 6, kBlueArgb),
                            record(U_PMR_DRAWRECTS, 0, Data().u32(1).rect(20, 20, 60, 60))};
     },
     {{20, 50, kBlue}, {80, 50, kBlue}, {50, 50, kClear}}},
    {"DrawRectsWithoutItsPenDrawsNothing",
     [] { return Records{record(U_PMR_DRAWRECTS, 5, Data().u32(1).rect(20, 20, 60, 60))}; },
     {{20, 50, kClear}}},
    {"FillEllipse",
     [] { return Records{record(U_PMR_FILLELLIPSE, kInlineColour, Data().u32(kGreenArgb).rect(10, 10, 80, 80))}; },
     {{50, 50, kGreen}, {14, 14, kClear}}},
    {"DrawEllipse",
     [] {
         return Records{penObject(1, 6, kBlueArgb), record(U_PMR_DRAWELLIPSE, 1, Data().rect(10, 10, 80, 80))};
     },
     {{50, 10, kBlue}, {90, 50, kBlue}, {50, 50, kClear}}},
    {"FillPieSweepsClockwise",
     [] {
         // Angles start at the positive x axis and y points down, so 90 degrees clockwise is the
         // lower right quarter. Sweeping the other way would colour (75, 25) instead.
         return Records{
             record(U_PMR_FILLPIE, kInlineColour, Data().u32(kGreenArgb).f32(0).f32(90).rect(0, 0, 100, 100))};
     },
     {{75, 75, kGreen}, {75, 25, kClear}, {25, 25, kClear}}},
    {"DrawArcStrokesOnlyTheCurve",
     [] {
         // From 0 to 180 degrees is the lower half. The clear sample at the centre shows that the
         // two ends are not joined by a chord.
         return Records{penObject(0, 6, kBlueArgb),
                            record(U_PMR_DRAWARC, 0, Data().f32(0).f32(180).rect(10, 10, 80, 80))};
     },
     {{50, 90, kBlue}, {50, 10, kClear}, {50, 50, kClear}}},
    {"FillPolygonWithWindingFill",
     [] {
         return Records{record(U_PMR_FILLPOLYGON, kInlineColour | U_PPF_F,
                                   Data().u32(kGreenArgb).u32(3).point(10, 10).point(90, 10).point(10, 90))};
     },
     {{20, 20, kGreen}, {80, 80, kClear}}},
    {"DrawLinesClosedReturnsToTheStart",
     [] {
         // The closing edge runs from (80, 80) back to (20, 20) through (50, 50). That sample is
         // blue here and clear in the open case below, which has the same points.
         return Records{penObject(0, 6, kBlueArgb),
                            record(U_PMR_DRAWLINES, kClosedLines, Data().u32(3).point(20, 20).point(80, 20).point(80, 80))};
     },
     {{80, 50, kBlue}, {50, 50, kBlue}, {20, 50, kClear}}},
    {"DrawLinesOpenStopsAtTheEnd",
     [] {
         return Records{penObject(0, 6, kBlueArgb),
                            record(U_PMR_DRAWLINES, 0, Data().u32(3).point(20, 20).point(80, 20).point(80, 80))};
     },
     {{80, 50, kBlue}, {50, 50, kClear}}},
    {"DrawBeziersFollowsTheCurve",
     [] {
         // All four control points lie on y = 50, so the curve is a straight line and the sample
         // does not depend on how finely it is flattened.
         return Records{penObject(0, 6, kBlueArgb),
                            record(U_PMR_DRAWBEZIERS, 0,
                                   Data().u32(4).point(10, 50).point(40, 50).point(60, 50).point(90, 50))};
     },
     {{50, 50, kBlue}, {50, 20, kClear}}},
    {"FillPathFillsThePathObject",
     [] {
         // The flags carry two things here: the path's slot in the low byte and the bit saying
         // that the data holds a colour.
         return Records{trianglePathObject(2), record(U_PMR_FILLPATH, kInlineColour | 2, Data().u32(kGreenArgb))};
     },
     {{20, 20, kGreen}, {80, 80, kClear}}},
    {"DrawPathStrokesThePathObject",
     [] {
         // DrawPath names the path in its flags, so the pen's slot moves into the data. Other
         // strokes, such as DrawRects, name the pen in the flags.
         return Records{trianglePathObject(2), penObject(1, 6, kBlueArgb),
                            record(U_PMR_DRAWPATH, 2, Data().u32(1))};
     },
     {{50, 10, kBlue}, {10, 50, kBlue}, {30, 30, kClear}}},
    {"ObjectInPiecesIsAssembled",
     [] {
         const std::vector<std::uint8_t> pen = penData(6, kBlueArgb).bytes();
         // The pen is 32 bytes, so the cut at 16 falls just before its width. If the second piece
         // were lost or taken for a whole object, no 6-wide blue outline would appear.
         const std::size_t half = pen.size() / 2;
         Data first, rest;
         first.u32(std::uint32_t(pen.size())).append({pen.begin(), pen.begin() + std::ptrdiff_t(half)});
         rest.append({pen.begin() + std::ptrdiff_t(half), pen.end()});
         return Records{record(U_PMR_OBJECT, kContinues | objectFlags(U_OT_Pen, 4), first),
                            record(U_PMR_OBJECT, objectFlags(U_OT_Pen, 4), rest),
                            record(U_PMR_DRAWRECTS, 4, Data().u32(1).rect(20, 20, 60, 60))};
     },
     {{20, 50, kBlue}, {50, 50, kClear}}},

    // Pens: each end of an open line gets its own cap; dashes.
    {"EndCapDiffersFromStartCap",
     [] { return cappedLine(10, U_LCT_Flat, U_LCT_Round); },
     {{45, 50, kBlue}, {73, 50, kBlue}, {17, 50, kClear}, {77, 50, kClear}}},
    {"StartCapDiffersFromEndCap",
     [] { return cappedLine(10, U_LCT_Square, U_LCT_Flat); },
     {{17, 50, kBlue}, {17, 46, kBlue}, {73, 50, kClear}}},
    {"TriangleCapNarrowsToAPoint",
     [] { return cappedLine(20, U_LCT_Flat, U_LCT_Triangle); },
     {{77, 50, kBlue}, {72, 45, kBlue}, {77, 43, kClear}, {82, 50, kClear}}},
    {"RoundAnchorIsADiscWiderThanThePen",
     [] { return cappedLine(6, U_LCT_Flat, U_LCT_RoundAnchor); },
     {{70, 45, kBlue}, {74, 50, kBlue}, {75, 45, kClear}, {78, 50, kClear}, {20, 45, kClear}}},
    {"SquareAnchorIsASquareWiderThanThePen",
     [] { return cappedLine(6, U_LCT_SquareAnchor, U_LCT_Flat); },
     {{15, 45, kBlue}, {25, 55, kBlue}, {13, 50, kClear}, {70, 45, kClear}}},
    {"DiamondAnchorStandsOnItsCorners",
     [] { return cappedLine(6, U_LCT_Flat, U_LCT_DiamondAnchor); },
     {{70, 45, kBlue}, {74, 50, kBlue}, {74, 46, kClear}, {78, 50, kClear}}},
    {"ArrowAnchorEndsInItsTip",
     [] { return cappedLine(6, U_LCT_Flat, U_LCT_ArrowAnchor); },
     {{59, 45, kBlue}, {59, 54, kBlue}, {72, 50, kClear}, {69, 45, kClear}}},
    {"AdjustableArrowCapDrawsAnArrowhead",
     [] { return penLine(penWith(2, U_PD_CustomEndCap, arrowCap(6, 6, true)), 10, 50, 80, 50); },
     {{40, 50, kBlue}, {70, 46, kBlue}, {70, 53, kBlue}, {40, 46, kClear}, {83, 50, kClear}, {10, 46, kClear}}},
    {"UnfilledArrowCapDrawsOnlyItsSides",
     [] { return penLine(penWith(2, U_PD_CustomStartCap, arrowCap(10, 10, false)), 20, 50, 90, 50); },
     {{30, 45, kBlue}, {30, 55, kBlue}, {32, 47, kClear}, {17, 50, kClear}}},
    {"CustomCapFillsItsPath",
     [] {
         // In a cap's path y runs along the line, with negative values behind its end. Times the
         // pen width of 2, the block covers x from 74 to 80 and y from 44 to 56, and nothing past
         // the line's end at 80.
         const Data block = polygonPathData({{-3, -3}, {3, -3}, {3, 0}, {-3, 0}});
         return penLine(penWith(2, U_PD_CustomEndCap, pathCap(block)), 10, 50, 80, 50);
     },
     {{77, 45, kBlue}, {77, 55, kBlue}, {40, 45, kClear}, {83, 50, kClear}}},
    {"DashArrayWithoutLineStyleDashes",
     [] { return dashedLine(U_PD_DLData, Data().u32(2).f32(2).f32(2)); },
     {{18, 50, kBlue}, {34, 50, kClear}, {50, 50, kBlue}}},
    {"DashOffsetShiftsTheDashes",
     [] { return dashedLine(U_PD_DLOffset | U_PD_DLData, Data().f32(2).u32(2).f32(2).f32(2)); },
     {{18, 50, kClear}, {34, 50, kBlue}, {50, 50, kClear}}},
    {"StandardLineStyleDashes",
     [] { return dashedLine(U_PD_LineStyle, Data().u32(U_LS_Dash)); },
     {{20, 50, kBlue}, {38, 50, kClear}, {50, 50, kBlue}}},
    {"RoundDashCapsReachIntoTheGaps",
     [] { return dashedLine(U_PD_DLCap | U_PD_DLData, Data().u32(U_DLCT_Round).u32(2).f32(2).f32(2)); },
     {{28, 50, kBlue}, {34, 50, kClear}, {40, 50, kBlue}}},
    {"FlatDashCapsStopAtTheDash",
     [] { return dashedLine(U_PD_DLCap | U_PD_DLData, Data().u32(U_DLCT_Flat).u32(2).f32(2).f32(2)); },
     {{28, 50, kClear}, {34, 50, kClear}, {40, 50, kClear}, {50, 50, kBlue}}},

    // Linear gradients: one period across the rectangle, repeated as the
    // wrap mode says; blends.
    {"TiledGradientRepeatsAtItsWidth",
     [] { return gradientFill(U_WM_Tile, {0, 0, 20, 100}); },
     {{19, 50, kBlue}, {20, 50, kRed}, {39, 50, kBlue}, {40, 50, kRed}, {99, 50, kBlue}}},
    {"GradientFlippedAcrossMirrorsEveryOtherTile",
     [] { return gradientFill(U_WM_TileFlipX, {0, 0, 20, 100}); },
     {{0, 50, kRed}, {19, 50, kBlue}, {20, 50, kBlue}, {39, 50, kRed}, {40, 50, kRed}}},
    {"GradientFlippedBothWaysMirrorsEveryOtherTile",
     [] { return gradientFill(U_WM_TileFlipXY, {0, 0, 20, 100}); },
     {{19, 50, kBlue}, {20, 50, kBlue}, {39, 50, kRed}, {40, 50, kRed}}},
    {"GradientFlippedUpsideDownStillRepeats",
     [] { return gradientFill(U_WM_TileFlipY, {0, 0, 20, 100}); },
     {{19, 50, kBlue}, {20, 50, kRed}, {39, 50, kBlue}, {40, 50, kRed}}},
    {"ClampedGradientKeepsItsEndColours",
     [] { return gradientFill(U_WM_Clamp, {40, 0, 20, 100}); },
     {{5, 50, kRed}, {39, 50, kRed}, {60, 50, kBlue}, {95, 50, kBlue}}},
    {"GradientTransformTurnsIt",
     [] {
         // A quarter turn: the gradient runs down instead of across.
         return gradientFill(U_WM_Tile, {0, 0, 20, 100}, U_BD_Transform,
                             Data().f32(0).f32(1).f32(-1).f32(0).f32(0).f32(0));
     },
     {{50, 19, kBlue}, {50, 20, kRed}, {5, 39, kBlue}, {95, 40, kRed}}},
    {"PresetColoursReplaceTheEnds",
     [] {
         // All the positions come first and then all the colours. Green in the middle cannot come
         // from mixing the red and blue ends, so it proves that the preset colours are used.
         return gradientFill(U_WM_Clamp, {0, 0, 100, 100}, U_BD_PresetColors,
                             Data().u32(3).f32(0).f32(0.5f).f32(1).u32(kRedArgb).u32(kGreenArgb).u32(kBlueArgb));
     },
     {{1, 50, kRed}, {50, 50, kGreen}, {98, 50, kBlue}}},
    {"BlendFactorsHoldTheStartColourLonger",
     [] {
         // The second three numbers are shares of the end colour at the first three positions. The
         // share stays 0 up to half way, so x = 48 is still red where a plain gradient would be
         // nearly an even mix.
         return gradientFill(U_WM_Clamp, {0, 0, 100, 100}, U_BD_BlendFactorsH,
                             Data().u32(3).f32(0).f32(0.5f).f32(1).f32(0).f32(0).f32(1));
     },
     {{25, 50, kRed}, {48, 50, kRed}, {98, 50, kBlue}}},

    // Texture brushes, whole or in pieces, filling and stroking.
    {"TextureBrushFills",
     [] {
         return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Brush, 1), textureBrushData(kGreenArgb)),
                        record(U_PMR_FILLRECTS, 0, Data().u32(1).u32(1).rect(10, 10, 30, 30))};
     },
     {{25, 25, kGreen}, {50, 50, kClear}}},
    {"TextureBrushInPiecesFills",
     [] {
         return withRecord(objectInPieces(U_OT_Brush, 1, textureBrushData(kGreenArgb), false),
                           record(U_PMR_FILLRECTS, 0, Data().u32(1).u32(1).rect(10, 10, 30, 30)));
     },
     {{25, 25, kGreen}, {50, 50, kClear}}},
    {"TextureBrushInPiecesAllFlaggedToContinueFills",
     [] {
         return withRecord(objectInPieces(U_OT_Brush, 1, textureBrushData(kGreenArgb), true),
                           record(U_PMR_FILLRECTS, 0, Data().u32(1).u32(1).rect(10, 10, 30, 30)));
     },
     {{25, 25, kGreen}, {50, 50, kClear}}},
    {"TexturePenStrokes",
     [] {
         const Data pen = texturePenData(10);
         return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Pen, 0), pen),
                        record(U_PMR_DRAWLINES, 0, Data().u32(2).point(10, 50).point(90, 50))};
     },
     {{50, 50, kGreen}, {50, 47, kGreen}, {50, 40, kClear}}},
    {"HairlineTexturePenStrokes",
     [] {
         // A width of 0 draws a line one pixel thick. Placing it at y = 50.5 centres it on pixel
         // row 50, so the sample does not depend on how an edge is rounded.
         const Data pen = texturePenData(0);
         return Records{record(U_PMR_OBJECT, objectFlags(U_OT_Pen, 0), pen),
                        record(U_PMR_DRAWLINES, 0, Data().u32(2).point(10, 50.5f).point(90, 50.5f))};
     },
     {{50, 50, kGreen}, {50, 45, kClear}}},
    {"TexturePenInPiecesStrokes",
     [] {
         // The 80-byte pen is cut at 40, inside the bitmap nested in its brush, so the joined
         // bytes have to feed pen, brush and image alike.
         const Data pen = texturePenData(10);
         return withRecord(objectInPieces(U_OT_Pen, 0, pen, false),
                           record(U_PMR_DRAWLINES, 0, Data().u32(2).point(10, 50).point(90, 50)));
     },
     {{50, 50, kGreen}, {50, 40, kClear}}},

    // Whole-picture records.
    {"ClearFillsEverything",
     [] { return Records{record(U_PMR_CLEAR, 0, Data().u32(kBlueArgb))}; },
     {{5, 5, kBlue}, {95, 95, kBlue}}},
    {"EndOfFileStopsPlayback",
     [] {
         // The rectangle would colour (25, 25) if the records after the end were still played.
         return Records{record(U_PMR_ENDOFFILE, 0), fillRect(kGreenArgb, 10, 10, 30, 30)};
     },
     {{25, 25, kClear}}},

    // Transforms and saved states.
    {"TranslateMovesLaterDrawing",
     [] {
         return Records{record(U_PMR_TRANSLATEWORLDTRANSFORM, 0, Data().f32(40).f32(40)),
                            fillRect(kGreenArgb, 0, 0, 20, 20)};
     },
     {{50, 50, kGreen}, {10, 10, kClear}}},
    {"AppendedScaleAppliesAfterTheTranslation",
     [] {
         // A point moves first and then doubles: x becomes (x + 10) * 2, so 0-10 lands on 20-40.
         // The samples at 10 and 50 lie on either side of that.
         return Records{record(U_PMR_TRANSLATEWORLDTRANSFORM, 0, Data().f32(10).f32(10)),
                            record(U_PMR_SCALEWORLDTRANSFORM, kAppendTransform, Data().f32(2).f32(2)),
                            fillRect(kGreenArgb, 0, 0, 10, 10)};
     },
     {{30, 30, kGreen}, {10, 10, kClear}, {50, 50, kClear}}},
    {"PrependedScaleAppliesBeforeTheTranslation",
     [] {
         // The same two records without the append flag: x becomes 2x + 10 and the square lands on
         // 10-30. The sample at 35 would be green if the scale had been appended.
         return Records{record(U_PMR_TRANSLATEWORLDTRANSFORM, 0, Data().f32(10).f32(10)),
                            record(U_PMR_SCALEWORLDTRANSFORM, 0, Data().f32(2).f32(2)),
                            fillRect(kGreenArgb, 0, 0, 10, 10)};
     },
     {{15, 15, kGreen}, {35, 35, kClear}}},
    {"SetWorldTransformReplacesIt",
     [] {
         // The numbers are an identity matrix followed by a shift of 5. Combined with the earlier
         // translation they would put the square at 75-95, which the sample at 80 rules out.
         return Records{record(U_PMR_TRANSLATEWORLDTRANSFORM, 0, Data().f32(70).f32(70)),
                            record(U_PMR_SETWORLDTRANSFORM, 0, Data().f32(1).f32(0).f32(0).f32(1).f32(5).f32(5)),
                            fillRect(kGreenArgb, 0, 0, 20, 20)};
     },
     {{15, 15, kGreen}, {80, 80, kClear}}},
    {"RestoreReturnsToTheSavedState",
     [] {
         // The 7 ties the restore to its save. If the translation outlived the restore, the square
         // would be drawn at 50-70.
         return Records{record(U_PMR_SAVE, 0, Data().u32(7)),
                            record(U_PMR_TRANSLATEWORLDTRANSFORM, 0, Data().f32(50).f32(50)),
                            record(U_PMR_RESTORE, 0, Data().u32(7)), fillRect(kGreenArgb, 0, 0, 20, 20)};
     },
     {{10, 10, kGreen}, {60, 60, kClear}}},
    {"BeginContainerMapsItsSourceOntoItsDestination",
     [] {
         // The destination comes before the source. 20 units map onto 40 pixels starting at 50, so
         // the green square of 10 covers 50-70. The blue one, drawn after the container ends, is
         // back at the origin and unscaled.
         return Records{record(U_PMR_BEGINCONTAINER, 0, Data().rect(50, 50, 40, 40).rect(0, 0, 20, 20).u32(1)),
                            fillRect(kGreenArgb, 0, 0, 10, 10), record(U_PMR_ENDCONTAINER, 0, Data().u32(1)),
                            fillRect(kBlueArgb, 0, 0, 10, 10)};
     },
     {{60, 60, kGreen}, {5, 5, kBlue}, {80, 80, kClear}}},

    // Clipping.
    {"SetClipRectReplaces",
     [] {
         // The combine mode sits in the second byte of the flags. The fill covers the whole
         // picture, so what stays clear was held back by the clip.
         return Records{record(U_PMR_SETCLIPRECT, U_CM_Replace << 8, Data().rect(0, 0, 50, 100)),
                            fillRect(kGreenArgb, 0, 0, 100, 100)};
     },
     {{25, 50, kGreen}, {75, 50, kClear}}},
    // 16-bit bitmaps: RGB555 and RGB565 lay their channels out differently.
    {"Rgb555BitmapDecodesFiveBitChannels",
     [] { return bitmapDrawing(U_PF_16bppRGB555, kRed555); },
     {{50, 50, kRed}}},
    {"Rgb565BitmapDecodesItsSixBitGreen",
     [] { return bitmapDrawing(U_PF_16bppRGB565, kRed565); },
     {{50, 50, kRed}}},
    {"SetClipRectExcludes",
     [] {
         // With no clip set before, excluding the left half leaves the right half to draw in, the
         // mirror image of the replacing case.
         return Records{record(U_PMR_SETCLIPRECT, U_CM_Exclude << 8, Data().rect(0, 0, 50, 100)),
                            fillRect(kGreenArgb, 0, 0, 100, 100)};
     },
     {{25, 50, kClear}, {75, 50, kGreen}}},
    {"SetClipPathUsesThePathObject",
     [] {
         // Mode and path slot share the flags, one byte each, so the record needs no data.
         return Records{trianglePathObject(2), record(U_PMR_SETCLIPPATH, U_CM_Replace << 8 | 2),
                            fillRect(kGreenArgb, 0, 0, 100, 100)};
     },
     {{20, 20, kGreen}, {80, 80, kClear}}},
    {"OffsetClipMovesTheClip",
     [] {
         // The clip moves from 0-40 to 50-90, so the old area must go blank as the new one opens.
         return Records{record(U_PMR_SETCLIPRECT, U_CM_Replace << 8, Data().rect(0, 0, 40, 40)),
                            record(U_PMR_OFFSETCLIP, 0, Data().f32(50).f32(50)), fillRect(kGreenArgb, 0, 0, 100, 100)};
     },
     {{70, 70, kGreen}, {20, 20, kClear}}},
    {"ResetClipDrawsEverywhereAgain",
     [] {
         return Records{record(U_PMR_SETCLIPRECT, U_CM_Replace << 8, Data().rect(0, 0, 10, 10)),
                            record(U_PMR_RESETCLIP, 0), fillRect(kGreenArgb, 0, 0, 100, 100)};
     },
     {{70, 70, kGreen}}},
};

INSTANTIATE_TEST_SUITE_P(Families, PlusRecords, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& instance) { return instance.param.name; });

TEST(PlusText, DrawStringPutsTheStringInItsLayoutBox)
{
    // Slot 0xFF holds no string format here, so the text is laid out without one. The 2 is the
    // number of characters, whose four bytes need no padding.
    Data s;
    s.u32(kBlueArgb).u32(0xFF).u32(2).rect(50, 10, 45, 60).text(u"II");
    const Picture p = renderPlus({fontObject(0, 40), record(U_PMR_DRAWSTRING, kInlineColour | 0, s)});
    EXPECT_GT(inkCount(p, 50, 10, 95, 70), 20);
    // Two pixels left of the box are left unchecked, so that soft glyph edges do not fail the
    // test.
    EXPECT_EQ(inkCount(p, 0, 0, 48, 100), 0);
    EXPECT_EQ(inkCount(p, 0, 75, 100, 100), 0);
}

// A string format object in slot 1.
std::vector<std::uint8_t> stringFormatObject(std::uint32_t flags, std::uint32_t alignment, std::uint32_t lineAlignment)
{
    Data d;
    d.u32(kPlusGraphicsVersion).u32(flags).u32(0).u32(alignment).u32(lineAlignment);
    // Both margins are zero, so text aligned near starts at the edge of its box, as the narrow
    // boxes in the cases need. The last two words count tab stops and ranges; with none of either,
    // nothing follows.
    d.u32(0).u32(0).f32(0).u32(0).f32(0).f32(0).f32(1).u32(0).u32(0).u32(0);
    return record(U_PMR_OBJECT, objectFlags(U_OT_StringFormat, 1), d);
}

// Where ink must be and where it must not, as rectangles (left, top,
// right, bottom) in pixels.
struct Box {
    // Edges, where TextCase::layout below is x, y, width and height. The two look alike in the
    // table of cases.
    int left, top, right, bottom;
};
struct TextCase {
    std::string name;
    std::uint32_t flags, alignment, lineAlignment;
    const char16_t* text;
    float layout[4];
    std::vector<Box> inked, blank;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class PlusStringFormats : public ::testing::TestWithParam<TextCase> {};

// A 20-pixel font in blue, the layout box and the string format as the
// case gives them.
TEST_P(PlusStringFormats, PlaceTheTextInItsLayoutBox)
{
    const TextCase& c = GetParam();
    Data s;
    // The 1 picks the format from slot 1, where stringFormatObject puts it. The length counts
    // UTF-16 units and leaves out the terminator.
    s.u32(kBlueArgb).u32(1).u32(std::uint32_t(std::char_traits<char16_t>::length(c.text)));
    s.rect(c.layout[0], c.layout[1], c.layout[2], c.layout[3]).text(c.text);
    // Record data is kept to four-byte steps. One character ends at 30 bytes and gets two zeros,
    // while the four- and eight-character texts need none.
    while (s.bytes().size() % 4)
        s.u8(0);
    const Picture p = renderPlus({fontObject(0, 20), stringFormatObject(c.flags, c.alignment, c.lineAlignment),
                                  record(U_PMR_DRAWSTRING, kInlineColour | 0, s)});
    for (const Box& b : c.inked)
        EXPECT_GT(inkCount(p, b.left, b.top, b.right, b.bottom), 0) << b.left << "," << b.top;
    for (const Box& b : c.blank)
        EXPECT_EQ(inkCount(p, b.left, b.top, b.right, b.bottom), 0) << b.left << "," << b.top;
}

const std::vector<TextCase> kTextCases = {
    {"NearAlignsLeftAndTop", 0, U_SA_Near, U_SA_Near, u"I", {0, 0, 100, 100},
     {{0, 0, 15, 25}}, {{20, 0, 100, 100}, {0, 30, 100, 100}}},
    {"CenterAlignsInTheMiddle", 0, U_SA_Center, U_SA_Near, u"I", {0, 0, 100, 100},
     {{42, 0, 58, 25}}, {{0, 0, 40, 100}, {60, 0, 100, 100}}},
    {"FarAlignsRight", 0, U_SA_Far, U_SA_Near, u"I", {0, 0, 100, 100},
     {{85, 0, 100, 25}}, {{0, 0, 80, 100}}},
    {"LineCenterAlignsHalfWayDown", 0, U_SA_Near, U_SA_Center, u"I", {0, 0, 100, 100},
     {{0, 40, 15, 60}}, {{0, 0, 100, 35}, {0, 65, 100, 100}}},
    {"LineFarAlignsAtTheBottom", 0, U_SA_Near, U_SA_Far, u"I", {0, 0, 100, 100},
     {{0, 80, 15, 100}}, {{0, 0, 100, 75}}},
    {"WrapsAtTheBoxEdge", 0, U_SA_Near, U_SA_Near, u"II II II", {0, 0, 30, 100},
     {{0, 0, 30, 20}, {0, 25, 30, 45}}, {{32, 0, 100, 100}}},
    {"NoWrapKeepsOneLine", U_SF_NoWrap | U_SF_NoClip, U_SA_Near, U_SA_Near, u"II II II", {0, 0, 30, 100},
     {{0, 0, 30, 20}, {32, 0, 100, 20}}, {{0, 25, 100, 100}}},
    {"TextIsClippedToItsBox", 0, U_SA_Near, U_SA_Near, u"WWWW", {10, 10, 30, 10},
     {{10, 10, 40, 20}}, {{0, 20, 100, 100}, {41, 0, 100, 100}}},
    {"CentredOnAPointWithoutABox", 0, U_SA_Center, U_SA_Center, u"I", {50, 50, 0, 0},
     {{42, 40, 58, 60}}, {{0, 0, 40, 100}, {60, 0, 100, 100}, {0, 0, 100, 35}, {0, 65, 100, 100}}},
    {"FarAlignedEndsAtAPointWithoutABox", 0, U_SA_Far, U_SA_Far, u"I", {60, 60, 0, 0},
     {{45, 40, 60, 60}}, {{62, 0, 100, 100}, {0, 62, 100, 100}, {0, 0, 40, 100}}},
    {"NoBoxDoesNotWrap", 0, U_SA_Near, U_SA_Near, u"II II II", {0, 0, 0, 0},
     {{0, 0, 30, 20}, {32, 0, 100, 20}}, {{0, 25, 100, 100}}},
    {"NoClipLetsTextOutOfItsBox", U_SF_NoClip, U_SA_Near, U_SA_Near, u"WWWW", {10, 10, 30, 10},
     {{10, 21, 40, 30}, {45, 10, 100, 30}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Alignments, PlusStringFormats, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& instance) { return instance.param.name; });

// A pixel-unit font is as many world units high: under a page scale of a
// quarter, 40 pixels draw 10 high.
TEST(PlusText, PixelFontUnderAPageScaleIsSizedInWorldUnits)
{
    Data s;
    // The box is scaled along with the text: its corner at 40 lands on pixel 10, and 40-pixel
    // letters fit between rows 10 and 20. At full size the ink would reach below row 22.
    s.u32(kBlueArgb).u32(0xFF).u32(2).rect(40, 40, 300, 300).text(u"II");
    const Picture p = renderPlus({record(U_PMR_SETPAGETRANSFORM, U_UT_Pixel, Data().f32(0.25f)), fontObject(0, 40),
                                  record(U_PMR_DRAWSTRING, kInlineColour | 0, s)});
    EXPECT_GT(inkCount(p, 10, 10, 30, 20), 5);
    EXPECT_EQ(inkCount(p, 0, 22, 100, 100), 0);
}

// An image object in slot 5 holding a metafile of `type` (U_MDT_*), drawn
// from its own pixels `source` into (20, 20)-(80, 80).
Picture metafileImage(std::uint32_t type, const std::vector<std::uint8_t>& metafile, const float (&source)[4])
{
    // The nested file's size comes before its bytes, and `type` tells the player how to read them,
    // so it has to match what the builder made.
    Data image;
    image.u32(kPlusGraphicsVersion).u32(U_IDT_Metafile).u32(type).u32(std::uint32_t(metafile.size())).append(metafile);
    return renderPlus({record(U_PMR_OBJECT, objectFlags(U_OT_Image, 5), image),
                       emfPlusDrawImage(5, source, {20, 20, 60, 60})});
}

// A placeable WMF 100 units (96 per inch) square, green in its right half.
std::vector<std::uint8_t> greenRightHalfWmf(bool placeable)
{
    WmfBuilder placed(0, 0, 100, 100, 96);
    WmfBuilder plain;
    WmfBuilder& b = placeable ? placed : plain;
    // A placeable file states its extent in its header. The plain one has none, so it sets a 100
    // by 100 window itself before drawing, to make the same coordinates mean the same place.
    if (!placeable) {
        b.add(U_WMRSETMAPMODE_set(U_MM_ANISOTROPIC));
        b.add(U_WMRSETWINDOWEXT_set(point16_set(100, 100)));
    }
    // The null pen keeps the rectangle free of an outline, which would otherwise put another
    // colour along its edges.
    b.select(b.pen(U_PS_NULL, 0, colorref3_set(0, 255, 0)));
    b.select(b.solidBrush(colorref3_set(0, 255, 0)));
    b.add(U_WMRRECTANGLE_set(U_RECT16{50, 0, 100, 100}));
    return b.finish();
}

TEST(PlusImages, MetafileImageHoldingAWmfIsPlayed)
{
    for (bool placeable : {true, false}) {
        // The 100 source units land on pixels 20-80, so the green half covers 50-80. That makes 70
        // green, 30 the empty half, and 90 outside the destination.
        const Picture p = metafileImage(placeable ? U_MDT_WmfPlaceable : U_MDT_Wmf, greenRightHalfWmf(placeable),
                                        {0, 0, 100, 100});
        EXPECT_TRUE(looksLike(p, 70, 50, kGreen)) << placeable;
        EXPECT_TRUE(looksLike(p, 30, 50, kClear)) << placeable;
        EXPECT_TRUE(looksLike(p, 90, 50, kClear)) << placeable;
    }
}

TEST(PlusImages, MetafileImageShowsOnlyItsSourceRectangle)
{
    // The right half alone, stretched over the whole destination.
    const Picture p = metafileImage(U_MDT_WmfPlaceable, greenRightHalfWmf(true), {50, 0, 50, 100});
    // Green at 25 is what shows the cropping: with the whole metafile drawn, that spot would lie
    // in its empty half. The samples at 10 and 90 check that the part cut off does not spill past
    // the destination.
    EXPECT_TRUE(looksLike(p, 25, 50, kGreen));
    EXPECT_TRUE(looksLike(p, 75, 50, kGreen));
    EXPECT_TRUE(looksLike(p, 10, 50, kClear));
    EXPECT_TRUE(looksLike(p, 90, 50, kClear));
}

TEST(PlusImages, MetafileImageHoldingAnEmfIsPlayed)
{
    EmfBuilder emf(100, 100);
    emf.fillRect(50, 0, 100, 100, colorref3_set(0, 255, 0));
    const Picture p = metafileImage(U_MDT_Emf, emf.finish(), {0, 0, 100, 100});
    EXPECT_TRUE(looksLike(p, 70, 50, kGreen));
    EXPECT_TRUE(looksLike(p, 30, 50, kClear));
}

// EMF+ files each drawing the one before as an image, the innermost a
// green fill: nested within the limit it shows, one deeper it does not.
std::vector<std::uint8_t> nestedPlusFiles(int depth)
{
    // With a depth of 0 this is the whole file. Each round copies it into an image object and
    // replaces it with a file drawing that image, so `depth` counts the images to be opened before
    // the green fill is reached.
    std::vector<std::uint8_t> file = emfPlusFile(100, {fillRect(kGreenArgb, 0, 0, 100, 100)});
    for (int i = 0; i < depth; ++i) {
        Data image;
        image.u32(kPlusGraphicsVersion).u32(U_IDT_Metafile).u32(U_MDT_EmfPlusOnly).u32(std::uint32_t(file.size()));
        image.append(file);
        // Source and destination are the full picture at each level, so the green arrives at the
        // centre unscaled however deep it began.
        file = emfPlusFile(100, {record(U_PMR_OBJECT, objectFlags(U_OT_Image, 5), image),
                                 emfPlusDrawImage(5, {0, 0, 100, 100}, {0, 0, 100, 100})});
    }
    return file;
}

TEST(PlusImages, MetafileImagesNestOnlySoDeep)
{
    constexpr int kMaxNesting = imaging::metafile::kMaxMetafileNesting;
    // The two depths lie on either side of the limit, so an error of one in the player's count
    // fails one of them. Past the limit the picture is still made, but without the innermost fill.
    EXPECT_TRUE(looksLike(render(nestedPlusFiles(kMaxNesting), 100, 100), 50, 50, kGreen));
    EXPECT_TRUE(looksLike(render(nestedPlusFiles(kMaxNesting + 1), 100, 100), 50, 50, kClear));
}

// Two glyphs placed at (5, 50) and (80, 50), 40 pixels high.
Picture driverString(std::uint32_t options)
{
    Data s;
    // The characters come before the positions, and there must be one position for each. Two
    // characters fill four bytes, so the points start aligned without padding.
    s.u32(kBlueArgb).u32(options).u32(0).u32(2).text(u"II").point(5, 50).point(80, 50);
    return renderPlus({fontObject(0, 40), record(U_PMR_DRAWDRIVERSTRING, kInlineColour | 0, s)});
}

TEST(PlusText, DrawDriverStringPlacesEachGlyph)
{
    const Picture p = driverString(U_DSO_CmapLookup);
    EXPECT_GT(inkCount(p, 0, 10, 25, 60), 15);
    // If the second glyph simply followed the first, ink would fall between 30 and 75. The blank
    // stretch shows that it was put at its own point.
    EXPECT_EQ(inkCount(p, 30, 0, 75, 100), 0);
    EXPECT_GT(inkCount(p, 78, 10, 100, 60), 15);
}

TEST(PlusText, DriverStringOfGlyphIndicesIsNotDrawn)
{
    // Without U_DSO_CmapLookup the two numbers are glyph indices of the font and not characters.
    // The player is expected to leave the picture blank instead of drawing them as letters.
    EXPECT_EQ(inkCount(driverString(0), 0, 0, 100, 100), 0);
}

}  // namespace
