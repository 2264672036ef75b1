#include "tests/support/CostlyRecords.h"

#include "tests/support/CostlyMetafiles.h"
#include "tests/support/MetafileFixtures.h"

#include <uemf.h>
#include <upmf.h>
#include <uwmf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

namespace testing_support {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Maker = std::function<Bytes()>;
// libuemf defines its record types and modes as int constants.
using Kinds = std::initializer_list<std::uint32_t>;

// The frame, in device pixels (EMF) or logical units at 96 to the inch
// (WMF): the picture decodes at about the largest side the player draws.
constexpr int kSide = 4000;
// Records that set a value are repeated this often: a few megabytes.
constexpr int kValueRepeats = 300'000;
// Records that draw over the whole frame, or copy state that grows.
constexpr int kDrawnRepeats = 20'000;
// Path brackets of long figures, each used once.
constexpr int kPathUses = 250;
// A clip of this many rectangles: rows of a few cells each, every other
// scanline.
constexpr int kFineClipRows = 2'000;
constexpr int kFineClipColumns = 4;
// The longest palette the player keeps.
constexpr int kLongPalette = 1'024;
// Crossing figures: points per record.
constexpr int kCrossingPoints = 2'000;
// Curves reaching this far out (16-bit coordinates) flatten into hundreds
// of points each.
constexpr int kFarOut = 32'000;
constexpr int kCurvePoints = 999'999;
// POLYDRAW's points: curves of three, their types a whole number of words.
constexpr int kPolyDrawPoints = 750'000;
// A pen this wide, drawn with XOR.
constexpr int kWidePen = 40;
// Text: an em as large as the frame, and the most characters a record
// draws.
constexpr int kHugeEm = kSide;
constexpr int kTextChars = 16'384;
constexpr int kTextRecords = 10;
constexpr int kSmallTextRecords = 60'000;
// Fonts created, each of its own face, selected and used for a character.
constexpr int kFaces = 20'000;
const U_COLORREF kInk{0x20, 0x80, 0xC0, 0};

U_RECTL rectl(int left, int top, int right, int bottom)
{
    return rectl_set(pointl_set(left, top), pointl_set(right, bottom));
}
const U_RECTL kWhole = rectl(0, 0, kSide, kSide);
const U_XFORM kIdentity = xform_set(1, 0, 0, 1, 0, 0);
U_RECT16 rect16(int left, int top, int right, int bottom)
{
    return U_RECT16_set(point16_set(std::int16_t(left), std::int16_t(top)),
                        point16_set(std::int16_t(right), std::int16_t(bottom)));
}
const U_RECT16 kWhole16 = rect16(0, 0, kSide, kSide);

std::uint32_t word(float f)
{
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// The rows of the fine clip, as rectangles of the frame.
std::vector<U_RECTL> fineRects()
{
    std::vector<U_RECTL> rects;
    for (int row = 0; row < kFineClipRows; ++row)
        for (int column = 0; column < kFineClipColumns; ++column) {
            const int width = kSide / kFineClipColumns;
            rects.push_back(rectl(column * width, 2 * row, column * width + width - 1, 2 * row + 1));
        }
    return rects;
}

struct RegionData {
    std::unique_ptr<U_RGNDATA, decltype(&std::free)> data{nullptr, &std::free};
};

RegionData fineRegion()
{
    std::vector<U_RECTL> rects = fineRects();
    RegionData r;
    r.data.reset(rgndata_set(rgndataheader_set(std::uint32_t(rects.size()), kWhole), rects.data()));
    return r;
}

// --------------------------------------------------------------- EMF

using EmfSetUp = std::function<void(EmfBuilder&)>;

Bytes emfFile(const EmfSetUp& build)
{
    EmfBuilder b(kSide, kSide);
    build(b);
    return b.finish();
}

// The set-up repeated records read.
void fineClip(EmfBuilder& b)
{
    const RegionData region = fineRegion();
    b.add(U_EMREXTSELECTCLIPRGN_set(U_RGN_COPY, region.data.get()));
}

constexpr std::uint32_t kPaletteSlot = 1;

char* emfPalette(std::uint32_t slot, int entries)
{
    std::vector<std::uint32_t> w = {slot, std::uint32_t(0x0300 | entries << 16)};
    for (int i = 0; i < entries; ++i)
        w.push_back(std::uint32_t(i * 0x010203) & 0x00FFFFFF);
    return emfRecord(U_EMR_CREATEPALETTE, w);
}

void longPalette(EmfBuilder& b)
{
    b.add(emfPalette(kPaletteSlot, kLongPalette));
    b.add(U_EMRSELECTPALETTE_set(kPaletteSlot));
}

// A hatched brush on an opaque background, a wide pen, and XOR: every
// fill and stroke at its costliest.
void costlyPaint(EmfBuilder& b)
{
    std::uint32_t brush = 0;
    b.add(createbrushindirect_set(&brush, b.handles(), logbrush_set(U_BS_HATCHED, kInk, U_HS_DIAGCROSS)));
    b.select(brush);
    b.select(b.pen(U_PS_SOLID, kWidePen, kInk));
    b.add(U_EMRSETBKMODE_set(U_OPAQUE));
    b.add(U_EMRSETROP2_set(U_R2_XORPEN));
}

// Room for repeated records, the set-up aside.
constexpr std::size_t kRoom = kMaxCostlyRecordsBytes - (std::size_t{512} << 10);

std::uint32_t emfRecordSize(const char* record)
{
    std::uint32_t size;
    std::memcpy(&size, record + offsetof(U_EMR, nSize), 4);
    return size;
}

// The records in turn, `times` in all or as many as fit the file with
// `used` bytes already in it; they are freed.
void emfInTurn(EmfBuilder& b, const std::vector<char*>& records, int times, std::size_t used = 0)
{
    for (int i = 0; i < times; ++i) {
        char* r = records[std::size_t(i) % records.size()];
        used += emfRecordSize(r);
        if (used > kRoom)
            break;
        b.add(emr_dup(r));
    }
    for (char* r : records)
        std::free(r);
}

Bytes emfRepeat(const EmfSetUp& setUp, const std::function<char*()>& record, int times)
{
    return emfFile([&](EmfBuilder& b) {
        setUp(b);
        emfInTurn(b, {record()}, times);
    });
}

Bytes emfValue(const std::function<char*()>& record)
{
    return emfRepeat([](EmfBuilder&) {}, record, kValueRepeats);
}

// Several forms of a record, taken in turn.
Bytes emfCycle(const EmfSetUp& setUp, const std::vector<std::function<char*()>>& forms, int times)
{
    return emfFile([&](EmfBuilder& b) {
        setUp(b);
        std::vector<char*> records;
        for (const auto& form : forms)
            records.push_back(form());
        emfInTurn(b, records, times);
    });
}

std::vector<U_POINTL> widen(const std::vector<U_POINT16>& p)
{
    std::vector<U_POINTL> out;
    for (const U_POINT16& q : p)
        out.push_back(pointl_set(q.x, q.y));
    return out;
}

// Points zigzagging from the top of the frame to the bottom, spread across
// it, or far beyond it on every side.
std::vector<U_POINT16> crossingPoints(int count, bool farOut)
{
    constexpr double kGoldenRatio = 1.6180339887498949;
    std::vector<U_POINT16> p(static_cast<std::size_t>(count));
    const double low = farOut ? -kFarOut : 0, high = farOut ? kFarOut : kSide - 1;
    for (int i = 0; i < count; ++i) {
        const double spread = std::fmod(i * kGoldenRatio, 1.0);
        p[std::size_t(i)] = point16_set(std::int16_t(low + spread * (high - low)), std::int16_t(i % 2 ? high : low));
    }
    return p;
}

// A far-reaching box: an ellipse in it flattens into many points.
const U_RECTL kFarBox = rectl(-1'000'000'000, -1'000'000'000, 1'000'000'000, 1'000'000'000);

// A 2 x 2 DIB of four colours, stretched over the frame by the blits.
Dib smallDib() { return dib24(2, 2, {0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF}); }
Dib smallAlphaDib() { return dib32(2, 2, {0x80800000, 0x40004000, 0xFF0000FF, 0x20202020}); }
// A 1-bit DIB as large as the frame: a few hundred kilobytes.
Dib frameDib()
{
    return dibIndexed(kSide, kSide, 1, {0x000000, 0xFFFFFF}, std::vector<std::uint8_t>(std::size_t(kSide) * kSide, 1));
}

char* stretchBlt(std::uint32_t rop, Dib* dib)
{
    return U_EMRSTRETCHBLT_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0), pointl_set(2, 2),
                               kIdentity, colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, rop,
                               dib ? dib->bitmapInfo() : nullptr, dib ? std::uint32_t(dib->pixels.size()) : 0,
                               dib ? dib->bits() : nullptr);
}

char* patBlt(std::uint32_t rop)
{
    return U_EMRBITBLT_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0), kIdentity,
                           colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, rop, nullptr, 0, nullptr);
}

// The raster operations that take each way through the blit.
const std::uint32_t kImageRops[] = {U_SRCCOPY, U_NOTSRCCOPY, U_SRCPAINT, U_SRCAND, U_SRCINVERT, U_MERGECOPY};
const std::uint32_t kPatternRops[] = {U_PATCOPY, U_PATINVERT, U_DSTINVERT, U_BLACKNESS};

std::vector<std::function<char*()>> imageBlits(const std::function<char*(std::uint32_t)>& blit)
{
    std::vector<std::function<char*()>> forms;
    for (std::uint32_t rop : kImageRops)
        forms.push_back([=] { return blit(rop); });
    return forms;
}

char* emfTextRecord(std::uint32_t type, int chars, bool large)
{
    std::vector<std::uint16_t> wide(std::size_t(chars) + 1, u'M');
    wide.back() = 0;
    std::vector<std::uint32_t> dx(std::size_t(chars), large ? 0 : 1);
    const std::uint32_t options = U_ETO_OPAQUE;
    if (type == U_EMR_SMALLTEXTOUT) {
        std::string narrow(std::size_t(chars), 'M');
        return U_EMRSMALLTEXTOUT_set(pointl_set(0, 0), std::uint32_t(chars), options | U_ETO_SMALL_CHARS,
                                     U_GM_COMPATIBLE, 1, 1, kWhole, narrow.c_str());
    }
    const bool ansi = type == U_EMR_EXTTEXTOUTA;
    std::string narrow(std::size_t(chars), 'M');
    char* text = emrtext_set(pointl_set(0, 0), std::uint32_t(chars), ansi ? 1 : 2,
                             ansi ? static_cast<void*>(narrow.data()) : static_cast<void*>(wide.data()), options,
                             kWhole, dx.data());
    char* record = ansi ? U_EMREXTTEXTOUTA_set(kWhole, U_GM_COMPATIBLE, 1, 1, reinterpret_cast<PU_EMRTEXT>(text))
                        : U_EMREXTTEXTOUTW_set(kWhole, U_GM_COMPATIBLE, 1, 1, reinterpret_cast<PU_EMRTEXT>(text));
    std::free(text);
    return record;
}

