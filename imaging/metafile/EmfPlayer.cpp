#include "imaging/metafile/EmfPlayer.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Dib.h"
#include "imaging/metafile/EmfPlusPlayer.h"
#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/RecordKinds.h"
#include "imaging/metafile/TextCodec.h"

#include <uemf.h>
#include <uemf_safe.h>
#include <upmf.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace imaging::metafile {

namespace {

constexpr std::uint32_t kEmfPlusIdentifier = 0x2B464D45;  // "EMF+"
// An EMF+ comment: the identifier at the start of the comment's data, the
// EMF+ records behind it.
constexpr std::size_t kPlusIdentifierOffset = offsetof(U_EMRCOMMENT, Data);
constexpr std::size_t kPlusIdentifierSize = 4;
constexpr std::size_t kPlusRecordsOffset = kPlusIdentifierOffset + kPlusIdentifierSize;
constexpr std::uint16_t kPlusHeader = U_PMR_HEADER | U_PMR_RECFLAG;
// Reference device resolutions beyond this are not believed.
constexpr double kMaxPlusDpi = 100'000;
constexpr std::size_t kEmfTextOffset = offsetof(U_EMREXTTEXTOUTW, emrtext);
// Slack after the copied file: libuemf's checks read a record's fixed
// fields before comparing them with its size.
constexpr std::size_t kSlackWords = 64;
constexpr double kMicrometresPerMm = 1000;

struct Record {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t type;
};

// The record as its libuemf structure, when it is at least `minimum` bytes
// long. Records are 4-byte aligned in the copied buffer.
template <typename T>
const T* as(const Record& r, std::size_t minimum = sizeof(T))
{
    return r.size >= minimum ? reinterpret_cast<const T*>(r.data) : nullptr;
}

bool fits(const Record& r, std::uint64_t offset, std::uint64_t bytes)
{
    return offset <= r.size && bytes <= r.size - offset;
}

// A RECTL stored at p.
QRectF rectAt(const std::uint8_t* p)
{
    return QRectF(QPointF(le32s(p + offsetof(U_RECTL, left)), le32s(p + offsetof(U_RECTL, top))),
                  QPointF(le32s(p + offsetof(U_RECTL, right)), le32s(p + offsetof(U_RECTL, bottom))));
}

GdiColour colour(const U_COLORREF& c) { return gdiColour(c.Red, c.Green, c.Blue, c.Reserved); }
QColor colourFromValue(std::uint32_t v) { return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF)); }
QPointF point(const U_POINTL& p) { return QPointF(p.x, p.y); }
QRectF box(const U_RECTL& r) { return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)); }
QTransform transform(const U_XFORM& x) { return QTransform(x.eM11, x.eM12, x.eM21, x.eM22, x.eDx, x.eDy); }

bool readPoints32(const Record& r, std::uint64_t offset, std::uint64_t count, QPolygonF& out)
{
    if (count > kMaxRecordPoints || !fits(r, offset, count * 8))
        return false;
    out.resize(qsizetype(count));
    const std::uint8_t* p = r.data + offset;
    for (std::uint64_t i = 0; i < count; ++i, p += 8)
        out[qsizetype(i)] = QPointF(le32s(p), le32s(p + 4));
    return true;
}

bool readPoints16(const Record& r, std::uint64_t offset, std::uint64_t count, QPolygonF& out)
{
    if (count > kMaxRecordPoints || !fits(r, offset, count * 4))
        return false;
    out.resize(qsizetype(count));
    const std::uint8_t* p = r.data + offset;
    for (std::uint64_t i = 0; i < count; ++i, p += 4)
        out[qsizetype(i)] = QPointF(le16s(p), le16s(p + 2));
    return true;
}

// POLYPOLYLINE and POLYPOLYGON, 32- and 16-bit: counts then points.
bool readPolyPoly(const Record& r, bool small, std::vector<QPolygonF>& out)
{
    // The 16-bit records lay out their counts as the 32-bit ones do.
    static_assert(offsetof(U_EMRPOLYPOLYLINE16, aPolyCounts) == offsetof(U_EMRPOLYPOLYLINE, aPolyCounts));
    constexpr std::size_t countsOffset = offsetof(U_EMRPOLYPOLYLINE, aPolyCounts);
    if (r.size < countsOffset)
        return false;
    const std::uint32_t polys = le32(r.data + offsetof(U_EMRPOLYPOLYLINE, nPolys));
    const std::uint32_t total = le32(r.data + offsetof(U_EMRPOLYPOLYLINE, cptl));
    if (polys > kMaxRecordPoints || total > kMaxRecordPoints || !fits(r, countsOffset, std::uint64_t(polys) * 4))
        return false;
    const std::uint64_t pointsOffset = countsOffset + std::uint64_t(polys) * 4;
    QPolygonF all;
    if (!(small ? readPoints16(r, pointsOffset, total, all) : readPoints32(r, pointsOffset, total, all)))
        return false;
    std::uint64_t used = 0;
    out.clear();
    out.reserve(polys);
    for (std::uint32_t i = 0; i < polys; ++i) {
        const std::uint32_t n = le32(r.data + countsOffset + 4 * i);
        if (n > total - used)
            break;
        out.push_back(all.mid(qsizetype(used), qsizetype(n)));
        used += n;
    }
    return true;
}

bool readRegionData(const Record& r, std::uint64_t offset, std::uint64_t size, GdiRegion& out)
{
    constexpr std::uint64_t headerSize = sizeof(U_RGNDATAHEADER);
    constexpr std::uint64_t rectSize = sizeof(U_RECTL);
    if (size < headerSize || !fits(r, offset, size))
        return false;
    const std::uint8_t* h = r.data + offset;
    const std::uint32_t count = le32(h + offsetof(U_RGNDATAHEADER, nCount));
    if (std::uint64_t(count) * rectSize > size - headerSize)
        return false;
    out.logical = false;
    out.rects.clear();
    if (count > kMaxRegionRects) {
        // Too fine to follow: the region's bounding box stands in for it.
        out.rects.push_back(rectAt(h + offsetof(U_RGNDATAHEADER, rclBounds)));
        return true;
    }
    out.rects.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out.rects.push_back(rectAt(h + headerSize + rectSize * i));
    }
    return true;
}

// Palette entries from `first` on, as many of `count` as the record holds.
// Each is a PALETTEENTRY as GDI keeps it: red, green, blue, then the flags
// (libuemf's structure names the flags byte first, which files contradict).
std::vector<QColor> paletteEntries(const Record& r, std::uint64_t first, std::uint64_t count)
{
    std::vector<QColor> entries;
    for (std::uint64_t i = 0; i < count && fits(r, first + 4 * i, 4); ++i) {
        const std::uint8_t* e = r.data + first + 4 * i;
        entries.emplace_back(e[0], e[1], e[2]);
    }
    return entries;
}

DibLocation dibAt(std::uint32_t offBmi, std::uint32_t cbBmi, std::uint32_t offBits, std::uint32_t cbBits)
{
    DibLocation where;
    where.infoOffset = offBmi;
    where.infoSize = cbBmi;
    where.bitsOffset = offBits;
    where.bitsSize = cbBits;
    return where;
}