char* emfFont(std::uint32_t slot, const std::string& face, int em, int weight)
{
    std::unique_ptr<uint16_t, decltype(&std::free)> name(U_Utf8ToUtf16le(face.c_str(), 0, nullptr), &std::free);
    const U_LOGFONT lf = logfont_set(-em, 0, 0, 0, weight, 0, 0, 0, U_ANSI_CHARSET, U_OUT_DEFAULT_PRECIS,
                                     U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, name.get());
    const U_PANOSE noFit{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    U_LOGFONT_PANOSE elfw = logfont_panose_set(lf, name.get(), name.get(), 0, noFit);
    return U_EMREXTCREATEFONTINDIRECTW_set(slot, nullptr, reinterpret_cast<char*>(&elfw));
}

constexpr std::uint32_t kFontSlot = 2;

// Huge glyphs, every one over the whole frame, on an opaque background:
// `records` of `chars` characters, then `shortRecords` of one.
Bytes emfText(std::uint32_t type, int records, int chars, int shortRecords)
{
    return emfFile([&](EmfBuilder& b) {
        b.add(emfFont(kFontSlot, "Arial", kHugeEm, U_FW_NORMAL));
        b.add(U_EMRSELECTOBJECT_set(kFontSlot));
        b.add(U_EMRSETBKMODE_set(U_OPAQUE));
        emfInTurn(b, {emfTextRecord(type, chars, true)}, records);
        emfInTurn(b, {emfTextRecord(type, 1, true)}, shortRecords);
    });
}

// A path bracket around a figure, then the record that uses the path.
Bytes emfPathUse(char* (*use)())
{
    return emfFile([&](EmfBuilder& b) {
        costlyPaint(b);
        const std::vector<U_POINT16> p = crossingPoints(kCrossingPoints, false);
        const std::vector<U_POINT16> curves = crossingPoints(kCrossingPoints * 3 + 1, true);
        for (int i = 0; i < kPathUses; ++i) {
            b.add(U_EMRBEGINPATH_set());
            b.add(U_EMRPOLYGON16_set(kWhole, std::uint32_t(p.size()), p.data()));
            b.add(U_EMRPOLYBEZIER16_set(kWhole, std::uint32_t(curves.size()), curves.data()));
            b.add(U_EMRENDPATH_set());
            b.add(use());
        }
    });
}

// A long path of far-reaching curves, then the record over and over.
Bytes emfLongPath(char* (*record)())
{
    return emfFile([&](EmfBuilder& b) {
        const std::vector<U_POINT16> curves = crossingPoints(kCurvePoints / 4, true);
        b.add(U_EMRBEGINPATH_set());
        b.add(U_EMRPOLYBEZIER16_set(kWhole, std::uint32_t(curves.size()), curves.data()));
        b.add(U_EMRENDPATH_set());
        b.repeat(record(), kDrawnRepeats);
        b.add(U_EMRSTROKEPATH_set(kWhole));
    });
}

Bytes emfRegion(const std::function<char*(const RegionData&)>& record)
{
    return emfFile([&](EmfBuilder& b) {
        costlyPaint(b);
        const RegionData region = fineRegion();
        emfInTurn(b, {record(region)}, kDrawnRepeats);
    });
}

Bytes emfFigure(const std::function<char*()>& record, int times) { return emfRepeat(costlyPaint, record, times); }

// One record of far-reaching curves, and more of crossing ones.
Bytes emfCurves(bool small, bool to)
{
    return emfFile([&](EmfBuilder& b) {
        costlyPaint(b);
        const std::vector<U_POINT16> far = crossingPoints(kCurvePoints, true);
        const std::vector<U_POINTL> far32 = widen(far);
        if (small)
            b.add(to ? U_EMRPOLYBEZIERTO16_set(kWhole, std::uint32_t(far.size()), far.data())
                     : U_EMRPOLYBEZIER16_set(kWhole, std::uint32_t(far.size()), far.data()));
        else
            b.add(to ? U_EMRPOLYBEZIERTO_set(kWhole, std::uint32_t(far32.size()), far32.data())
                     : U_EMRPOLYBEZIER_set(kWhole, std::uint32_t(far32.size()), far32.data()));
    });
}

Bytes emfLines(std::uint32_t type)
{
    const std::vector<U_POINT16> p = crossingPoints(kCrossingPoints, false);
    const std::vector<U_POINTL> p32 = widen(p);
    const auto n = std::uint32_t(p.size());
    std::function<char*()> record;
    switch (type) {
    case U_EMR_POLYGON: record = [=] { return U_EMRPOLYGON_set(kWhole, n, p32.data()); }; break;
    case U_EMR_POLYLINE: record = [=] { return U_EMRPOLYLINE_set(kWhole, n, p32.data()); }; break;
    case U_EMR_POLYLINETO: record = [=] { return U_EMRPOLYLINETO_set(kWhole, n, p32.data()); }; break;
    case U_EMR_POLYGON16: record = [=] { return U_EMRPOLYGON16_set(kWhole, n, p.data()); }; break;
    case U_EMR_POLYLINE16: record = [=] { return U_EMRPOLYLINE16_set(kWhole, n, p.data()); }; break;
    default: record = [=] { return U_EMRPOLYLINETO16_set(kWhole, n, p.data()); }; break;
    }
    return emfFigure(record, kDrawnRepeats / 40);
}

Bytes emfPolyPoly(std::uint32_t type)
{
    constexpr int kParts = 20;
    const std::vector<U_POINT16> p = crossingPoints(kCrossingPoints, false);
    const std::vector<U_POINTL> p32 = widen(p);
    const std::vector<std::uint32_t> counts(kParts, kCrossingPoints / kParts);
    const auto n = std::uint32_t(p.size());
    std::function<char*()> record;
    switch (type) {
    case U_EMR_POLYPOLYLINE:
        record = [=] { return U_EMRPOLYPOLYLINE_set(kWhole, kParts, counts.data(), n, p32.data()); };
        break;
    case U_EMR_POLYPOLYGON:
        record = [=] { return U_EMRPOLYPOLYGON_set(kWhole, kParts, counts.data(), n, p32.data()); };
        break;
    case U_EMR_POLYPOLYLINE16:
        record = [=] { return U_EMRPOLYPOLYLINE16_set(kWhole, kParts, counts.data(), n, p.data()); };
        break;
    default: record = [=] { return U_EMRPOLYPOLYGON16_set(kWhole, kParts, counts.data(), n, p.data()); }; break;
    }
    return emfFigure(record, kDrawnRepeats / 40);
}

// POLYDRAW and POLYDRAW16 of curves reaching far beyond the frame, written
// field by field: libuemf's writers overrun their buffer at this size.
Bytes emfPolyDraw(bool small)
{
    const std::vector<U_POINT16> p = crossingPoints(kPolyDrawPoints, true);
    std::vector<std::uint32_t> words = {std::uint32_t(kWhole.left), std::uint32_t(kWhole.top),
                                        std::uint32_t(kWhole.right), std::uint32_t(kWhole.bottom),
                                        std::uint32_t(p.size())};
    for (const U_POINT16& q : p) {
        const auto x = std::uint32_t(std::int32_t(q.x)), y = std::uint32_t(std::int32_t(q.y));
        if (small) {
            words.push_back((x & 0xFFFF) | (y & 0xFFFF) << 16);
        } else {
            words.push_back(x);
            words.push_back(y);
        }
    }
    // The point types, four to a word.
    constexpr std::uint32_t kFourBezierTos = U_PT_BEZIERTO * 0x01010101u;
    words.insert(words.end(), p.size() / 4, kFourBezierTos);
    const std::uint32_t type = small ? U_EMR_POLYDRAW16 : U_EMR_POLYDRAW;
    return emfFigure([&] { return emfRecord(type, words); }, 1);
}

// Boxes over the whole frame and boxes reaching far beyond it, in turn.
Bytes emfBoxes(const std::function<char*(const U_RECTL&)>& record)
{
    return emfCycle(costlyPaint, {[&] { return record(kWhole); }, [&] { return record(kFarBox); }}, kDrawnRepeats);
}

Bytes emfBlits(const std::vector<std::function<char*()>>& forms) { return emfCycle(costlyPaint, forms, kDrawnRepeats); }

// Rectangles shaded across and down, and triangles, each over the whole
// frame.
Bytes emfGradients()
{
    constexpr int kShapes = 10'000;
    constexpr int kRecordsEach = 16;
    std::vector<U_TRIVERTEX> v = {
        {0, 0, 0xFF00, 0, 0, 0xFF00}, {kSide, kSide, 0, 0, 0xFF00, 0xFF00}, {0, kSide, 0, 0xFF00, 0, 0xFF00}};
    return emfFile([&](EmfBuilder& b) {
        for (std::uint32_t mode : Kinds{U_GRADIENT_FILL_RECT_H, U_GRADIENT_FILL_RECT_V, U_GRADIENT_FILL_TRIANGLE}) {
            const std::vector<std::uint32_t> shape = mode == U_GRADIENT_FILL_TRIANGLE
                                                         ? std::vector<std::uint32_t>{0, 1, 2}
                                                         : std::vector<std::uint32_t>{0, 1};
            std::vector<std::uint32_t> shapes;
            for (int i = 0; i < kShapes; ++i)
                shapes.insert(shapes.end(), shape.begin(), shape.end());
            b.repeat(U_EMRGRADIENTFILL_set(kWhole, 3, kShapes, mode, v.data(), shapes.data()), kRecordsEach);
        }
    });
}

std::map<std::uint32_t, Maker> emfMakers()
{
    std::map<std::uint32_t, Maker> m;
    auto value = [&](std::uint32_t type, std::function<char*()> record) { m[type] = [=] { return emfValue(record); }; };
    auto fields = [&](std::uint32_t type, std::vector<std::uint32_t> words) {
        value(type, [=] { return emfRecord(type, words); });
    };

    // Values of the state and kinds skipped: their records alone.
    fields(U_EMR_SETWINDOWEXTEX, {kSide, kSide});
    fields(U_EMR_SETWINDOWORGEX, {0, 0});
    fields(U_EMR_SETVIEWPORTEXTEX, {kSide, kSide});
    fields(U_EMR_SETVIEWPORTORGEX, {0, 0});
    fields(U_EMR_SETBRUSHORGEX, {1, 1});
    fields(U_EMR_SETMAPPERFLAGS, {1});
    fields(U_EMR_SETMAPMODE, {U_MM_TEXT});
    fields(U_EMR_SETBKMODE, {U_OPAQUE});
    fields(U_EMR_SETPOLYFILLMODE, {U_WINDING});
    fields(U_EMR_SETROP2, {U_R2_XORPEN});
    fields(U_EMR_SETSTRETCHBLTMODE, {U_HALFTONE});
    fields(U_EMR_SETTEXTALIGN, {U_TA_BASELINE});
    fields(U_EMR_SETCOLORADJUSTMENT, {24, 0, 0, 0, 10000, 10000, 10000, 0, 0, 0, 0, 0});
    fields(U_EMR_SETTEXTCOLOR, {0x00FF0000});
    fields(U_EMR_SETBKCOLOR, {0x0000FF00});
    fields(U_EMR_MOVETOEX, {10, 10});
    fields(U_EMR_SETMETARGN, {});
    fields(U_EMR_SCALEVIEWPORTEXTEX, {1, 1, 1, 1});
    fields(U_EMR_SCALEWINDOWEXTEX, {1, 1, 1, 1});
    value(U_EMR_SETWORLDTRANSFORM, [] { return U_EMRSETWORLDTRANSFORM_set(xform_set(1, 0.1f, 0.1f, 1, 0, 0)); });
    value(U_EMR_MODIFYWORLDTRANSFORM, [] { return U_EMRMODIFYWORLDTRANSFORM_set(kIdentity, U_MWT_LEFTMULTIPLY); });
    value(U_EMR_CREATEPEN, [] { return U_EMRCREATEPEN_set(3, logpen_set(U_PS_DASH, point_set(1, 0), kInk)); });
    value(U_EMR_CREATEBRUSHINDIRECT,
          [] { return U_EMRCREATEBRUSHINDIRECT_set(3, logbrush_set(U_BS_HATCHED, kInk, U_HS_CROSS)); });
    fields(U_EMR_DELETEOBJECT, {3});
    m[U_EMR_CREATEPALETTE] = [] {
        return emfRepeat([](EmfBuilder&) {}, [] { return emfPalette(4, kLongPalette); }, 2'000);
    };
    m[U_EMR_SETPALETTEENTRIES] = [] {
        std::vector<std::uint32_t> w = {kPaletteSlot, 0, kLongPalette};
        w.resize(w.size() + kLongPalette, 0x00102030);
        return emfRepeat(
            longPalette, [=] { return emfRecord(U_EMR_SETPALETTEENTRIES, w); }, 2'000);
    };
    fields(U_EMR_REALIZEPALETTE, {});
    fields(U_EMR_EXTFLOODFILL, {10, 10, 0, U_FLOODFILLSURFACE});
    fields(U_EMR_SETARCDIRECTION, {U_AD_CLOCKWISE});
    fields(U_EMR_SETMITERLIMIT, {word(4)});
    fields(U_EMR_SETICMMODE, {U_ICM_ON});
    fields(U_EMR_CREATECOLORSPACE, std::vector<std::uint32_t>(90, 0));
    fields(U_EMR_SETCOLORSPACE, {1});
    fields(U_EMR_DELETECOLORSPACE, {1});
    fields(U_EMR_PIXELFORMAT, std::vector<std::uint32_t>(10, 0));
    fields(U_EMR_SETLAYOUT, {0});
    fields(U_EMR_CREATECOLORSPACEW, std::vector<std::uint32_t>(150, 0));
    m[U_EMR_COMMENT] = [] {
        return emfRepeat([](EmfBuilder&) {},
                         [] { return emfRecord(U_EMR_COMMENT, std::vector<std::uint32_t>(256, 0x41)); }, 8'000);
    };
    value(U_EMR_EXTCREATEPEN, [] {
        std::vector<U_STYLEENTRY> dashes(16, 1);
        std::unique_ptr<U_EXTLOGPEN, decltype(&std::free)> pen(
            extlogpen_set(U_PS_USERSTYLE | U_PS_GEOMETRIC, 3, U_BS_SOLID, kInk, 0, 16, dashes.data()), &std::free);
        return U_EMREXTCREATEPEN_set(3, nullptr, 0, nullptr, pen.get());
    });

    // The path bracket's own records, around a long path.
    m[U_EMR_BEGINPATH] = [] { return emfLongPath(U_EMRBEGINPATH_set); };
    m[U_EMR_ENDPATH] = [] { return emfLongPath(U_EMRENDPATH_set); };
    m[U_EMR_CLOSEFIGURE] = [] {
        return emfFile([](EmfBuilder& b) {
            b.add(U_EMRBEGINPATH_set());
            b.add(U_EMRMOVETOEX_set(pointl_set(0, 0)));
            for (int i = 0; i < kValueRepeats / 2; ++i) {
                b.add(U_EMRLINETO_set(pointl_set(kSide, (i * 7) % kSide)));
                b.add(U_EMRCLOSEFIGURE_set());
            }
            b.add(U_EMRENDPATH_set());
            b.add(U_EMRSTROKEANDFILLPATH_set(kWhole));
        });
    };
    m[U_EMR_ABORTPATH] = [] { return emfLongPath(U_EMRABORTPATH_set); };
    m[U_EMR_FLATTENPATH] = [] { return emfLongPath(U_EMRFLATTENPATH_set); };
    m[U_EMR_WIDENPATH] = [] { return emfLongPath(U_EMRWIDENPATH_set); };
    m[U_EMR_FILLPATH] = [] { return emfPathUse([] { return U_EMRFILLPATH_set(kWhole); }); };
    m[U_EMR_STROKEANDFILLPATH] = [] { return emfPathUse([] { return U_EMRSTROKEANDFILLPATH_set(kWhole); }); };
    m[U_EMR_STROKEPATH] = [] { return emfPathUse([] { return U_EMRSTROKEPATH_set(kWhole); }); };
    m[U_EMR_SELECTCLIPPATH] = [] { return emfPathUse([] { return U_EMRSELECTCLIPPATH_set(U_RGN_XOR); }); };

    // State that grows, saved, restored and selected.
    auto savedState = [](EmfBuilder& b) {
        fineClip(b);
        longPalette(b);
    };
    m[U_EMR_SAVEDC] = m[U_EMR_RESTOREDC] = [=] {
        return emfCycle(savedState, {U_EMRSAVEDC_set, [] { return U_EMRRESTOREDC_set(-1); }}, 2 * kValueRepeats / 3);
    };
    m[U_EMR_SELECTOBJECT] = [=] {
        return emfRepeat(
            longPalette, [] { return U_EMRSELECTOBJECT_set(kPaletteSlot); }, kValueRepeats);
    };
    m[U_EMR_SELECTPALETTE] = [=] {
        return emfRepeat(
            longPalette, [] { return U_EMRSELECTPALETTE_set(kPaletteSlot); }, kValueRepeats);
    };
    m[U_EMR_RESIZEPALETTE] = [=] {
        return emfCycle(longPalette,
                        {[] { return U_EMRRESIZEPALETTE_set(kPaletteSlot, kLongPalette); },
                         [] { return U_EMRRESIZEPALETTE_set(kPaletteSlot, 1); }},
                        kValueRepeats);
    };

    // The clip, fine already, changed again and again.
    m[U_EMR_OFFSETCLIPRGN] = [] {
        return emfCycle(fineClip,
                        {[] { return U_EMROFFSETCLIPRGN_set(pointl_set(1, 0)); },
                         [] { return U_EMROFFSETCLIPRGN_set(pointl_set(-1, 0)); }},
                        kValueRepeats);
    };
    m[U_EMR_EXCLUDECLIPRECT] = [] {
        return emfRepeat(
            fineClip, [] { return U_EMREXCLUDECLIPRECT_set(rectl(-20, -20, -10, -10)); }, kValueRepeats);
    };
    m[U_EMR_INTERSECTCLIPRECT] = [] {
        return emfRepeat(
            fineClip, [] { return U_EMRINTERSECTCLIPRECT_set(kWhole); }, kValueRepeats);
    };
    m[U_EMR_EXTSELECTCLIPRGN] = [] {
        return emfRegion([](const RegionData& r) { return U_EMREXTSELECTCLIPRGN_set(U_RGN_COPY, r.data.get()); });
    };

    // Figures.
    for (std::uint32_t type :
         Kinds{U_EMR_POLYGON, U_EMR_POLYLINE, U_EMR_POLYLINETO, U_EMR_POLYGON16, U_EMR_POLYLINE16, U_EMR_POLYLINETO16})
        m[type] = [type] { return emfLines(type); };
    for (std::uint32_t type : Kinds{U_EMR_POLYPOLYLINE, U_EMR_POLYPOLYGON, U_EMR_POLYPOLYLINE16, U_EMR_POLYPOLYGON16})
        m[type] = [type] { return emfPolyPoly(type); };
    m[U_EMR_POLYBEZIER] = [] { return emfCurves(false, false); };
    m[U_EMR_POLYBEZIERTO] = [] { return emfCurves(false, true); };
    m[U_EMR_POLYBEZIER16] = [] { return emfCurves(true, false); };
    m[U_EMR_POLYBEZIERTO16] = [] { return emfCurves(true, true); };
    m[U_EMR_POLYDRAW] = [] { return emfPolyDraw(false); };
    m[U_EMR_POLYDRAW16] = [] { return emfPolyDraw(true); };
    m[U_EMR_LINETO] = [] {
        return emfCycle(costlyPaint,
                        {[] { return U_EMRLINETO_set(pointl_set(kSide, kSide)); },
                         [] { return U_EMRLINETO_set(pointl_set(0, 0)); }},
                        kValueRepeats);
    };
    m[U_EMR_ANGLEARC] = [] {
        return emfFigure([] { return U_EMRANGLEARC_set(pointl_set(kSide / 2, kSide / 2), 2'000'000'000u, 0, 3600); },
                         kDrawnRepeats);
    };
    m[U_EMR_ELLIPSE] = [] { return emfBoxes([](const U_RECTL& r) { return U_EMRELLIPSE_set(r); }); };
    m[U_EMR_RECTANGLE] = [] { return emfBoxes([](const U_RECTL& r) { return U_EMRRECTANGLE_set(r); }); };
    m[U_EMR_ROUNDRECT] = [] {
        return emfBoxes([](const U_RECTL& r) { return U_EMRROUNDRECT_set(r, sizel_set(r.right / 2, r.bottom / 2)); });
    };
    const U_POINTL start = pointl_set(kSide, kSide / 2), end = pointl_set(kSide / 2 + 1, 0);
    m[U_EMR_ARC] = [=] { return emfBoxes([=](const U_RECTL& r) { return U_EMRARC_set(r, start, end); }); };
    m[U_EMR_CHORD] = [=] { return emfBoxes([=](const U_RECTL& r) { return U_EMRCHORD_set(r, start, end); }); };
    m[U_EMR_PIE] = [=] { return emfBoxes([=](const U_RECTL& r) { return U_EMRPIE_set(r, start, end); }); };
    m[U_EMR_ARCTO] = [=] { return emfBoxes([=](const U_RECTL& r) { return U_EMRARCTO_set(r, start, end); }); };
    m[U_EMR_SETPIXELV] = [] {
        return emfRepeat([](EmfBuilder&) {}, [] { return U_EMRSETPIXELV_set(pointl_set(5, 5), kInk); }, kValueRepeats);
    };

    // Regions over the fine clip's rows.
    m[U_EMR_FILLRGN] = [] {
        return emfRegion([](const RegionData& r) { return U_EMRFILLRGN_set(kWhole, U_BLACK_BRUSH, r.data.get()); });
    };
    m[U_EMR_FRAMERGN] = [] {
        return emfRegion([](const RegionData& r) {
            return U_EMRFRAMERGN_set(kWhole, U_GRAY_BRUSH, sizel_set(30, 30), r.data.get());
        });
    };
    m[U_EMR_INVERTRGN] = [] { return emfRegion([](const RegionData& r) { return U_EMRINVERTRGN_set(r.data.get()); }); };
    m[U_EMR_PAINTRGN] = [] { return emfRegion([](const RegionData& r) { return U_EMRPAINTRGN_set(r.data.get()); }); };

    // Blits over the whole frame.
    m[U_EMR_BITBLT] = [] {
        std::vector<std::function<char*()>> forms;
        for (std::uint32_t rop : kPatternRops)
            forms.push_back([=] { return patBlt(rop); });
        forms.push_back([] {
            Dib d = frameDib();
            return U_EMRBITBLT_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0), kIdentity,
                                   colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, U_SRCINVERT, d.bitmapInfo(),
                                   std::uint32_t(d.pixels.size()), d.bits());
        });
        return emfCycle(costlyPaint, forms, 50);
    };
    m[U_EMR_STRETCHBLT] = [] {
        return emfBlits(imageBlits([](std::uint32_t rop) {
            Dib d = smallDib();
            return stretchBlt(rop, &d);
        }));
    };
    m[U_EMR_STRETCHDIBITS] = [] {
        return emfBlits(imageBlits([](std::uint32_t rop) {
            Dib d = smallDib();
            return U_EMRSTRETCHDIBITS_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0),
                                          pointl_set(2, 2), U_DIB_RGB_COLORS, rop, d.bitmapInfo(),
                                          std::uint32_t(d.pixels.size()), d.bits());
        }));
    };
    m[U_EMR_MASKBLT] = [] {
        return emfBlits({[] {
            Dib image = frameDib(), mask = frameDib();
            return U_EMRMASKBLT_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0), kIdentity,
                                    colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, pointl_set(0, 0), U_DIB_RGB_COLORS,
                                    std::uint32_t{(U_NOOP >> 16) & 0xFF} << 24 | U_SRCCOPY, image.bitmapInfo(),
                                    std::uint32_t(image.pixels.size()), image.bits(), mask.bitmapInfo(),
                                    std::uint32_t(mask.pixels.size()), mask.bits());
        }});
    };
    m[U_EMR_PLGBLT] = [] {
        return emfBlits({[] {
            Dib image = smallDib(), mask = smallDib();
            U_POINTL corners[3] = {pointl_set(kSide / 2, -kSide), pointl_set(2 * kSide, kSide / 2),
                                   pointl_set(-kSide, kSide / 2)};
            return U_EMRPLGBLT_set(kWhole, corners, pointl_set(0, 0), pointl_set(2, 2), kIdentity,
                                   colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, pointl_set(0, 0), U_DIB_RGB_COLORS,
                                   image.bitmapInfo(), std::uint32_t(image.pixels.size()), image.bits(),
                                   mask.bitmapInfo(), std::uint32_t(mask.pixels.size()), mask.bits());
        }});
    };
    m[U_EMR_SETDIBITSTODEVICE] = [] {
        return emfBlits({[] {
            Dib d = frameDib();
            return U_EMRSETDIBITSTODEVICE_set(kWhole, pointl_set(0, 0), pointl_set(0, 0), pointl_set(kSide, kSide),
                                              U_DIB_RGB_COLORS, 0, kSide, d.bitmapInfo(),
                                              std::uint32_t(d.pixels.size()), d.bits());
        }});
    };
    m[U_EMR_ALPHABLEND] = [] {
        return emfBlits({[] {
            Dib d = smallAlphaDib();
            U_BLEND blend{U_AC_SRC_GLOBAL, 0, 128, U_AC_SRC_ALPHA};
            return U_EMRALPHABLEND_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0),
                                       pointl_set(2, 2), kIdentity, colorref3_set(0, 0, 0), U_DIB_RGB_COLORS, blend,
                                       d.bitmapInfo(), std::uint32_t(d.pixels.size()), d.bits());
        }});
    };
    m[U_EMR_TRANSPARENTBLT] = [] {
        return emfBlits({[] {
            Dib d = smallDib();
            return U_EMRTRANSPARENTBLT_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0),
                                           pointl_set(2, 2), kIdentity, colorref3_set(0, 0, 0), U_DIB_RGB_COLORS,
                                           0x00FFFFFF, d.bitmapInfo(), std::uint32_t(d.pixels.size()), d.bits());
        }});
    };
    // Pattern brushes: bitmaps as large as the frame decoded, then small
    // ones filling it.
    for (std::uint32_t type : Kinds{U_EMR_CREATEMONOBRUSH, U_EMR_CREATEDIBPATTERNBRUSHPT})
        m[type] = [type] {
            return emfFile([type](EmfBuilder& b) {
                auto brush = [&](Dib& d) {
                    return type == U_EMR_CREATEMONOBRUSH
                               ? U_EMRCREATEMONOBRUSH_set(3, U_DIB_RGB_COLORS, d.bitmapInfo(),
                                                          std::uint32_t(d.pixels.size()), d.bits())
                               : U_EMRCREATEDIBPATTERNBRUSHPT_set(3, U_DIB_RGB_COLORS, d.bitmapInfo(),
                                                                  std::uint32_t(d.pixels.size()), d.bits());
                };
                Dib large = frameDib(), small = smallDib();
                // As many as the player decodes, and one more.
                b.repeat(brush(large), 5);
                b.add(U_EMRSETROP2_set(U_R2_XORPEN));
                for (int i = 0; i < kDrawnRepeats / 10; ++i) {
                    b.add(brush(small));
                    b.add(U_EMRSELECTOBJECT_set(3));
                    b.add(U_EMRRECTANGLE_set(kWhole));
                }
            });
        };

    m[U_EMR_GRADIENTFILL] = emfGradients;

    // Text, and fonts of many faces.
    for (std::uint32_t type : Kinds{U_EMR_EXTTEXTOUTA, U_EMR_EXTTEXTOUTW, U_EMR_SMALLTEXTOUT})
        m[type] = [type] { return emfText(type, kTextRecords, kTextChars, kSmallTextRecords); };
    m[U_EMR_EXTCREATEFONTINDIRECTW] = [] { return emfFonts(kFaces); };
    return m;
}