// Source rectangle of StretchDIBits and SetDIBitsToDevice: measured from
// the bottom row for bottom-up bitmaps.
QRectF dibSource(const Record& r, const DibLocation& where, const QImage& image, QRectF source)
{
    if (!image.isNull() && dibBottomUp(r.data, r.size, where))
        source.moveTop(image.height() - source.top() - source.height());
    return source;
}

GdiFont readLogFont(const U_LOGFONT& lf)
{
    GdiFont f;
    f.height = lf.lfHeight;
    f.width = lf.lfWidth;
    f.escapement = lf.lfEscapement;
    f.weight = lf.lfWeight;
    f.italic = lf.lfItalic != 0;
    f.underline = lf.lfUnderline != 0;
    f.strikeOut = lf.lfStrikeOut != 0;
    f.charset = lf.lfCharSet;
    f.pitchAndFamily = lf.lfPitchAndFamily;
    std::size_t n = 0;
    while (n < U_LF_FACESIZE && lf.lfFaceName[n])
        ++n;
    f.face = QString::fromUtf16(reinterpret_cast<const char16_t*>(lf.lfFaceName), qsizetype(n));
    return f;
}

struct PlusScan {
    bool header = false;
    QSizeF dpi{96, 96};
    std::size_t emfDrawing = 0;
};

bool drawsSomething(std::uint32_t type)
{
    switch (type) {
    case U_EMR_POLYBEZIER: case U_EMR_POLYGON: case U_EMR_POLYLINE: case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYLINETO: case U_EMR_POLYPOLYLINE: case U_EMR_POLYPOLYGON: case U_EMR_SETPIXELV:
    case U_EMR_ANGLEARC: case U_EMR_ELLIPSE: case U_EMR_RECTANGLE: case U_EMR_ROUNDRECT: case U_EMR_ARC:
    case U_EMR_CHORD: case U_EMR_PIE: case U_EMR_LINETO: case U_EMR_ARCTO: case U_EMR_POLYDRAW:
    case U_EMR_FILLPATH: case U_EMR_STROKEANDFILLPATH: case U_EMR_STROKEPATH: case U_EMR_FILLRGN:
    case U_EMR_FRAMERGN: case U_EMR_INVERTRGN: case U_EMR_PAINTRGN: case U_EMR_BITBLT: case U_EMR_STRETCHBLT:
    case U_EMR_MASKBLT: case U_EMR_PLGBLT: case U_EMR_SETDIBITSTODEVICE: case U_EMR_STRETCHDIBITS:
    case U_EMR_EXTTEXTOUTA: case U_EMR_EXTTEXTOUTW: case U_EMR_POLYBEZIER16: case U_EMR_POLYGON16:
    case U_EMR_POLYLINE16: case U_EMR_POLYBEZIERTO16: case U_EMR_POLYLINETO16: case U_EMR_POLYPOLYLINE16:
    case U_EMR_POLYPOLYGON16: case U_EMR_POLYDRAW16: case U_EMR_SMALLTEXTOUT: case U_EMR_ALPHABLEND:
    case U_EMR_TRANSPARENTBLT: case U_EMR_GRADIENTFILL:
        return true;
    default: return false;
    }
}

// Walks the record chain up to EMR_EOF; `visit` returns false to stop. A
// size that breaks the chain ends the walk: what was drawn so far is kept.
template <typename Visit>
void walkRecords(const std::uint8_t* base, std::size_t size, Visit&& visit)
{
    std::size_t offset = 0;
    for (std::size_t count = 0; offset + sizeof(U_EMR) <= size && count < kMaxRecords; ++count) {
        const std::uint32_t type = le32(base + offset + offsetof(U_EMR, iType));
        const std::uint32_t nSize = le32(base + offset + offsetof(U_EMR, nSize));
        if (nSize < sizeof(U_EMR) || nSize % 4 != 0 || nSize > size - offset)
            return;
        const Record r{base + offset, nSize, type};
        if (type == U_EMR_EOF || !visit(r))
            return;
        offset += nSize;
    }
}

bool isPlusComment(const Record& r)
{
    return r.type == U_EMR_COMMENT && r.size >= kPlusRecordsOffset &&
           le32(r.data + offsetof(U_EMRCOMMENT, cbData)) >= kPlusIdentifierSize &&
           le32(r.data + kPlusIdentifierOffset) == kEmfPlusIdentifier;
}

// libuemf's checks before a record is read through its structure. The
// text records are checked field by field as they are read instead:
// libuemf's check wants a spacing array of nChars entries even where a
// zero offDx says there is none, and such strings would vanish.
bool recordSafe(const Record& r)
{
    if (r.type == U_EMR_EXTTEXTOUTA || r.type == U_EMR_EXTTEXTOUTW)
        return true;
    return U_emf_record_safe(reinterpret_cast<const char*>(r.data));
}

class EmfPlayback {
public:
    EmfPlayback(DeviceContext& dc, EmfPlusPlayer* plus) : dc_(dc), plus_(plus) {}
    void walk(const std::uint8_t* base, std::size_t size);

private:
    void dispatch(const Record& r);
    void poly(const Record& r);
    void polyPoly(const Record& r);
    void polyDraw(const Record& r);
    // SelectObject and SelectPalette: a stock object or one of the table.
    void select(std::uint32_t index);
    void extTextOut(const Record& r, bool wide);
    void smallTextOut(const Record& r);
    void extCreatePen(const Record& r);
    void patternBrush(const Record& r, bool monochrome);
    void bitBlt(const Record& r, bool stretch);
    void stretchDibits(const Record& r);
    void setDibitsToDevice(const Record& r);
    void alphaBlend(const Record& r, bool transparent);
    void maskBlt(const Record& r);
    void plgBlt(const Record& r);
    void gradientFill(const Record& r);
    void regionRecord(const Record& r);
    const GdiBrush* brush(std::uint32_t index, GdiBrush& stock) const;
    QImage dib(const Record& r, const DibLocation& where, std::uint32_t usage, DibAlpha alpha);

    DeviceContext& dc_;
    EmfPlusPlayer* plus_;
    std::uint64_t bitmapPixels_ = 0;
};

void EmfPlayback::walk(const std::uint8_t* base, std::size_t size)
{
    // A record that runs out of the budget is not played whole: the share
    // played ends where it starts.
    auto stopped = [&](const Record& r) {
        dc_.budget().stoppedAt(double(r.data - base) / double(size));
        return false;
    };
    walkRecords(base, size, [&](const Record& r) {
        if (!dc_.budget().spend(1))
            return stopped(r);
        if (isPlusComment(r)) {
            const std::size_t commentBytes = std::min<std::size_t>(le32(r.data + offsetof(U_EMRCOMMENT, cbData)),
                                                                   r.size - kPlusIdentifierOffset);
            if (plus_ && !plus_->finished()) {
                const std::size_t played =
                    plus_->playComment(r.data + kPlusRecordsOffset, commentBytes - kPlusIdentifierSize);
                // A file may hold all its EMF+ records in one comment.
                dc_.budget().stoppedAt(double(r.data + kPlusRecordsOffset + played - base) / double(size));
            }
        } else if ((!plus_ || plus_->gdiActive()) && r.type != U_EMR_HEADER) {
            // Only the kinds of the table (RecordKinds.h) are played, and
            // only they go through libuemf's checks (its check of types it
            // does not implement complains on stderr).
            const RecordKind* kind = emfRecordKind(r.type);
            if (kind && recordSafe(r)) {
                dispatch(r);
                dc_.budget().passedOver().played(RecordFormat::Emf, r.type, kind);
            } else {
                dc_.budget().passedOver().notPlayed(RecordFormat::Emf, r.type, kind);
            }
        }
        return !dc_.budget().exhausted() || stopped(r);
    });
}