// --------------------------------------------------------------- WMF

using WmfSetUp = std::function<void(WmfBuilder&)>;

// The frame in logical units at 96 to the inch: a device pixel each.
constexpr int kWmfUnitsPerInch = 96;

Bytes wmfFile(const WmfSetUp& build)
{
    WmfBuilder b(0, 0, kSide, kSide, kWmfUnitsPerInch);
    build(b);
    return b.finish();
}

std::uint32_t wmfRecordSize(const char* record)
{
    std::uint32_t words;
    std::memcpy(&words, record, 4);
    return 2 * words;
}

void wmfInTurn(WmfBuilder& b, const std::vector<char*>& records, int times)
{
    std::size_t used = 0;
    for (int i = 0; i < times; ++i) {
        char* r = records[std::size_t(i) % records.size()];
        used += wmfRecordSize(r);
        if (used > kRoom)
            break;
        char* copy = static_cast<char*>(std::malloc(wmfRecordSize(r)));
        std::memcpy(copy, r, wmfRecordSize(r));
        b.add(copy);
    }
    for (char* r : records)
        std::free(r);
}

Bytes wmfCycle(const WmfSetUp& setUp, const std::vector<std::function<char*()>>& forms, int times)
{
    return wmfFile([&](WmfBuilder& b) {
        setUp(b);
        std::vector<char*> records;
        for (const auto& form : forms)
            records.push_back(form());
        wmfInTurn(b, records, times);
    });
}

Bytes wmfRepeat(const WmfSetUp& setUp, const std::function<char*()>& record, int times)
{
    return wmfCycle(setUp, {record}, times);
}

Bytes wmfValue(const std::function<char*()>& record)
{
    return wmfRepeat([](WmfBuilder&) {}, record, kValueRepeats);
}

// Objects take the lowest free slot: the set-ups create theirs first, in
// this order, and never delete them.
constexpr std::uint16_t kWmfBrushSlot = 0;
constexpr std::uint16_t kWmfPenSlot = 1;
constexpr std::uint16_t kWmfRegionSlot = 2;
constexpr std::uint16_t kWmfPaletteSlot = 3;

// The fine clip's rows as META_CREATEREGION's scans: count, top, bottom,
// the edges in pairs, the count again.
char* wmfFineRegion()
{
    constexpr std::uint16_t kEdges = 2 * kFineClipColumns;
    std::vector<std::uint16_t> scans;
    for (int row = 0; row < kFineClipRows; ++row) {
        scans.insert(scans.end(), {kEdges, std::uint16_t(2 * row), std::uint16_t(2 * row + 1)});
        for (int column = 0; column < kFineClipColumns; ++column) {
            const int width = kSide / kFineClipColumns;
            scans.push_back(std::uint16_t(column * width));
            scans.push_back(std::uint16_t(column * width + width - 1));
        }
        scans.push_back(kEdges);
    }
    // nextInChain, ObjectType 6, ObjectCount (two words), RegionSize,
    // ScanCount, MaxScan, BoundingRectangle, then the scans.
    constexpr std::uint16_t kRegionType = 6;
    std::vector<std::uint16_t> words = {
        0, kRegionType, 0, 0, std::uint16_t(22 + 2 * scans.size()), kFineClipRows, kEdges, 0, 0, kSide, kSide};
    words.insert(words.end(), scans.begin(), scans.end());
    constexpr std::uint16_t kCreateRegion = 0x06FF;
    return wmfRecord(kCreateRegion, words);
}