const GdiBrush* EmfPlayback::brush(std::uint32_t index, GdiBrush& stock) const
{
    if (index & U_STOCK_OBJECT) {
        stock = ObjectTable::stockBrush(index);
        return &stock;
    }
    return dc_.objects().brush(index);
}

QImage EmfPlayback::dib(const Record& r, const DibLocation& where, std::uint32_t usage, DibAlpha alpha)
{
    if (where.infoSize == 0)
        return {};
    const std::uint64_t pixels = dibPixelCount(r.data, r.size, where);
    if (pixels == 0 || pixels > kMaxBitmapPixels || bitmapPixels_ + pixels > kMaxTotalBitmapPixels ||
        !dc_.budget().spend(sourceWork(double(pixels))))
        return {};
    bitmapPixels_ += pixels;
    return decodeDib(dc_.decoders(), r.data, r.size, where, usage, dc_.state().palette, alpha);
}

// Records between the blits of a sprite that change nothing drawn.
bool keepsBlitsPending(std::uint32_t type)
{
    switch (type) {
    case U_EMR_BITBLT: case U_EMR_STRETCHBLT: case U_EMR_STRETCHDIBITS: case U_EMR_SELECTOBJECT:
    case U_EMR_DELETEOBJECT: case U_EMR_CREATEPEN: case U_EMR_EXTCREATEPEN: case U_EMR_CREATEBRUSHINDIRECT:
    case U_EMR_CREATEDIBPATTERNBRUSHPT: case U_EMR_CREATEMONOBRUSH: case U_EMR_EXTCREATEFONTINDIRECTW:
    case U_EMR_SETBKCOLOR: case U_EMR_SETTEXTCOLOR: case U_EMR_SETBKMODE: case U_EMR_SETSTRETCHBLTMODE:
    case U_EMR_SETICMMODE: case U_EMR_SETCOLORADJUSTMENT:
        return true;
    default: return false;
    }
}