char* wmfPalette(int entries)
{
    std::vector<U_PLTNTRY> colours(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
        colours[std::size_t(i)] = U_PLTNTRY_set(colorref3_set(std::uint8_t(i), std::uint8_t(i / 4), 7));
    std::unique_ptr<U_PALETTE, decltype(&std::free)> palette(
        U_PLTENTRY_set(0x0300, std::uint16_t(entries), colours.data()), &std::free);
    return U_WMRCREATEPALETTE_set(palette.get());
}

// The costly paint, a region and a long palette, in their slots; the
// region is the clip.
void wmfSetUp(WmfBuilder& b)
{
    b.add(U_WMRCREATEBRUSHINDIRECT_set(U_WLOGBRUSH_set(U_BS_HATCHED, kInk, U_HS_DIAGCROSS)));
    b.add(U_WMRCREATEPENINDIRECT_set(U_PEN_set(U_PS_SOLID, kWidePen, kInk)));
    b.add(wmfFineRegion());
    b.add(wmfPalette(kLongPalette));
    b.add(U_WMRSELECTOBJECT_set(kWmfBrushSlot));
    b.add(U_WMRSELECTOBJECT_set(kWmfPenSlot));
    b.add(U_WMRSELECTPALETTE_set(kWmfPaletteSlot));
    b.add(U_WMRSETBKMODE_set(U_OPAQUE));
    b.add(U_WMRSETROP2_set(U_R2_XORPEN));
}

void wmfFineClip(WmfBuilder& b)
{
    wmfSetUp(b);
    b.add(U_WMRSELECTCLIPREGION_set(kWmfRegionSlot));
}

U_POINT16 point16(int x, int y) { return point16_set(std::int16_t(x), std::int16_t(y)); }
const U_RECT16 kFarBox16 = rect16(-kFarOut, -kFarOut, kFarOut, kFarOut);

Bytes wmfBoxes(const std::function<char*(const U_RECT16&)>& record)
{
    return wmfCycle(wmfSetUp, {[&] { return record(kWhole16); }, [&] { return record(kFarBox16); }}, kDrawnRepeats);
}

char* wmfDibRecord(std::uint16_t function, const std::vector<std::uint16_t>& words, Dib& d)
{
    std::vector<std::uint16_t> all = words;
    const std::size_t bytes = d.info.size() + d.pixels.size();
    std::vector<std::uint16_t> dib((bytes + 1) / 2, 0);
    std::memcpy(dib.data(), d.info.data(), d.info.size());
    std::memcpy(reinterpret_cast<std::uint8_t*>(dib.data()) + d.info.size(), d.pixels.data(), d.pixels.size());
    all.insert(all.end(), dib.begin(), dib.end());
    return wmfRecord(function, all);
}

char* wmfTextRecord(bool extended, int chars)
{
    const std::string text(std::size_t(chars), 'M');
    if (!extended)
        return U_WMRTEXTOUT_set(point16(0, 0), const_cast<char*>(text.c_str()));
    std::vector<std::int16_t> dx(std::size_t(chars), 0);
    return U_WMREXTTEXTOUT_set(point16(0, 0), std::int16_t(chars), U_ETO_OPAQUE, text.c_str(), dx.data(), kWhole16);
}

char* wmfFont(const std::string& face, int em, int weight)
{
    std::unique_ptr<U_FONT, decltype(&std::free)> font(
        U_FONT_set(std::int16_t(-em), 0, 0, 0, std::int16_t(weight), 0, 0, 0, U_ANSI_CHARSET, U_OUT_DEFAULT_PRECIS,
                   U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, const_cast<char*>(face.c_str())),
        &std::free);
    return U_WMRCREATEFONTINDIRECT_set(font.get());
}

Bytes wmfText(bool extended, int records, int chars, int shortRecords)
{
    return wmfFile([&](WmfBuilder& b) {
        b.add(wmfFont("Arial", kHugeEm, U_FW_NORMAL));
        b.add(U_WMRSELECTOBJECT_set(0));
        b.add(U_WMRSETBKMODE_set(U_OPAQUE));
        wmfInTurn(b, {wmfTextRecord(extended, chars)}, records);
        wmfInTurn(b, {wmfTextRecord(extended, 1)}, shortRecords);
    });
}

std::map<std::uint32_t, Maker> wmfMakers()
{
    std::map<std::uint32_t, Maker> m;
    auto value = [&](std::uint32_t type, std::function<char*()> record) { m[type] = [=] { return wmfValue(record); }; };
    auto both = [&](std::uint32_t type, std::function<char*()> a, std::function<char*()> b) {
        m[type] = [=] { return wmfCycle([](WmfBuilder&) {}, {a, b}, kValueRepeats); };
    };

    // Values of the state and kinds skipped.
    value(U_WMR_SETBKCOLOR, [] { return U_WMRSETBKCOLOR_set(kInk); });
    value(U_WMR_SETBKMODE, [] { return U_WMRSETBKMODE_set(U_OPAQUE); });
    value(U_WMR_SETMAPMODE, [] { return U_WMRSETMAPMODE_set(U_MM_ANISOTROPIC); });
    value(U_WMR_SETROP2, [] { return U_WMRSETROP2_set(U_R2_XORPEN); });
    value(U_WMR_SETRELABS, [] { return U_WMRSETRELABS_set(); });
    value(U_WMR_SETPOLYFILLMODE, [] { return U_WMRSETPOLYFILLMODE_set(U_WINDING); });
    value(U_WMR_SETSTRETCHBLTMODE, [] { return U_WMRSETSTRETCHBLTMODE_set(U_HALFTONE); });
    value(U_WMR_SETTEXTCHAREXTRA, [] { return U_WMRSETTEXTCHAREXTRA_set(3); });
    value(U_WMR_SETTEXTCOLOR, [] { return U_WMRSETTEXTCOLOR_set(kInk); });
    value(U_WMR_SETTEXTJUSTIFICATION, [] { return U_WMRSETTEXTJUSTIFICATION_set(1, 1); });
    value(U_WMR_SETWINDOWORG, [] { return U_WMRSETWINDOWORG_set(point16(0, 0)); });
    value(U_WMR_SETWINDOWEXT, [] { return U_WMRSETWINDOWEXT_set(point16(kSide, kSide)); });
    value(U_WMR_SETVIEWPORTORG, [] { return U_WMRSETVIEWPORTORG_set(point16(0, 0)); });
    value(U_WMR_SETVIEWPORTEXT, [] { return U_WMRSETVIEWPORTEXT_set(point16(kSide, kSide)); });
    both(
        U_WMR_OFFSETWINDOWORG, [] { return U_WMROFFSETWINDOWORG_set(point16(1, 1)); },
        [] { return U_WMROFFSETWINDOWORG_set(point16(-1, -1)); });
    value(U_WMR_SCALEWINDOWEXT, [] { return U_WMRSCALEWINDOWEXT_set(point16(1, 1), point16(1, 1)); });
    both(
        U_WMR_OFFSETVIEWPORTORG, [] { return U_WMROFFSETVIEWPORTORG_set(point16(1, 1)); },
        [] { return U_WMROFFSETVIEWPORTORG_set(point16(-1, -1)); });
    value(U_WMR_SCALEVIEWPORTEXT, [] { return U_WMRSCALEVIEWPORTEXT_set(point16(1, 1), point16(1, 1)); });
    value(U_WMR_MOVETO, [] { return U_WMRMOVETO_set(point16(10, 10)); });
    value(U_WMR_FLOODFILL, [] { return U_WMRFLOODFILL_set(U_FLOODFILLSURFACE, kInk, point16(10, 10)); });
    value(U_WMR_SETTEXTALIGN, [] { return U_WMRSETTEXTALIGN_set(U_TA_BASELINE); });
    // libuemf writes no records of the kinds outside the format's manual.
    constexpr std::uint16_t kDrawText = 0x062F, kCreateBitmapIndirect = 0x02FD, kCreateBitmap = 0x06FE;
    value(U_WMR_DRAWTEXT, [] { return wmfRecord(kDrawText, std::vector<std::uint16_t>(8, 1)); });
    value(U_WMR_SETMAPPERFLAGS, [] { return U_WMRSETMAPPERFLAGS_set(1); });
    value(U_WMR_REALIZEPALETTE, [] { return U_WMRREALIZEPALETTE_set(); });
    value(U_WMR_EXTFLOODFILL, [] { return U_WMREXTFLOODFILL_set(U_FLOODFILLSURFACE, kInk, point16(10, 10)); });
    value(U_WMR_ESCAPE, [] {
        const std::vector<std::uint8_t> data(2'000, 0x41);
        return U_WMRESCAPE_set(0x000F, std::uint16_t(data.size()), data.data());
    });
    value(U_WMR_DELETEOBJECT, [] { return U_WMRDELETEOBJECT_set(7); });
    // Objects made over and over, the table filling up with them.
    value(U_WMR_CREATEPENINDIRECT, [] { return U_WMRCREATEPENINDIRECT_set(U_PEN_set(U_PS_DASH, 1, kInk)); });
    value(U_WMR_CREATEBRUSHINDIRECT,
          [] { return U_WMRCREATEBRUSHINDIRECT_set(U_WLOGBRUSH_set(U_BS_HATCHED, kInk, U_HS_CROSS)); });
    value(U_WMR_CREATEPATTERNBRUSH, [] {
        constexpr std::uint16_t kCreatePatternBrush = 0x01F9;
        return wmfRecord(kCreatePatternBrush, std::vector<std::uint16_t>(20, 1));
    });
    value(U_WMR_CREATEBITMAPINDIRECT,
          [] { return wmfRecord(kCreateBitmapIndirect, std::vector<std::uint16_t>(8, 1)); });
    value(U_WMR_CREATEBITMAP, [] { return wmfRecord(kCreateBitmap, std::vector<std::uint16_t>(8, 1)); });
    m[U_WMR_CREATEPALETTE] = [] {
        return wmfRepeat([](WmfBuilder&) {}, [] { return wmfPalette(kLongPalette); }, 2'000);
    };
    m[U_WMR_CREATEREGION] = [] { return wmfRepeat([](WmfBuilder&) {}, wmfFineRegion, kDrawnRepeats); };
    for (std::uint32_t type : Kinds{U_WMR_SETPALENTRIES, U_WMR_ANIMATEPALETTE})
        m[type] = [type] {
            return wmfRepeat(
                wmfSetUp,
                [type] {
                    std::vector<U_PLTNTRY> colours(kLongPalette, U_PLTNTRY_set(kInk));
                    std::unique_ptr<U_PALETTE, decltype(&std::free)> palette(
                        U_PLTENTRY_set(0, kLongPalette, colours.data()), &std::free);
                    return type == U_WMR_SETPALENTRIES ? U_WMRSETPALENTRIES_set(palette.get())
                                                       : U_WMRANIMATEPALETTE_set(palette.get());
                },
                2'000);
        };

    // State that grows, saved, restored and selected.
    m[U_WMR_SAVEDC] = m[U_WMR_RESTOREDC] = [] {
        return wmfCycle(wmfFineClip, {U_WMRSAVEDC_set, [] { return U_WMRRESTOREDC_set(-1); }}, kValueRepeats);
    };
    m[U_WMR_SELECTOBJECT] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRSELECTOBJECT_set(kWmfPaletteSlot); }, kValueRepeats);
    };
    m[U_WMR_SELECTPALETTE] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRSELECTPALETTE_set(kWmfPaletteSlot); }, kValueRepeats);
    };
    m[U_WMR_RESIZEPALETTE] = [] {
        constexpr std::uint16_t kResizePalette = 0x0139;
        return wmfCycle(
            wmfSetUp,
            {[] { return wmfRecord(kResizePalette, {kLongPalette}); }, [] { return wmfRecord(kResizePalette, {1}); }},
            kValueRepeats);
    };

    // The clip.
    m[U_WMR_OFFSETCLIPRGN] = [] {
        return wmfCycle(wmfFineClip,
                        {[] { return U_WMROFFSETCLIPRGN_set(point16(1, 0)); },
                         [] { return U_WMROFFSETCLIPRGN_set(point16(-1, 0)); }},
                        kValueRepeats);
    };
    m[U_WMR_EXCLUDECLIPRECT] = [] {
        return wmfRepeat(
            wmfFineClip, [] { return U_WMREXCLUDECLIPRECT_set(rect16(-20, -20, -10, -10)); }, kValueRepeats);
    };
    m[U_WMR_INTERSECTCLIPRECT] = [] {
        return wmfRepeat(
            wmfFineClip, [] { return U_WMRINTERSECTCLIPRECT_set(kWhole16); }, kValueRepeats);
    };
    m[U_WMR_SELECTCLIPREGION] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRSELECTCLIPREGION_set(kWmfRegionSlot); }, kValueRepeats);
    };

    // Figures.
    m[U_WMR_LINETO] = [] {
        return wmfCycle(
            wmfSetUp,
            {[] { return U_WMRLINETO_set(point16(kSide, kSide)); }, [] { return U_WMRLINETO_set(point16(0, 0)); }},
            kValueRepeats);
    };
    const U_POINT16 start = point16(kSide, kSide / 2), end = point16(kSide / 2 + 1, 0);
    m[U_WMR_ARC] = [=] { return wmfBoxes([=](const U_RECT16& r) { return U_WMRARC_set(start, end, r); }); };
    m[U_WMR_PIE] = [=] { return wmfBoxes([=](const U_RECT16& r) { return U_WMRPIE_set(start, end, r); }); };
    m[U_WMR_CHORD] = [=] { return wmfBoxes([=](const U_RECT16& r) { return U_WMRCHORD_set(start, end, r); }); };
    m[U_WMR_ELLIPSE] = [] { return wmfBoxes([](const U_RECT16& r) { return U_WMRELLIPSE_set(r); }); };
    m[U_WMR_RECTANGLE] = [] { return wmfBoxes([](const U_RECT16& r) { return U_WMRRECTANGLE_set(r); }); };
    m[U_WMR_ROUNDRECT] = [] {
        return wmfBoxes([](const U_RECT16& r) {
            return U_WMRROUNDRECT_set(std::int16_t(r.right / 2), std::int16_t(r.bottom / 2), r);
        });
    };
    const std::vector<U_POINT16> crossing = crossingPoints(kCrossingPoints, false);
    m[U_WMR_POLYGON] = [=] {
        return wmfRepeat(
            wmfSetUp, [=] { return U_WMRPOLYGON_set(std::uint16_t(crossing.size()), crossing.data()); }, kDrawnRepeats);
    };
    m[U_WMR_POLYLINE] = [=] {
        return wmfRepeat(
            wmfSetUp, [=] { return U_WMRPOLYLINE_set(std::uint16_t(crossing.size()), crossing.data()); },
            kDrawnRepeats);
    };
    m[U_WMR_POLYPOLYGON] = [=] {
        constexpr int kParts = 20;
        const std::vector<std::uint16_t> counts(kParts, kCrossingPoints / kParts);
        return wmfRepeat(
            wmfSetUp, [=] { return U_WMRPOLYPOLYGON_set(kParts, counts.data(), crossing.data()); }, kDrawnRepeats);
    };

    // Blits and pixels over the whole frame.
    m[U_WMR_SETPIXEL] = [] {
        return wmfRepeat([](WmfBuilder&) {}, [] { return U_WMRSETPIXEL_set(kInk, point16(5, 5)); }, kValueRepeats);
    };
    auto patterns = [](std::function<char*(std::uint32_t)> blit) {
        std::vector<std::function<char*()>> forms;
        for (std::uint32_t rop : kPatternRops)
            forms.push_back([=] { return blit(rop); });
        return forms;
    };
    m[U_WMR_PATBLT] = [=] {
        return wmfCycle(wmfSetUp, patterns([](std::uint32_t rop) {
                            return U_WMRPATBLT_set(point16(0, 0), point16(kSide, kSide), rop);
                        }),
                        kDrawnRepeats);
    };
    m[U_WMR_BITBLT] = [=] {
        return wmfCycle(wmfSetUp, patterns([](std::uint32_t rop) {
                            return U_WMRBITBLT_set(point16(0, 0), point16(kSide, kSide), point16(0, 0), rop, nullptr);
                        }),
                        kDrawnRepeats);
    };
    m[U_WMR_STRETCHBLT] = [=] {
        return wmfCycle(wmfSetUp, patterns([](std::uint32_t rop) {
                            return U_WMRSTRETCHBLT_set(point16(0, 0), point16(kSide, kSide), point16(0, 0),
                                                       point16(2, 2), rop, nullptr);
                        }),
                        kDrawnRepeats);
    };
    m[U_WMR_DIBSTRETCHBLT] = [] {
        return wmfCycle(wmfSetUp, imageBlits([](std::uint32_t rop) {
                            Dib d = smallDib();
                            return U_WMRDIBSTRETCHBLT_set(point16(0, 0), point16(kSide, kSide), point16(0, 0),
                                                          point16(2, 2), rop, d.bitmapInfo(),
                                                          std::uint32_t(d.pixels.size()), d.bits());
                        }),
                        kDrawnRepeats);
    };
    m[U_WMR_STRETCHDIB] = [] {
        return wmfCycle(wmfSetUp, imageBlits([](std::uint32_t rop) {
                            Dib d = smallDib();
                            return U_WMRSTRETCHDIB_set(point16(0, 0), point16(kSide, kSide), point16(0, 0),
                                                       point16(2, 2), U_DIB_RGB_COLORS, rop, d.bitmapInfo(),
                                                       std::uint32_t(d.pixels.size()), d.bits());
                        }),
                        kDrawnRepeats);
    };
    // Blits one to one need bitmaps as large as the frame.
    m[U_WMR_DIBBITBLT] = [] {
        return wmfRepeat(
            wmfSetUp,
            [] {
                Dib d = frameDib();
                return U_WMRDIBBITBLT_set(point16(0, 0), point16(kSide, kSide), point16(0, 0), U_SRCINVERT,
                                          d.bitmapInfo(), std::uint32_t(d.pixels.size()), d.bits());
            },
            kDrawnRepeats);
    };
    m[U_WMR_SETDIBTODEV] = [] {
        return wmfRepeat(
            wmfSetUp,
            [] {
                Dib d = frameDib();
                constexpr std::uint16_t kSetDibToDev = 0x0D33;
                // ColorUse, ScanCount, StartScan, yDib, xDib,
                // Height, Width, yDest, xDest.
                return wmfDibRecord(kSetDibToDev, {U_DIB_RGB_COLORS, kSide, 0, 0, 0, kSide, kSide, 0, 0}, d);
            },
            kDrawnRepeats);
    };
    m[U_WMR_DIBCREATEPATTERNBRUSH] = [] {
        return wmfFile([](WmfBuilder& b) {
            Dib large = frameDib(), small = smallDib();
            wmfInTurn(b,
                      {U_WMRDIBCREATEPATTERNBRUSH_set(U_BS_DIBPATTERNPT, U_DIB_RGB_COLORS, large.bitmapInfo(),
                                                      std::uint32_t(large.pixels.size()), large.bits(), nullptr)},
                      5);
            b.add(U_WMRSETROP2_set(U_R2_XORPEN));
            std::vector<char*> uses = {
                U_WMRDIBCREATEPATTERNBRUSH_set(U_BS_DIBPATTERNPT, U_DIB_RGB_COLORS, small.bitmapInfo(),
                                               std::uint32_t(small.pixels.size()), small.bits(), nullptr),
                U_WMRSELECTOBJECT_set(5), U_WMRRECTANGLE_set(kWhole16), U_WMRDELETEOBJECT_set(5)};
            wmfInTurn(b, uses, kDrawnRepeats);
        });
    };

    // Regions over the fine clip's rows.
    m[U_WMR_FILLREGION] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRFILLREGION_set(kWmfRegionSlot, kWmfBrushSlot); }, kDrawnRepeats);
    };
    m[U_WMR_FRAMEREGION] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRFRAMEREGION_set(kWmfRegionSlot, kWmfBrushSlot, 30, 30); }, kDrawnRepeats);
    };
    m[U_WMR_INVERTREGION] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRINVERTREGION_set(kWmfRegionSlot); }, kDrawnRepeats);
    };
    m[U_WMR_PAINTREGION] = [] {
        return wmfRepeat(
            wmfSetUp, [] { return U_WMRPAINTREGION_set(kWmfRegionSlot); }, kDrawnRepeats);
    };

    // Text, and fonts of many faces.
    m[U_WMR_TEXTOUT] = [] { return wmfText(false, kTextRecords, kTextChars, kSmallTextRecords); };
    m[U_WMR_EXTTEXTOUT] = [] { return wmfText(true, kTextRecords, kTextChars, kSmallTextRecords); };
    m[U_WMR_CREATEFONTINDIRECT] = [] { return wmfFonts(kFaces); };
    return m;
}

// --------------------------------------------------------------- EMF+

using Records = std::vector<Bytes>;

Bytes plus(std::uint16_t type, std::uint16_t flags, const RecordData& data = RecordData())
{
    return emfPlusRecord(std::uint16_t(type | U_PMR_RECFLAG), flags, data.bytes());
}

std::uint16_t objectFlags(std::uint16_t kind, std::uint16_t slot) { return std::uint16_t(kind << 8 | slot); }

// Slots of the set-up's objects.
constexpr std::uint16_t kPlusBrushSlot = 1;
constexpr std::uint16_t kPlusPenSlot = 2;
constexpr std::uint16_t kPlusPathSlot = 3;
constexpr std::uint16_t kPlusFontSlot = 4;
constexpr std::uint16_t kPlusImageSlot = 5;
constexpr std::uint16_t kPlusLargeImageSlot = 6;
constexpr std::uint16_t kPlusRegionSlot = 7;
constexpr std::uint16_t kPlusLongPathSlot = 8;
// A path object of most of the file.
constexpr int kLongPlusPath = 500'000;
constexpr std::uint32_t kPlusInk = 0xFF2080C0;
constexpr std::uint16_t kColourInline = U_PPF_B;

RecordData hatchBrush()
{
    return RecordData()
        .u32(kPlusGraphicsVersion)
        .u32(U_BT_HatchFill)
        .u32(U_HSP_DiagonalCross)
        .u32(kPlusInk)
        .u32(0x80FFFFFF);
}