void EmfPlayback::dispatch(const Record& r)
{
    if (!keepsBlitsPending(r.type))
        dc_.flushPendingBlits();
    switch (r.type) {
    case U_EMR_POLYBEZIER:
    case U_EMR_POLYGON:
    case U_EMR_POLYLINE:
    case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYLINETO:
    case U_EMR_POLYBEZIER16:
    case U_EMR_POLYGON16:
    case U_EMR_POLYLINE16:
    case U_EMR_POLYBEZIERTO16:
    case U_EMR_POLYLINETO16: poly(r); return;
    case U_EMR_POLYPOLYLINE:
    case U_EMR_POLYPOLYGON:
    case U_EMR_POLYPOLYLINE16:
    case U_EMR_POLYPOLYGON16: polyPoly(r); return;
    case U_EMR_POLYDRAW:
    case U_EMR_POLYDRAW16: polyDraw(r); return;
    case U_EMR_SETWINDOWEXTEX:
        if (const auto* p = as<U_EMRSETWINDOWEXTEX>(r))
            dc_.setWindowExt(QSizeF(p->szlExtent.cx, p->szlExtent.cy));
        return;
    case U_EMR_SETWINDOWORGEX:
        if (const auto* p = as<U_EMRSETWINDOWORGEX>(r))
            dc_.setWindowOrg(point(p->ptlOrigin));
        return;
    case U_EMR_SETVIEWPORTEXTEX:
        if (const auto* p = as<U_EMRSETVIEWPORTEXTEX>(r))
            dc_.setViewportExt(QSizeF(p->szlExtent.cx, p->szlExtent.cy));
        return;
    case U_EMR_SETVIEWPORTORGEX:
        if (const auto* p = as<U_EMRSETVIEWPORTORGEX>(r))
            dc_.setViewportOrg(point(p->ptlOrigin));
        return;
    case U_EMR_SCALEVIEWPORTEXTEX:
        if (const auto* p = as<U_EMRSCALEVIEWPORTEXTEX>(r))
            dc_.scaleViewportExt(p->xNum, p->xDenom, p->yNum, p->yDenom);
        return;
    case U_EMR_SCALEWINDOWEXTEX:
        if (const auto* p = as<U_EMRSCALEWINDOWEXTEX>(r))
            dc_.scaleWindowExt(p->xNum, p->xDenom, p->yNum, p->yDenom);
        return;
    case U_EMR_SETMAPMODE:
        if (const auto* p = as<U_EMRSETMAPMODE>(r))
            dc_.setMapMode(int(p->iMode));
        return;
    case U_EMR_SETWORLDTRANSFORM:
        if (const auto* p = as<U_EMRSETWORLDTRANSFORM>(r))
            dc_.setWorldTransform(transform(p->xform));
        return;
    case U_EMR_MODIFYWORLDTRANSFORM:
        if (const auto* p = as<U_EMRMODIFYWORLDTRANSFORM>(r))
            dc_.modifyWorldTransform(transform(p->xform), p->iMode);
        return;
    case U_EMR_SETPIXELV:
        if (const auto* p = as<U_EMRSETPIXELV>(r))
            dc_.setPixel(point(p->ptlPixel), dc_.resolve(colour(p->crColor)));
        return;
    case U_EMR_SETBKMODE:
        if (const auto* p = as<U_EMRSETBKMODE>(r))
            dc_.setBkMode(int(p->iMode));
        return;
    case U_EMR_SETPOLYFILLMODE:
        if (const auto* p = as<U_EMRSETPOLYFILLMODE>(r))
            dc_.setPolyFillMode(int(p->iMode));
        return;
    case U_EMR_SETROP2:
        if (const auto* p = as<U_EMRSETROP2>(r))
            dc_.setRop2(int(p->iMode));
        return;
    case U_EMR_SETSTRETCHBLTMODE:
        if (const auto* p = as<U_EMRSETSTRETCHBLTMODE>(r))
            dc_.setStretchBltMode(int(p->iMode));
        return;
    case U_EMR_SETTEXTALIGN:
        if (const auto* p = as<U_EMRSETTEXTALIGN>(r))
            dc_.setTextAlign(p->iMode);
        return;
    case U_EMR_SETTEXTCOLOR:
        if (const auto* p = as<U_EMRSETTEXTCOLOR>(r))
            dc_.setTextColor(dc_.resolve(colour(p->crColor)));
        return;
    case U_EMR_SETBKCOLOR:
        if (const auto* p = as<U_EMRSETBKCOLOR>(r))
            dc_.setBkColor(dc_.resolve(colour(p->crColor)));
        return;
    case U_EMR_SETARCDIRECTION:
        if (const auto* p = as<U_EMRSETARCDIRECTION>(r))
            dc_.setArcDirection(int(p->iArcDirection));
        return;
    case U_EMR_SETMITERLIMIT:
        if (const auto* p = as<U_EMRSETMITERLIMIT>(r))
            dc_.setMiterLimit(double(p->eMiterLimit));
        return;
    case U_EMR_OFFSETCLIPRGN:
        if (const auto* p = as<U_EMROFFSETCLIPRGN>(r))
            dc_.offsetClip(point(p->ptlOffset));
        return;
    case U_EMR_MOVETOEX:
        if (const auto* p = as<U_EMRMOVETOEX>(r))
            dc_.moveTo(point(p->ptl));
        return;
    case U_EMR_LINETO:
        if (const auto* p = as<U_EMRLINETO>(r))
            dc_.lineTo(point(p->ptl));
        return;
    case U_EMR_EXCLUDECLIPRECT:
        if (const auto* p = as<U_EMREXCLUDECLIPRECT>(r))
            dc_.excludeClipRect(box(p->rclClip));
        return;
    case U_EMR_INTERSECTCLIPRECT:
        if (const auto* p = as<U_EMRINTERSECTCLIPRECT>(r))
            dc_.intersectClipRect(box(p->rclClip));
        return;
    case U_EMR_SAVEDC: dc_.saveDC(); return;
    case U_EMR_RESTOREDC:
        if (const auto* p = as<U_EMRRESTOREDC>(r))
            dc_.restoreDC(p->iRelative);
        return;
    case U_EMR_SELECTOBJECT:
        if (const auto* p = as<U_EMRSELECTOBJECT>(r))
            select(p->ihObject);
        return;
    case U_EMR_DELETEOBJECT:
        if (const auto* p = as<U_EMRDELETEOBJECT>(r); p && !(p->ihObject & U_STOCK_OBJECT))
            dc_.objects().remove(p->ihObject);
        return;
    case U_EMR_CREATEPEN:
        if (const auto* p = as<U_EMRCREATEPEN>(r))
            dc_.objects().put(p->ihPen,
                              createdPen(p->lopn.lopnStyle, p->lopn.lopnWidth.x, colour(p->lopn.lopnColor)));
        return;
    case U_EMR_EXTCREATEPEN: extCreatePen(r); return;
    case U_EMR_CREATEBRUSHINDIRECT:
        if (const auto* p = as<U_EMRCREATEBRUSHINDIRECT>(r))
            dc_.objects().put(p->ihBrush, createdBrush(p->lb.lbStyle, colour(p->lb.lbColor), p->lb.lbHatch));
        return;
    case U_EMR_CREATEMONOBRUSH: patternBrush(r, true); return;
    case U_EMR_CREATEDIBPATTERNBRUSHPT: patternBrush(r, false); return;
    case U_EMR_EXTCREATEFONTINDIRECTW:
        if (const auto* p = as<U_EMREXTCREATEFONTINDIRECTW>(r, offsetof(U_EMREXTCREATEFONTINDIRECTW, elfw) +
                                                                      sizeof(U_LOGFONT)))
            dc_.objects().put(p->ihFont, readLogFont(p->elfw.elfLogFont));
        return;
    case U_EMR_CREATEPALETTE: {
        constexpr std::size_t entriesAt = offsetof(U_EMRCREATEPALETTE, lgpl) + offsetof(U_LOGPALETTE, palPalEntry);
        if (const auto* p = as<U_EMRCREATEPALETTE>(r, entriesAt))
            dc_.objects().put(p->ihPal, GdiPalette{paletteEntries(r, entriesAt, p->lgpl.palNumEntries)});
        return;
    }
    case U_EMR_SETPALETTEENTRIES: {
        constexpr std::size_t entriesAt = offsetof(U_EMRSETPALETTEENTRIES, aPalEntries);
        if (const auto* p = as<U_EMRSETPALETTEENTRIES>(r, entriesAt))
            dc_.objects().setPaletteEntries(
                p->ihPal, p->iStart,
                paletteEntries(r, entriesAt, std::min<std::uint64_t>(p->cEntries, kMaxPaletteEntries)));
        return;
    }
    case U_EMR_RESIZEPALETTE:
        // The entries a resize may make or drop.
        if (const auto* p = as<U_EMRRESIZEPALETTE>(r);
            p && dc_.budget().spend(stateWork(double(std::min<std::uint64_t>(p->cEntries, kMaxPaletteEntries)))))
            dc_.objects().resizePalette(p->ihPal, p->cEntries);
        return;
    case U_EMR_SELECTPALETTE:
        if (const auto* p = as<U_EMRSELECTPALETTE>(r))
            select(p->ihPal);
        return;
    case U_EMR_ANGLEARC:
        if (const auto* p = as<U_EMRANGLEARC>(r))
            dc_.angleArc(point(p->ptlCenter), double(p->nRadius), p->eStartAngle, p->eSweepAngle);
        return;
    case U_EMR_ELLIPSE:
        if (const auto* p = as<U_EMRELLIPSE>(r))
            dc_.ellipse(box(p->rclBox));
        return;
    case U_EMR_RECTANGLE:
        if (const auto* p = as<U_EMRRECTANGLE>(r))
            dc_.rectangle(box(p->rclBox));
        return;
    case U_EMR_ROUNDRECT:
        if (const auto* p = as<U_EMRROUNDRECT>(r))
            dc_.roundRect(box(p->rclBox), QSizeF(p->szlCorner.cx, p->szlCorner.cy));
        return;
    case U_EMR_ARC:
    case U_EMR_CHORD:
    case U_EMR_PIE:
    case U_EMR_ARCTO:
        if (const auto* p = as<U_EMRARC>(r)) {
            const ArcKind kind = r.type == U_EMR_ARC     ? ArcKind::Arc
                                 : r.type == U_EMR_CHORD ? ArcKind::Chord
                                 : r.type == U_EMR_PIE   ? ArcKind::Pie
                                                         : ArcKind::ArcTo;
            dc_.arc(box(p->rclBox), point(p->ptlStart), point(p->ptlEnd), kind);
        }
        return;
    case U_EMR_BEGINPATH: dc_.beginPath(); return;
    case U_EMR_ENDPATH: dc_.endPath(); return;
    case U_EMR_CLOSEFIGURE: dc_.closeFigure(); return;
    case U_EMR_FILLPATH: dc_.fillPath(); return;
    case U_EMR_STROKEANDFILLPATH: dc_.strokeAndFillPath(); return;
    case U_EMR_STROKEPATH: dc_.strokePath(); return;
    case U_EMR_FLATTENPATH: dc_.flattenPath(); return;
    case U_EMR_WIDENPATH: dc_.widenPath(); return;
    case U_EMR_ABORTPATH: dc_.abortPath(); return;
    case U_EMR_SELECTCLIPPATH:
        if (const auto* p = as<U_EMRSELECTCLIPPATH>(r))
            dc_.selectClipPath(int(p->iMode));
        return;
    case U_EMR_FILLRGN:
    case U_EMR_FRAMERGN:
    case U_EMR_INVERTRGN:
    case U_EMR_PAINTRGN:
    case U_EMR_EXTSELECTCLIPRGN: regionRecord(r); return;
    case U_EMR_BITBLT: bitBlt(r, false); return;
    case U_EMR_STRETCHBLT: bitBlt(r, true); return;
    case U_EMR_MASKBLT: maskBlt(r); return;
    case U_EMR_PLGBLT: plgBlt(r); return;
    case U_EMR_SETDIBITSTODEVICE: setDibitsToDevice(r); return;
    case U_EMR_STRETCHDIBITS: stretchDibits(r); return;
    case U_EMR_ALPHABLEND: alphaBlend(r, false); return;
    case U_EMR_TRANSPARENTBLT: alphaBlend(r, true); return;
    case U_EMR_GRADIENTFILL: gradientFill(r); return;
    case U_EMR_EXTTEXTOUTA: extTextOut(r, false); return;
    case U_EMR_EXTTEXTOUTW: extTextOut(r, true); return;
    case U_EMR_SMALLTEXTOUT: smallTextOut(r); return;
    default:
        // Palettes, colour management, mapper flags, stretch modes, layout,
        // flood fills and the rest either change nothing visible here or
        // need a raster device; they are skipped.
        return;
    }
}