// A closed zigzag path object of `points` crossing the frame, or far
// beyond it on every side with its points as Bezier controls.
RecordData zigzagPath(int points, bool curves)
{
    const std::vector<U_POINT16> p = crossingPoints(points, curves);
    RecordData d;
    d.u32(kPlusGraphicsVersion).u32(std::uint32_t(points)).u16(0).u16(0);
    for (const U_POINT16& q : p)
        d.point(q.x, q.y);
    for (int i = 0; i < points; ++i) {
        const std::uint8_t kind = i == 0 ? U_PPT_Start : curves ? U_PPT_Bezier : U_PPT_Line;
        d.u8(i + 1 == points ? std::uint8_t(kind | U_PTP_CloseSubpath) : kind);
    }
    while (d.bytes().size() % 4)
        d.u8(0);
    return d;
}

RecordData fontData(float em)
{
    return RecordData().u32(kPlusGraphicsVersion).f32(em).u32(U_UT_Pixel).u32(0).u32(0).u32(5).text(u"Arial").u16(0);
}

// Hatched brush, wide pen, crossing path, huge font, a small picture and a
// large one, a region combining two crossing zigzags.
Records plusSetUp()
{
    Records r;
    r.push_back(plus(U_PMR_OBJECT, objectFlags(U_OT_Brush, kPlusBrushSlot), hatchBrush()));
    r.push_back(plus(U_PMR_OBJECT, objectFlags(U_OT_Pen, kPlusPenSlot),
                     RecordData()
                         .u32(kPlusGraphicsVersion)
                         .u32(0)
                         .u32(0)
                         .u32(U_UT_World)
                         .f32(kWidePen)
                         .append(hatchBrush().bytes())));
    r.push_back(plus(U_PMR_OBJECT, objectFlags(U_OT_Path, kPlusPathSlot), zigzagPath(kCrossingPoints, false)));
    r.push_back(plus(U_PMR_OBJECT, objectFlags(U_OT_Font, kPlusFontSlot), fontData(kHugeEm)));
    r.push_back(emfPlusImageObject(kPlusImageSlot, blankPng(2, 2), 2, 2));
    constexpr int kLargeSide = 4'000;
    r.push_back(emfPlusImageObject(kPlusLargeImageSlot, blankPng(kLargeSide, kLargeSide), kLargeSide, kLargeSide));
    return r;
}

// The set-up's records, then the forms in turn as often as `times` or the
// file allows, all in one comment.
Bytes plusCycle(const Records& setUp, const Records& forms, int times)
{
    Records all = setUp;
    std::size_t used = 0;
    for (const Bytes& r : all)
        used += r.size();
    for (int i = 0; i < times; ++i) {
        const Bytes& r = forms[std::size_t(i) % forms.size()];
        used += r.size();
        if (used > kRoom)
            break;
        all.push_back(r);
    }
    return emfPlusFile(kSide, all);
}

Bytes plusValue(const Bytes& record) { return plusCycle({}, {record}, kValueRepeats); }

Bytes plusDrawn(const Records& forms) { return plusCycle(plusSetUp(), forms, kDrawnRepeats); }

// A clip of a crossing path, fine enough to be costly and kept.
Records plusClipped()
{
    Records r = plusSetUp();
    r.push_back(plus(U_PMR_OBJECT, objectFlags(U_OT_Path, kPlusRegionSlot), zigzagPath(kCrossingPoints, false)));
    r.push_back(plus(U_PMR_SETCLIPPATH, std::uint16_t(U_CM_Replace << 8 | kPlusRegionSlot)));
    return r;
}

RecordData rectData(float x, float y, float w, float h) { return RecordData().rect(x, y, w, h); }