void EmfPlayback::poly(const Record& r)
{
    QPolygonF points;
    const bool small = r.type == U_EMR_POLYBEZIER16 || r.type == U_EMR_POLYGON16 || r.type == U_EMR_POLYLINE16 ||
                       r.type == U_EMR_POLYBEZIERTO16 || r.type == U_EMR_POLYLINETO16;
    if (small) {
        const auto* p = as<U_EMRPOLYLINE16>(r, offsetof(U_EMRPOLYLINE16, apts));
        if (!p || !readPoints16(r, offsetof(U_EMRPOLYLINE16, apts), p->cpts, points))
            return;
    } else {
        const auto* p = as<U_EMRPOLYLINE>(r, offsetof(U_EMRPOLYLINE, aptl));
        if (!p || !readPoints32(r, offsetof(U_EMRPOLYLINE, aptl), p->cptl, points))
            return;
    }
    switch (r.type) {
    case U_EMR_POLYBEZIER:
    case U_EMR_POLYBEZIER16: dc_.polyBezier(points); return;
    case U_EMR_POLYGON:
    case U_EMR_POLYGON16: dc_.polygon(points); return;
    case U_EMR_POLYLINE:
    case U_EMR_POLYLINE16: dc_.polyline(points); return;
    case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYBEZIERTO16: dc_.polyBezierTo(points); return;
    default: dc_.polylineTo(points); return;
    }
}

void EmfPlayback::polyPoly(const Record& r)
{
    std::vector<QPolygonF> polys;
    const bool small = r.type == U_EMR_POLYPOLYLINE16 || r.type == U_EMR_POLYPOLYGON16;
    if (!readPolyPoly(r, small, polys))
        return;
    if (r.type == U_EMR_POLYPOLYGON || r.type == U_EMR_POLYPOLYGON16)
        dc_.polyPolygon(polys);
    else
        dc_.polyPolyline(polys);
}

void EmfPlayback::polyDraw(const Record& r)
{
    // The 16-bit record lays out its count and points as the 32-bit one.
    static_assert(offsetof(U_EMRPOLYDRAW16, apts) == offsetof(U_EMRPOLYDRAW, aptl));
    constexpr std::size_t pointsOffset = offsetof(U_EMRPOLYDRAW, aptl);
    const bool small = r.type == U_EMR_POLYDRAW16;
    if (r.size < pointsOffset)
        return;
    QPolygonF points;
    const std::uint32_t count = le32(r.data + offsetof(U_EMRPOLYDRAW, cptl));
    const std::uint64_t typesOffset =
        pointsOffset + std::uint64_t(count) * (small ? sizeof(U_POINT16) : sizeof(U_POINTL));
    if (!(small ? readPoints16(r, pointsOffset, count, points) : readPoints32(r, pointsOffset, count, points)) ||
        !fits(r, typesOffset, count))
        return;
    dc_.polyDraw(points, std::vector<std::uint8_t>(r.data + typesOffset, r.data + typesOffset + count));
}

void EmfPlayback::select(std::uint32_t index)
{
    if (index & U_STOCK_OBJECT)
        dc_.selectStockObject(index);
    else
        dc_.selectObject(index);
}

void EmfPlayback::extCreatePen(const Record& r)
{
    const auto* p = as<U_EMREXTCREATEPEN>(r, offsetof(U_EMREXTCREATEPEN, elp) + offsetof(U_EXTLOGPEN, elpStyleEntry));
    if (!p)
        return;
    GdiPen pen;
    pen.style = p->elp.elpPenStyle;
    const bool geometric = (pen.style & U_PS_TYPE_MASK) == U_PS_GEOMETRIC;
    pen.width = geometric ? double(p->elp.elpWidth) : 0;
    const GdiColour c = colour(p->elp.elpColor);
    pen.color = c.rgb;
    pen.paletteIndex = c.paletteIndex;
    pen.brushStyle = p->elp.elpBrushStyle;
    if ((pen.style & U_PS_STYLE_MASK) == U_PS_USERSTYLE) {
        const std::uint64_t first = offsetof(U_EMREXTCREATEPEN, elp) + offsetof(U_EXTLOGPEN, elpStyleEntry);
        const std::uint32_t n = std::min<std::uint32_t>(p->elp.elpNumEntries, 16);
        for (std::uint32_t i = 0; i < n && fits(r, first + 4 * i, 4); ++i)
            pen.userDashes.push_back(double(le32(r.data + first + 4 * i)));
    }
    dc_.objects().put(p->ihPen, pen);
}

void EmfPlayback::patternBrush(const Record& r, bool monochrome)
{
    const auto* p = as<U_EMRCREATEDIBPATTERNBRUSHPT>(r);
    if (!p)
        return;
    GdiBrush b;
    b.style = U_BS_DIBPATTERNPT;
    b.color = Qt::black;
    b.pattern = dib(r, dibAt(p->offBmi, p->cbBmi, p->offBits, p->cbBits), p->iUsage, DibAlpha::Ignore);
    b.monochromePattern = monochrome;
    if (b.pattern.isNull())
        b.color = missingPatternColour();
    dc_.objects().put(p->ihBrush, b);
}

void EmfPlayback::regionRecord(const Record& r)
{
    GdiRegion region;
    GdiBrush stock;
    switch (r.type) {
    case U_EMR_FILLRGN:
        if (const auto* p = as<U_EMRFILLRGN>(r, offsetof(U_EMRFILLRGN, RgnData))) {
            const GdiBrush* b = brush(p->ihBrush, stock);
            if (b && readRegionData(r, offsetof(U_EMRFILLRGN, RgnData), p->cbRgnData, region))
                dc_.fillRegion(region, *b);
        }
        return;
    case U_EMR_FRAMERGN:
        if (const auto* p = as<U_EMRFRAMERGN>(r, offsetof(U_EMRFRAMERGN, RgnData))) {
            const GdiBrush* b = brush(p->ihBrush, stock);
            if (b && readRegionData(r, offsetof(U_EMRFRAMERGN, RgnData), p->cbRgnData, region))
                dc_.frameRegion(region, *b, QSizeF(p->szlStroke.cx, p->szlStroke.cy));
        }
        return;
    case U_EMR_INVERTRGN:
    case U_EMR_PAINTRGN:
        if (const auto* p = as<U_EMRINVERTRGN>(r, offsetof(U_EMRINVERTRGN, RgnData))) {
            if (!readRegionData(r, offsetof(U_EMRINVERTRGN, RgnData), p->cbRgnData, region))
                return;
            if (r.type == U_EMR_INVERTRGN)
                dc_.invertRegion(region);
            else
                dc_.paintRegion(region);
        }
        return;
    case U_EMR_EXTSELECTCLIPRGN:
        if (const auto* p = as<U_EMREXTSELECTCLIPRGN>(r, offsetof(U_EMREXTSELECTCLIPRGN, RgnData))) {
            if (p->cbRgnData == 0) {
                dc_.selectClipRegion(nullptr, int(p->iMode));
                return;
            }
            if (readRegionData(r, offsetof(U_EMREXTSELECTCLIPRGN, RgnData), p->cbRgnData, region))
                dc_.selectClipRegion(&region, int(p->iMode));
        }
        return;
    default: return;
    }
}