std::map<std::uint32_t, Maker> plusMakers()
{
    std::map<std::uint32_t, Maker> m;
    auto value = [&](std::uint32_t type, std::uint16_t flags, RecordData data) {
        m[type] = [=] { return plusValue(plus(std::uint16_t(type), flags, data)); };
    };
    value(U_PMR_HEADER, 0, RecordData().u32(kPlusGraphicsVersion).u32(1).u32(96).u32(96));
    value(U_PMR_ENDOFFILE, 0, RecordData());
    value(U_PMR_COMMENT, 0, RecordData().append(Bytes(1'000, 0x41)));
    value(U_PMR_GETDC, 0, RecordData());
    value(U_PMR_MULTIFORMATSTART, 0, RecordData().u32(1).u32(0));
    value(U_PMR_MULTIFORMATSECTION, 0, RecordData());
    value(U_PMR_MULTIFORMATEND, 0, RecordData());
    for (std::uint32_t type :
         Kinds{U_PMR_SETRENDERINGORIGIN, U_PMR_SETANTIALIASMODE, U_PMR_SETTEXTRENDERINGHINT, U_PMR_SETTEXTCONTRAST,
          U_PMR_SETINTERPOLATIONMODE, U_PMR_SETPIXELOFFSETMODE, U_PMR_SETCOMPOSITINGMODE, U_PMR_SETCOMPOSITINGQUALITY})
        value(type, 1, RecordData().u32(1).u32(1));
    value(U_PMR_SETWORLDTRANSFORM, 0, RecordData().f32(1).f32(0.1f).f32(0.1f).f32(1).f32(0).f32(0));
    value(U_PMR_RESETWORLDTRANSFORM, 0, RecordData());
    value(U_PMR_MULTIPLYWORLDTRANSFORM, 0, RecordData().f32(1).f32(0).f32(0).f32(1).f32(0).f32(0));
    value(U_PMR_TRANSLATEWORLDTRANSFORM, 0, RecordData().f32(0).f32(0));
    value(U_PMR_SCALEWORLDTRANSFORM, 0, RecordData().f32(1).f32(1));
    value(U_PMR_ROTATEWORLDTRANSFORM, 0, RecordData().f32(0));
    value(U_PMR_SETPAGETRANSFORM, U_UT_Pixel, RecordData().f32(1));
    for (std::uint32_t type :
         Kinds{U_PMR_STROKEFILLPATH, U_PMR_SERIALIZABLEOBJECT, U_PMR_SETTSGRAPHICS, U_PMR_SETTSCLIP})
        value(type, 0, RecordData().append(Bytes(40, 1)));

    // Objects defined again and again: paths, and regions combining two
    // crossing zigzags.
    m[U_PMR_OBJECT] = [] {
        const RecordData across = zigzagPath(300, false);
        RecordData region;
        region.u32(kPlusGraphicsVersion).u32(2).u32(U_RNDT_Xor);
        for (int i = 0; i < 2; ++i)
            region.u32(U_RNDT_Path).u32(std::uint32_t(across.bytes().size())).append(across.bytes());
        return plusCycle({},
                         {plus(U_PMR_OBJECT, objectFlags(U_OT_Path, 0), zigzagPath(kCrossingPoints, false)),
                          plus(U_PMR_OBJECT, objectFlags(U_OT_Region, 1), region)},
                         kDrawnRepeats);
    };
    m[U_PMR_CLEAR] = [] { return plusValue(plus(U_PMR_CLEAR, 0, RecordData().u32(kPlusInk))); };

    // Shapes over the whole frame, or far beyond it.
    auto shapes = [&](std::uint32_t fillType, std::uint32_t drawType, std::function<RecordData(bool)> shape) {
        m[fillType] = [=] {
            return plusDrawn(
                {plus(std::uint16_t(fillType), 0, RecordData().u32(kPlusBrushSlot).append(shape(false).bytes())),
                 plus(std::uint16_t(fillType), 0, RecordData().u32(kPlusBrushSlot).append(shape(true).bytes()))});
        };
        if (drawType)
            m[drawType] = [=] {
                return plusDrawn({plus(std::uint16_t(drawType), kPlusPenSlot, shape(false)),
                                  plus(std::uint16_t(drawType), kPlusPenSlot, shape(true))});
            };
    };
    auto box = [](bool far) { return far ? rectData(-1e7f, -1e7f, 2e7f, 2e7f) : rectData(0, 0, kSide, kSide); };
    shapes(U_PMR_FILLELLIPSE, U_PMR_DRAWELLIPSE, box);
    shapes(U_PMR_FILLPIE, U_PMR_DRAWPIE,
           [=](bool far) { return RecordData().f32(10).f32(300).append(box(far).bytes()); });
    m[U_PMR_DRAWARC] = [=] {
        return plusDrawn({plus(U_PMR_DRAWARC, kPlusPenSlot, RecordData().f32(10).f32(300).append(box(false).bytes())),
                          plus(U_PMR_DRAWARC, kPlusPenSlot, RecordData().f32(10).f32(300).append(box(true).bytes()))});
    };
    auto rects = [](bool) {
        RecordData d;
        d.u32(2'000);
        for (int i = 0; i < 2'000; ++i)
            d.rect(0, 0, kSide, kSide);
        return d;
    };
    shapes(U_PMR_FILLRECTS, U_PMR_DRAWRECTS, rects);
    auto points = [](bool far) {
        const std::vector<U_POINT16> p = crossingPoints(kCrossingPoints, far);
        RecordData d;
        d.u32(std::uint32_t(p.size()));
        for (const U_POINT16& q : p)
            d.point(q.x, q.y);
        return d;
    };
    m[U_PMR_FILLPOLYGON] = [=] {
        return plusDrawn({plus(U_PMR_FILLPOLYGON, 0, RecordData().u32(kPlusBrushSlot).append(points(false).bytes()))});
    };
    m[U_PMR_DRAWLINES] = [=] { return plusDrawn({plus(U_PMR_DRAWLINES, kPlusPenSlot, points(false))}); };
    m[U_PMR_FILLCLOSEDCURVE] = [=] {
        return plusDrawn(
            {plus(U_PMR_FILLCLOSEDCURVE, 0, RecordData().u32(kPlusBrushSlot).f32(0.5f).append(points(true).bytes()))});
    };
    m[U_PMR_DRAWCLOSEDCURVE] = [=] {
        return plusDrawn(
            {plus(U_PMR_DRAWCLOSEDCURVE, kPlusPenSlot, RecordData().f32(0.5f).append(points(true).bytes()))});
    };
    m[U_PMR_DRAWCURVE] = [=] {
        return plusDrawn({plus(U_PMR_DRAWCURVE, kPlusPenSlot,
                               RecordData().f32(0.5f).u32(0).u32(kCrossingPoints - 1).append(points(true).bytes()))});
    };
    m[U_PMR_DRAWBEZIERS] = [=] {
        RecordData d;
        const std::vector<U_POINT16> p = crossingPoints(kCurvePoints / 4 * 3 + 1, true);
        d.u32(std::uint32_t(p.size()));
        for (const U_POINT16& q : p)
            d.point(q.x, q.y);
        return plusDrawn({plus(U_PMR_DRAWBEZIERS, kPlusPenSlot, d)});
    };
    m[U_PMR_FILLPATH] = [] {
        return plusDrawn({plus(U_PMR_FILLPATH, kPlusPathSlot, RecordData().u32(kPlusBrushSlot))});
    };
    m[U_PMR_DRAWPATH] = [] { return plusDrawn({plus(U_PMR_DRAWPATH, kPlusPathSlot, RecordData().u32(kPlusPenSlot))}); };
    m[U_PMR_FILLREGION] = [] {
        return plusCycle(plusClipped(), {plus(U_PMR_FILLREGION, kPlusRegionSlot, RecordData().u32(kPlusBrushSlot))},
                         kDrawnRepeats);
    };

    // Pictures: a small one over the whole frame, a large one shrunk.
    m[U_PMR_DRAWIMAGE] = [] {
        return plusDrawn({emfPlusDrawImage(kPlusImageSlot, {0, 0, 2, 2}, {0, 0, kSide, kSide}),
                          emfPlusDrawImage(kPlusLargeImageSlot, {0, 0, 4'000, 4'000}, {0, 0, 8, 8})});
    };
    m[U_PMR_DRAWIMAGEPOINTS] = [] {
        auto draw = [](std::uint16_t slot, float side, float x0, float y0, float x1, float y1, float x2, float y2) {
            return plus(U_PMR_DRAWIMAGEPOINTS, slot,
                        RecordData()
                            .u32(0)
                            .u32(U_UT_Pixel)
                            .rect(0, 0, side, side)
                            .u32(3)
                            .point(x0, y0)
                            .point(x1, y1)
                            .point(x2, y2));
        };
        return plusDrawn({draw(kPlusImageSlot, 2, kSide / 2, -kSide, 2 * kSide, kSide / 2, -kSide, kSide / 2),
                          draw(kPlusLargeImageSlot, 4'000, 0, 0, 8, 0, 0, 8)});
    };

    // Text in a huge font, long strings and short ones.
    auto string = [](int chars) {
        RecordData d;
        d.u32(kPlusInk).u32(0xFFFFFFFF).u32(std::uint32_t(chars)).rect(0, 0, kSide, kSide);
        for (int i = 0; i < chars; ++i)
            d.u16(u'M');
        while (d.bytes().size() % 4)
            d.u8(0);
        return plus(U_PMR_DRAWSTRING, std::uint16_t(kColourInline | kPlusFontSlot), d);
    };
    m[U_PMR_DRAWSTRING] = [=] { return plusDrawn({string(kTextChars), string(1), string(1), string(1)}); };
    auto driverString = [](int chars) {
        RecordData d;
        d.u32(kPlusInk).u32(U_DSO_CmapLookup).u32(0).u32(std::uint32_t(chars));
        for (int i = 0; i < chars; ++i)
            d.u16(u'M');
        for (int i = 0; i < chars; ++i)
            d.point(0, kHugeEm);
        return plus(U_PMR_DRAWDRIVERSTRING, std::uint16_t(kColourInline | kPlusFontSlot), d);
    };
    m[U_PMR_DRAWDRIVERSTRING] = [=] { return plusDrawn({driverString(kTextChars), driverString(1), driverString(1)}); };

    // Saved states and the clip, fine already.
    m[U_PMR_SAVE] = m[U_PMR_RESTORE] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_SAVE, 0, RecordData().u32(9)), plus(U_PMR_RESTORE, 0, RecordData().u32(9))},
                         kValueRepeats);
    };
    m[U_PMR_BEGINCONTAINER] = m[U_PMR_ENDCONTAINER] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_BEGINCONTAINER, U_UT_Pixel,
                               RecordData().rect(0, 0, kSide, kSide).rect(0, 0, kSide, kSide).u32(9)),
                          plus(U_PMR_ENDCONTAINER, 0, RecordData().u32(9))},
                         kValueRepeats);
    };
    m[U_PMR_BEGINCONTAINERNOPARAMS] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_BEGINCONTAINERNOPARAMS, 0, RecordData().u32(9)),
                          plus(U_PMR_ENDCONTAINER, 0, RecordData().u32(9))},
                         kValueRepeats);
    };
    m[U_PMR_RESETCLIP] = [] { return plusCycle(plusClipped(), {plus(U_PMR_RESETCLIP, 0)}, kValueRepeats); };
    m[U_PMR_SETCLIPRECT] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_SETCLIPRECT, std::uint16_t(U_CM_Intersect << 8), rectData(0, 0, kSide, kSide))},
                         kValueRepeats);
    };
    // A long path replacing the clip, and a crossing one XORed with it.
    m[U_PMR_SETCLIPPATH] = [] {
        Records setUp = plusClipped();
        setUp.push_back(
            plus(U_PMR_OBJECT, objectFlags(U_OT_Path, kPlusLongPathSlot), zigzagPath(kLongPlusPath, false)));
        return plusCycle(setUp,
                         {plus(U_PMR_SETCLIPPATH, std::uint16_t(U_CM_Replace << 8 | kPlusLongPathSlot)),
                          plus(U_PMR_SETCLIPPATH, std::uint16_t(U_CM_XOR << 8 | kPlusPathSlot))},
                         kDrawnRepeats);
    };
    m[U_PMR_SETCLIPREGION] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_SETCLIPREGION, std::uint16_t(U_CM_Intersect << 8 | kPlusRegionSlot))},
                         kDrawnRepeats);
    };
    m[U_PMR_OFFSETCLIP] = [] {
        return plusCycle(plusClipped(),
                         {plus(U_PMR_OFFSETCLIP, 0, RecordData().f32(1).f32(0)),
                          plus(U_PMR_OFFSETCLIP, 0, RecordData().f32(-1).f32(0))},
                         kValueRepeats);
    };
    return m;
}

}  // namespace

std::optional<Bytes> costlyEmfRecords(std::uint32_t type)
{
    static const std::map<std::uint32_t, Maker> makers = emfMakers();
    const auto it = makers.find(type);
    if (it == makers.end())
        return std::nullopt;
    return it->second();
}

std::optional<Bytes> costlyWmfRecords(std::uint32_t type)
{
    static const std::map<std::uint32_t, Maker> makers = wmfMakers();
    const auto it = makers.find(type);
    if (it == makers.end())
        return std::nullopt;
    return it->second();
}
std::optional<Bytes> costlyEmfPlusRecords(std::uint32_t type)
{
    static const std::map<std::uint32_t, Maker> makers = plusMakers();
    const auto it = makers.find(type);
    if (it == makers.end())
        return std::nullopt;
    return it->second();
}

Bytes wmfTextRecords(int records, int chars) { return wmfText(true, records, chars, 0); }

Bytes emfTextRecords(int records, int chars) { return emfText(U_EMR_EXTTEXTOUTW, records, chars, 0); }

Bytes wmfFonts(int count)
{
    return wmfFile([&](WmfBuilder& b) {
        for (int i = 0; i < count; ++i) {
            b.add(wmfFont("Face " + std::to_string(i), 100 + i % 7, 100 + i % 800));
            b.add(U_WMRSELECTOBJECT_set(0));
            b.add(U_WMRTEXTOUT_set(point16(i % kSide, 100), const_cast<char*>("M")));
            b.add(U_WMRDELETEOBJECT_set(0));
        }
    });
}

Bytes emfFonts(int count)
{
    return emfFile([&](EmfBuilder& b) {
        for (int i = 0; i < count; ++i) {
            b.add(emfFont(kFontSlot, "Face " + std::to_string(i), 100 + i % 7, 100 + i % 800));
            b.add(U_EMRSELECTOBJECT_set(kFontSlot));
            b.add(emfTextRecord(U_EMR_EXTTEXTOUTW, 1, false));
        }
    });
}

Bytes emfGradientRects(int rects)
{
    std::vector<U_TRIVERTEX> v = {{0, 0, 0xFF00, 0, 0, 0xFF00}, {kSide, kSide, 0, 0, 0xFF00, 0xFF00}};
    std::vector<std::uint32_t> shapes;
    for (int i = 0; i < rects; ++i)
        shapes.insert(shapes.end(), {0, 1});
    return emfFile([&](EmfBuilder& b) {
        b.add(U_EMRGRADIENTFILL_set(kWhole, 2, std::uint32_t(rects), U_GRADIENT_FILL_RECT_H, v.data(), shapes.data()));
    });
}

Bytes emfPatternBlits(int records, bool hatched)
{
    return emfFile([&](EmfBuilder& b) {
        std::uint32_t brush = 0;
        b.add(createbrushindirect_set(&brush, b.handles(),
                                      logbrush_set(hatched ? U_BS_HATCHED : U_BS_SOLID, kInk, U_HS_DIAGCROSS)));
        b.select(brush);
        emfInTurn(b, {patBlt(U_PATCOPY)}, records);
    });
}

Bytes emfStretchedBitmaps(int records)
{
    return emfFile([&](EmfBuilder& b) {
        Dib d = smallDib();
        emfInTurn(b,
                  {U_EMRSTRETCHDIBITS_set(kWhole, pointl_set(0, 0), pointl_set(kSide, kSide), pointl_set(0, 0),
                                          pointl_set(2, 2), U_DIB_RGB_COLORS, U_SRCCOPY, d.bitmapInfo(),
                                          std::uint32_t(d.pixels.size()), d.bits())},
                  records);
    });
}

Bytes emfFarCurves(int points)
{
    return emfFile([&](EmfBuilder& b) {
        const std::vector<U_POINT16> far = crossingPoints(points, true);
        b.add(U_EMRPOLYBEZIER16_set(kWhole, std::uint32_t(far.size()), far.data()));
    });
}

}  // namespace testing_support