void EmfPlayback::bitBlt(const Record& r, bool stretch)
{
    const auto* p = as<U_EMRBITBLT>(r);
    if (!p)
        return;
    const QRectF dest(point(p->Dest), QSizeF(p->cDest.x, p->cDest.y));
    QSizeF sourceSize(p->cDest.x, p->cDest.y);
    if (stretch) {
        const auto* s = as<U_EMRSTRETCHBLT>(r);
        if (!s)
            return;
        sourceSize = QSizeF(s->cSrc.x, s->cSrc.y);
    }
    QImage image;
    if (p->cbBmiSrc)
        image = dib(r, dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc), p->iUsageSrc, DibAlpha::Ignore);
    QRectF source(point(p->Src), sourceSize);
    const QTransform sourceTransform = transform(p->xformSrc);
    if (sourceTransform.isInvertible() && !sourceTransform.isIdentity() && std::isfinite(sourceTransform.m11()))
        source = sourceTransform.mapRect(source);
    dc_.stretchBlt(dest, image, source, p->dwRop);
}

void EmfPlayback::stretchDibits(const Record& r)
{
    const auto* p = as<U_EMRSTRETCHDIBITS>(r);
    if (!p)
        return;
    const QRectF dest(point(p->Dest), QSizeF(p->cDest.x, p->cDest.y));
    const DibLocation where = dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc);
    const QImage image = p->cbBmiSrc ? dib(r, where, p->iUsageSrc, DibAlpha::Ignore) : QImage();
    const QRectF source = dibSource(r, where, image, QRectF(point(p->Src), QSizeF(p->cSrc.x, p->cSrc.y)));
    dc_.stretchBlt(dest, image, source, p->dwRop);
}

void EmfPlayback::setDibitsToDevice(const Record& r)
{
    const auto* p = as<U_EMRSETDIBITSTODEVICE>(r);
    if (!p || !p->cbBmiSrc)
        return;
    const DibLocation where = dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc);
    const QImage image = dib(r, where, p->iUsageSrc, DibAlpha::Ignore);
    const QRectF dest(point(p->Dest), QSizeF(p->cSrc.x, p->cSrc.y));
    const QRectF source = dibSource(r, where, image, QRectF(point(p->Src), QSizeF(p->cSrc.x, p->cSrc.y)));
    dc_.stretchBlt(dest, image, source, U_SRCCOPY);
}

void EmfPlayback::alphaBlend(const Record& r, bool transparent)
{
    const auto* p = as<U_EMRALPHABLEND>(r);
    if (!p || !p->cbBmiSrc)
        return;
    const QRectF dest(point(p->Dest), QSizeF(p->cDest.x, p->cDest.y));
    const QRectF source(point(p->Src), QSizeF(p->cSrc.x, p->cSrc.y));
    const DibLocation where = dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc);
    if (transparent) {
        const auto* t = as<U_EMRTRANSPARENTBLT>(r);
        const QImage image = dib(r, where, p->iUsageSrc, DibAlpha::Ignore);
        dc_.transparentBlt(dest, image, source, colourFromValue(t->TColor).rgb());
        return;
    }
    // AC_SRC_ALPHA: the bitmap's fourth byte is premultiplied alpha.
    const bool perPixel = p->Blend.Op & U_AC_SRC_ALPHA;
    const QImage image = dib(r, where, p->iUsageSrc, perPixel ? DibAlpha::Premultiplied : DibAlpha::Ignore);
    dc_.alphaBlend(dest, image, source, p->Blend.Global);
}

void EmfPlayback::maskBlt(const Record& r)
{
    const auto* p = as<U_EMRMASKBLT>(r);
    if (!p)
        return;
    const QRectF dest(point(p->Dest), QSizeF(p->cDest.x, p->cDest.y));
    const QRectF source(point(p->Src), QSizeF(p->cDest.x, p->cDest.y));
    QImage image;
    if (p->cbBmiSrc)
        image = dib(r, dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc), p->iUsageSrc, DibAlpha::Ignore);
    QImage mask;
    if (p->cbBmiMask)
        mask = dib(r, dibAt(p->offBmiMask, p->cbBmiMask, p->offBitsMask, p->cbBitsMask), p->iUsageMask,
                   DibAlpha::Ignore);
    dc_.maskBlt(dest, image, source, mask, point(p->Mask), p->dwRop);
}

void EmfPlayback::plgBlt(const Record& r)
{
    const auto* p = as<U_EMRPLGBLT>(r);
    if (!p || !p->cbBmiSrc)
        return;
    const std::array<QPointF, 3> corners = {point(p->aptlDst[0]), point(p->aptlDst[1]), point(p->aptlDst[2])};
    const QImage image =
        dib(r, dibAt(p->offBmiSrc, p->cbBmiSrc, p->offBitsSrc, p->cbBitsSrc), p->iUsageSrc, DibAlpha::Ignore);
    QImage mask;
    if (p->cbBmiMask)
        mask = dib(r, dibAt(p->offBmiMask, p->cbBmiMask, p->offBitsMask, p->cbBitsMask), p->iUsageMask,
                   DibAlpha::Ignore);
    dc_.plgBlt(corners, image, QRectF(point(p->Src), QSizeF(p->cSrc.x, p->cSrc.y)), mask, point(p->Mask));
}

void EmfPlayback::gradientFill(const Record& r)
{
    const auto* p = as<U_EMRGRADIENTFILL>(r);
    if (!p)
        return;
    constexpr std::uint64_t verticesOffset = sizeof(U_EMRGRADIENTFILL);
    const std::uint64_t nv = p->nTriVert;
    const std::uint64_t ng = p->nGradObj;
    const bool triangles = p->ulMode == U_GRADIENT_FILL_TRIANGLE;
    constexpr std::uint64_t vertexSize = sizeof(U_TRIVERTEX);
    const std::uint64_t objectSize = triangles ? sizeof(U_GRADIENT3) : sizeof(U_GRADIENT4);
    if (nv > kMaxRecordPoints || ng > kMaxRecordPoints || !fits(r, verticesOffset, nv * vertexSize) ||
        !fits(r, verticesOffset + nv * vertexSize, ng * objectSize))
        return;
    auto vertex = [&](std::uint32_t i, GradientVertex& v) {
        if (i >= nv)
            return false;
        const std::uint8_t* q = r.data + verticesOffset + vertexSize * std::uint64_t(i);
        v.point = QPointF(le32s(q + offsetof(U_TRIVERTEX, x)), le32s(q + offsetof(U_TRIVERTEX, y)));
        // 16-bit channels; their high bytes are the colour.
        v.color = QColor(le16(q + offsetof(U_TRIVERTEX, Red)) >> 8, le16(q + offsetof(U_TRIVERTEX, Green)) >> 8,
                         le16(q + offsetof(U_TRIVERTEX, Blue)) >> 8);
        return true;
    };
    const std::uint8_t* objects = r.data + verticesOffset + nv * vertexSize;
    for (std::uint64_t i = 0; i < ng && !dc_.budget().exhausted(); ++i) {
        const std::uint8_t* o = objects + i * objectSize;
        GradientVertex a, b, c;
        if (triangles) {
            if (vertex(le32(o), a) && vertex(le32(o + 4), b) && vertex(le32(o + 8), c))
                dc_.gradientTriangle(a, b, c);
        } else if (vertex(le32(o), a) && vertex(le32(o + 4), b)) {
            dc_.gradientRect(a, b, p->ulMode == U_GRADIENT_FILL_RECT_V);
        }
    }
}

void EmfPlayback::extTextOut(const Record& r, bool wide)
{
    const auto* p = as<U_EMREXTTEXTOUTW>(r, kEmfTextOffset + sizeof(U_EMRTEXT));
    if (!p)
        return;
    const U_EMRTEXT& t = p->emrtext;
    std::uint64_t off = kEmfTextOffset + sizeof(U_EMRTEXT);
    TextRun run;
    run.options = t.fOptions;
    if (!(t.fOptions & U_ETO_NO_RECT)) {
        if (!fits(r, off, sizeof(U_RECTL)))
            return;
        const QRectF rect = rectAt(r.data + off);
        if (!rect.normalized().isEmpty())
            run.rect = rect;
        off += sizeof(U_RECTL);
    }
    if (!fits(r, off, 4))
        return;
    const std::uint32_t offDx = le32(r.data + off);
    const std::uint64_t n = std::min<std::uint64_t>(t.nChars, kMaxTextChars);
    const std::uint64_t bytes = n * (wide ? 2 : 1);
    run.reference = point(t.ptlReference);
    const bool pdy = t.fOptions & U_ETO_PDY;
    const std::uint64_t entries = n * (pdy ? 2 : 1);
    std::vector<double> advances;
    if (offDx && fits(r, offDx, entries * 4)) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* q = r.data + offDx + 4 * i * (pdy ? 2 : 1);
            advances.push_back(le32s(q));
            if (pdy)
                run.dy.push_back(le32s(q + 4));
        }
    }
    if (n > 0 && fits(r, t.offString, bytes) && !(t.fOptions & U_ETO_GLYPH_INDEX)) {
        const std::uint8_t* s = r.data + t.offString;
        if (wide) {
            run.text = decodeUtf16(s, std::size_t(n));
            run.dx = std::move(advances);
        } else {
            // One advance per byte, as for any ANSI string.
            run.text = decodeAnsiWithAdvances(s, std::size_t(n), dc_.state().font.charset, advances, run.dx);
        }
    }
    dc_.textOut(run);
}

void EmfPlayback::smallTextOut(const Record& r)
{
    const auto* p = as<U_EMRSMALLTEXTOUT>(r);
    if (!p)
        return;
    std::uint64_t off = sizeof(U_EMRSMALLTEXTOUT);
    TextRun run;
    run.options = p->fuOptions;
    run.reference = point(p->Dest);
    if (!(p->fuOptions & U_ETO_NO_RECT)) {
        if (!fits(r, off, sizeof(U_RECTL)))
            return;
        run.rect = rectAt(r.data + off);
        off += sizeof(U_RECTL);
    }
    const bool narrow = p->fuOptions & U_ETO_SMALL_CHARS;
    const std::uint64_t n = std::min<std::uint64_t>(p->cChars, kMaxTextChars);
    if (!fits(r, off, n * (narrow ? 1 : 2)))
        return;
    run.text = narrow ? decodeAnsi(r.data + off, std::size_t(n), dc_.state().font.charset)
                      : decodeUtf16(r.data + off, std::size_t(n));
    dc_.textOut(run);
}

PlusScan scanForPlus(const std::uint8_t* base, std::size_t size)
{
    PlusScan scan;
    walkRecords(base, size, [&](const Record& r) {
        if (isPlusComment(r) && !scan.header && r.size >= kPlusRecordsOffset + sizeof(U_PMF_HEADER)) {
            const std::uint8_t* q = r.data + kPlusRecordsOffset;
            if (le16(q + offsetof(U_PMF_CMN_HDR, Type)) == kPlusHeader) {
                scan.header = true;
                const double dx = le32(q + offsetof(U_PMF_HEADER, LogicalDpiX));
                const double dy = le32(q + offsetof(U_PMF_HEADER, LogicalDpiY));
                if (dx > 0 && dy > 0 && dx < kMaxPlusDpi && dy < kMaxPlusDpi)
                    scan.dpi = QSizeF(dx, dy);
            }
        } else if (drawsSomething(r.type)) {
            ++scan.emfDrawing;
        }
        return true;
    });
    return scan;
}

}  // namespace

bool readEmfHeader(Bytes data, EmfHeader& out)
{
    // The fields up to szlMillimeters are in every EMF; later ones only
    // when the header record is long enough to hold them.
    constexpr std::size_t kBaseFieldsEnd = offsetof(U_EMRHEADER, cbPixelFormat);
    constexpr std::size_t kPixelFormatFieldsEnd = offsetof(U_EMRHEADER, szlMicrometers);
    constexpr std::size_t kMicrometreFieldsEnd = sizeof(U_EMRHEADER);
    if (data.size() < kBaseFieldsEnd)
        return false;
    const std::uint8_t* p = data.data();
    auto field32 = [&](std::size_t at) { return le32(p + at); };
    auto sizeAt = [&](std::size_t at) {
        return QSizeF(le32s(p + at + offsetof(U_SIZEL, cx)), le32s(p + at + offsetof(U_SIZEL, cy)));
    };
    const std::uint32_t type = field32(offsetof(U_EMR, iType));
    const std::uint32_t size = field32(offsetof(U_EMR, nSize));
    if (type != U_EMR_HEADER || field32(offsetof(U_EMRHEADER, dSignature)) != kEmfSignature ||
        size < kBaseFieldsEnd || size > data.size())
        return false;
    out.bounds = rectAt(p + offsetof(U_EMRHEADER, rclBounds));
    out.frame = rectAt(p + offsetof(U_EMRHEADER, rclFrame));
    out.handles = le16(p + offsetof(U_EMRHEADER, nHandles));
    out.devicePixels = sizeAt(offsetof(U_EMRHEADER, szlDevice));
    out.deviceMm = sizeAt(offsetof(U_EMRHEADER, szlMillimeters));
    // The later fields exist only when neither the description string nor
    // the pixel format starts before them.
    std::uint32_t fieldsEnd = size;
    const std::uint32_t descriptionChars = field32(offsetof(U_EMRHEADER, nDescription));
    const std::uint32_t descriptionAt = field32(offsetof(U_EMRHEADER, offDescription));
    if (descriptionChars && descriptionAt)
        fieldsEnd = std::min(fieldsEnd, descriptionAt);
    if (fieldsEnd >= kPixelFormatFieldsEnd) {
        const std::uint32_t formatSize = field32(offsetof(U_EMRHEADER, cbPixelFormat));
        const std::uint32_t formatAt = field32(offsetof(U_EMRHEADER, offPixelFormat));
        if (formatSize && formatAt)
            fieldsEnd = std::min(fieldsEnd, formatAt);
    }
    if (fieldsEnd >= kMicrometreFieldsEnd) {
        // Micrometres that disagree with the millimetres by more than a
        // rounding are someone's mistake.
        constexpr double kAgreement = 0.05;
        const QSizeF fine = sizeAt(offsetof(U_EMRHEADER, szlMicrometers)) / kMicrometresPerMm;
        const QSizeF mm = out.deviceMm;
        if (fine.width() > 0 && fine.height() > 0 &&
            std::abs(fine.width() - mm.width()) <= std::max(1.0, mm.width() * kAgreement) &&
            std::abs(fine.height() - mm.height()) <= std::max(1.0, mm.height() * kAgreement))
            out.deviceMicroMm = fine;
    }
    return true;
}

namespace {

// Device pixels per millimetre from a device size; a default for sizes
// that give none.
QSizeF resolution(QSizeF pixels, QSizeF mm)
{
    constexpr double kDefaultPixelsPerMm = 96.0 / 25.4;
    constexpr double kMaxPixelsPerMm = 1e5;
    auto one = [](double px, double size) {
        const double r = px / size;
        return std::isfinite(r) && r > 0 && r <= kMaxPixelsPerMm ? r : kDefaultPixelsPerMm;
    };
    return QSizeF(one(pixels.width(), mm.width()), one(pixels.height(), mm.height()));
}

// The frame (0.01 mm) in device pixels at a resolution.
QRectF frameAt(const QRectF& f, QSizeF ppmm)
{
    constexpr double kHundredthsPerMm = 100;
    return QRectF(f.left() * ppmm.width() / kHundredthsPerMm, f.top() * ppmm.height() / kHundredthsPerMm,
                  f.width() * ppmm.width() / kHundredthsPerMm, f.height() * ppmm.height() / kHundredthsPerMm);
}

// How far a frame's edges lie from the drawing's bounds, in device pixels.
double misfit(const QRectF& frame, const QRectF& drawn)
{
    return std::abs(frame.left() - drawn.left()) + std::abs(frame.top() - drawn.top()) +
           std::abs(frame.right() - drawn.right()) + std::abs(frame.bottom() - drawn.bottom());
}

}  // namespace

bool emfFrameInDevice(const EmfHeader& header, QRectF& frame, QSizeF& pixelsPerMm)
{
    // Bounds are inclusive device pixels.
    const QRectF b = header.bounds;
    const bool haveBounds = b.width() >= 0 && b.height() >= 0 && (b.width() > 0 || b.height() > 0);
    const QRectF drawn(b.left(), b.top(), b.width() + 1, b.height() + 1);
    pixelsPerMm = resolution(header.devicePixels, header.deviceMm);
    const QRectF f = header.frame;
    if (f.width() > 0 && f.height() > 0) {
        frame = frameAt(f, pixelsPerMm);
        // The micrometre fields refine the millimetres, but writers fill
        // them in their own ways: 481894 um beside 482 mm may be the real
        // size or a conversion of it. Whichever matches the size the
        // frame was recorded with puts the frame on the bounds.
        if (!header.deviceMicroMm.isEmpty()) {
            const QSizeF fine = resolution(header.devicePixels, header.deviceMicroMm);
            const QRectF fineFrame = frameAt(f, fine);
            if (!haveBounds || misfit(fineFrame, drawn) <= misfit(frame, drawn)) {
                frame = fineFrame;
                pixelsPerMm = fine;
            }
        }
        // Some writers give the frame's size right but not its place: when
        // the drawing's bounds lie (almost) wholly outside it, the frame is
        // moved onto the bounds rather than showing an empty picture.
        constexpr double kMinSharedArea = 0.1;
        if (b.width() > 0 && b.height() > 0) {
            const QRectF common = drawn.intersected(frame);
            const double shared = common.isEmpty() ? 0 : common.width() * common.height();
            if (shared < kMinSharedArea * drawn.width() * drawn.height())
                frame.moveTopLeft(drawn.topLeft());
        }
        return true;
    }
    if (haveBounds) {
        frame = drawn;
        return true;
    }
    return false;
}

QSizeF emfFrameSizeHundredthsMm(const EmfHeader& header)
{
    if (header.frame.width() > 0 && header.frame.height() > 0)
        return header.frame.size();
    QRectF frame;
    QSizeF ppmm;
    if (!emfFrameInDevice(header, frame, ppmm))
        return {};
    return QSizeF(frame.width() / ppmm.width() * 100.0, frame.height() / ppmm.height() * 100.0);
}

Status playEmf(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
               const RasterDecoders& decoders)
{
    EmfHeader header;
    if (!readEmfHeader(data, header))
        return Status::CorruptData;
    QRectF frame;
    QSizeF ppmm;
    if (!emfFrameInDevice(header, frame, ppmm))
        return Status::CorruptData;
    if (target.isEmpty())
        return Status::InvalidParameter;
    try {
        // A 4-byte aligned copy, so records can be read through libuemf's
        // structures, with zeroed slack behind the end.
        std::vector<std::uint32_t> storage((data.size() + 3) / 4 + kSlackWords, 0);
        std::memcpy(storage.data(), data.data(), data.size());
        const auto* base = reinterpret_cast<const std::uint8_t*>(storage.data());
        const QTransform deviceToTarget = rectToRect(frame, target);

        const PlusScan scan = scanForPlus(base, data.size());
        // A file with EMF+ records plays them, dual files too, as GDI+
        // does: the GDI records of a dual file are for readers without
        // EMF+, and only those its GetDC records hand over to are drawn.
        const bool plusOnly = scan.header;
        bool drew = false;
        {
            DeviceContext dc(painter, target, deviceToTarget, ppmm, false, budget, decoders);
            dc.objects().reserve(header.handles);
            std::unique_ptr<EmfPlusPlayer> plus;
            if (plusOnly)
                plus = std::make_unique<EmfPlusPlayer>(dc, scan.dpi);
            EmfPlayback(dc, plus.get()).walk(base, data.size());
            drew = !plusOnly || (plus && plus->drewSomething()) || dc.drewSomething();
        }
        if (!drew && scan.emfDrawing > 0 && !budget.exhausted()) {
            // Nothing of the EMF+ drawing could be shown: the GDI records
            // it carries are the fallback.
            DeviceContext dc(painter, target, deviceToTarget, ppmm, false, budget, decoders);
            dc.objects().reserve(header.handles);
            EmfPlayback(dc, nullptr).walk(base, data.size());
        }
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging::metafile
