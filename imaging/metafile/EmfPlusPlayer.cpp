#include "imaging/metafile/EmfPlusPlayer.h"

#include "imaging/metafile/Costs.h"
#include "imaging/metafile/EmfPlusObjects.h"
#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/Limits.h"
#include "imaging/metafile/Metafile.h"
#include "imaging/metafile/RecordKinds.h"
#include "imaging/metafile/TextCodec.h"

#include <upmf.h>

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace imaging::metafile {

using emfplus::argb;
using emfplus::combineWithin;
using emfplus::kCompressed;
using emfplus::kFloatBytes;
using emfplus::kUtf16UnitBytes;
using emfplus::Reader;
using emfplus::readMatrix;
using emfplus::readPoints;
using emfplus::readRect;
using emfplus::unitToPixels;

namespace {

// Record header: type, flags, record size, data size.
constexpr std::size_t kRecordHeaderSize = 12;
// The record type without U_PMR_RECFLAG.
constexpr std::uint16_t kRecordTypeMask = 0x00FF;

// Record flags, by record kind.
constexpr std::uint16_t kObjectContinues = U_PPF_N;  // Object: more pieces follow
constexpr std::uint16_t kColourInline = U_PPF_B;     // S: the brush field holds an ARGB colour
constexpr std::uint16_t kWinding = U_PPF_F;
constexpr std::uint16_t kClosed = 0x2000;            // DrawLines: L
constexpr std::uint16_t kAppend = U_PPF_XM;          // transform records: A (post-multiply)
constexpr std::uint16_t kObjectIdMask = 0x00FF;      // drawing records: the object they use
constexpr int kObjectTypeShift = 8;                  // Object: the kind of object defined
// Seven bits, because the bit above them in the shifted word is kObjectContinues. Flags 0x0301
// give kind 3 and, through kObjectIdMask, slot 1.
constexpr std::uint16_t kObjectTypeMask = 0x7F;
constexpr int kCombineModeShift = 8;                 // clip records: CombineMode
constexpr std::uint16_t kCombineModeMask = 0x0F;
// The same bits as kObjectIdMask: SetPageTransform uses no object, so the low byte is free to
// carry the unit.
constexpr std::uint16_t kPageUnitMask = 0x00FF;      // SetPageTransform: the unit

// A layout box this large stands in for none.
constexpr double kUnboundedLayout = 1e6;
// The page scale's range, and the least one text sizes are divided by.
constexpr double kMaxPageScale = 1e9;
constexpr double kMinPageScale = 1e-9;
// Clipping: the path size past which the clip is simplified to its
// bounding box.
constexpr int kMaxClipElements = 20'000;
// Lines of one stroke that get caps; the ends of any further ones are left
// flat, so a path of many tiny lines costs no more than its own drawing.
constexpr std::size_t kMaxCappedLines = 10'000;

// A metafile played inside this one, for as long as it plays.
class NestedPlayback {
public:
    explicit NestedPlayback(Budget& budget) : budget_(budget) { budget_.enter(); }
    ~NestedPlayback() { budget_.leave(); }
    NestedPlayback(const NestedPlayback&) = delete;
    NestedPlayback& operator=(const NestedPlayback&) = delete;

private:
    Budget& budget_;
};

// Puts `cap` on the end `at` of a line whose last stretch runs along the
// unit vector `out` (pointing away from the line), `unit` world units to a
// pen width.
void placeCap(const emfplus::LineCap& cap, QPointF at, QPointF out, double unit, QPainterPath& fills,
              QPainterPath& outlines)
{
    const QPointF across(-out.y(), out.x());
    const QTransform m(across.x() * unit, across.y() * unit, out.x() * unit, out.y() * unit, at.x(), at.y());
    fills.addPath(m.map(cap.fill));
    outlines.addPath(m.map(cap.outline));
}

// The caps of every open subpath of `line` (a subpath that returns to its
// start is closed and has none), gathered into `fills` and `outlines`, each
// charged by its size; `line`'s ends are moved in by the caps' insets.
void capEnds(QPainterPath& line, const emfplus::LineCap& start, const emfplus::LineCap& end, double unit,
             Budget& budget, QPainterPath& fills, QPainterPath& outlines)
{
    fills.setFillRule(Qt::WindingFill);
    const std::uint64_t work = std::uint64_t(start.fill.elementCount() + start.outline.elementCount() +
                                             end.fill.elementCount() + end.outline.elementCount()) + 1;
    const int n = line.elementCount();
    std::size_t capped = 0;
    auto at = [&](int i) { return QPointF(line.elementAt(i)); };
    // Moves the end `i` in along `out` by `inset` pen widths, unless the
    // line is shorter than that.
    auto shorten = [&](int i, QPointF out, double inset, double room) {
        if (inset > 0 && inset * unit < room) {
            const QPointF p = at(i) - out * (inset * unit);
            line.setElementPositionAt(i, p.x(), p.y());
        }
    };
    for (int first = 0; first < n && capped < kMaxCappedLines;) {
        int last = first + 1;
        while (last < n && !line.elementAt(last).isMoveTo())
            ++last;
        const QPointF a = at(first), b = at(last - 1);
        int next = first + 1, previous = last - 2;
        while (next < last && at(next) == a)
            ++next;
        while (previous > first && at(previous) == b)
            --previous;
        if (a != b && next < last && previous >= first && budget.spend(work)) {
            const QPointF toStart = a - at(next), toEnd = b - at(previous);
            const double startRoom = std::hypot(toStart.x(), toStart.y()), endRoom = std::hypot(toEnd.x(), toEnd.y());
            const QPointF startOut = toStart / startRoom, endOut = toEnd / endRoom;
            placeCap(start, a, startOut, unit, fills, outlines);
            placeCap(end, b, endOut, unit, fills, outlines);
            shorten(first, startOut, start.inset, startRoom);
            shorten(last - 1, endOut, end.inset, endRoom);
            ++capped;
        }
        first = last;
    }
}

// Bézier form of GDI+'s cardinal splines.
QPainterPath cardinalSpline(const QPolygonF& p, double tension, bool closed)
{
    // Each segment from p1 to p2 becomes a cubic whose control points lie along the chords of the
    // neighbouring points, scaled by a third of the tension. With tension 0.5 and open points
    // (0,0), (6,0), (6,6), the first segment has the controls (1,0) and (5,-1). Tension 0 gives
    // straight lines.
    QPainterPath path;
    const qsizetype n = p.size();
    if (n < 2)
        return path;
    const double t = tension / 3.0;
    // Supplies the neighbours beyond the ends. A closed curve wraps, so index -1 of 4 points is
    // point 3; the second modulo is needed because C++ keeps the sign of a negative remainder. An
    // open curve repeats its end point.
    auto at = [&](qsizetype i) {
        if (closed)
            return p[((i % n) + n) % n];
        return p[std::clamp<qsizetype>(i, 0, n - 1)];
    };
    path.moveTo(p[0]);
    // A closed curve has one segment more, the one from the last point back to the first.
    const qsizetype segments = closed ? n : n - 1;
    for (qsizetype i = 0; i < segments; ++i) {
        const QPointF p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
        path.cubicTo(p1 + (p2 - p0) * t, p2 - (p3 - p1) * t, p2);
    }
    if (closed)
        path.closeSubpath();
    return path;
}

}  // namespace

// One EMF+ record: its type without the record flag, the flags word (whose
// bits mean something else for every type), and a reader over its data.
struct EmfPlusPlayer::Record {
    std::uint16_t type;
    std::uint16_t flags;
    // `data` and `size` keep describing the whole record while `in` moves on; object() needs them
    // to append a closing piece from its first byte.
    const std::uint8_t* data;
    std::size_t size;
    Reader in;

    bool colourInline() const { return flags & kColourInline; }
    bool compressed() const { return flags & kCompressed; }
    // The object a drawing record uses, by its slot in the object table.
    std::uint32_t objectId() const { return flags & kObjectIdMask; }
    // How a clip record combines with the clip (CombineModeReplace ...).
    int combineMode() const { return (flags >> kCombineModeShift) & kCombineModeMask; }
};

// How a shape record paints: a fill record carries its brush (or an inline
// colour) first, a draw record names its pen in the flags.
// A pen with the caps of its line's ends, and the world units one pen
// width of those caps measures.
struct EmfPlusPlayer::PenStyle {
    QPen pen;
    emfplus::LineCap start, end;
    double capUnit = 1;
};

struct EmfPlusPlayer::Paint {
    bool fill = false;
    QBrush brush;
    PenStyle pen;
};

// The font, brush and scale a text record draws with.
struct EmfPlusPlayer::TextStyle {
    QFont font;
    QBrush brush;
    double scale = 1;  // world units per unit of the nominal font
    bool symbol = false;
};

EmfPlusPlayer::EmfPlusPlayer(DeviceContext& dc, QSizeF dpi)
    : dc_(dc), dpi_(dpi), images_(kMaxHeldPlusPixels), visible_(dc.visibleArea())
{
}

EmfPlusPlayer::~EmfPlusPlayer() = default;

std::size_t EmfPlusPlayer::playComment(const std::uint8_t* data, std::size_t size)
{
    std::size_t offset = 0;
    while (offset + kRecordHeaderSize <= size && !finished_ && !dc_.budget().exhausted()) {
        Reader header(data + offset, size - offset);
        const std::uint16_t type = header.u16();
        const std::uint16_t flags = header.u16();
        const std::uint32_t recordSize = header.u32();
        const std::uint32_t dataSize = header.u32();
        if (recordSize < kRecordHeaderSize || recordSize > size - offset || dataSize > recordSize - kRecordHeaderSize)
            return offset;
        dc_.budget().spend(1);
        const std::uint8_t* recordData = data + offset + kRecordHeaderSize;
        Record r{std::uint16_t(type & kRecordTypeMask), flags, recordData, dataSize, Reader(recordData, dataSize)};
        try {
            play(r);
        } catch (const std::bad_alloc&) {
            finished_ = true;
        }
        offset += recordSize;
    }
    return offset;
}

void EmfPlusPlayer::play(Record& r)
{
    if (r.type != U_PMR_GETDC && r.type != U_PMR_COMMENT)
        gdiActive_ = false;
    // Only the kinds of the table (RecordKinds.h) are played.
    const RecordKind* kind = emfPlusRecordKind(r.type);
    if (!kind) {
        dc_.budget().passedOver().notPlayed(RecordFormat::EmfPlus, r.type, nullptr);
        return;
    }
    dc_.budget().passedOver().played(RecordFormat::EmfPlus, r.type, kind);
    switch (r.type) {
    case U_PMR_HEADER: return;
    case U_PMR_ENDOFFILE: finished_ = true; return;
    case U_PMR_GETDC: gdiActive_ = true; return;
    case U_PMR_OBJECT: object(r); return;
    case U_PMR_CLEAR: clear(r); return;
    case U_PMR_FILLRECTS:
    case U_PMR_DRAWRECTS: rects(r); return;
    case U_PMR_FILLPOLYGON: fillPolygon(r); return;
    case U_PMR_DRAWLINES: drawLines(r); return;
    case U_PMR_FILLELLIPSE:
    case U_PMR_DRAWELLIPSE: ellipse(r); return;
    case U_PMR_FILLPIE:
    case U_PMR_DRAWPIE:
    case U_PMR_DRAWARC: pieOrArc(r); return;
    case U_PMR_FILLPATH:
    case U_PMR_FILLREGION: fillPath(r); return;
    case U_PMR_DRAWPATH: drawPath(r); return;
    case U_PMR_FILLCLOSEDCURVE: fillClosedCurve(r); return;
    case U_PMR_DRAWCLOSEDCURVE:
    case U_PMR_DRAWCURVE: drawCurve(r); return;
    case U_PMR_DRAWBEZIERS: drawBeziers(r); return;
    case U_PMR_DRAWIMAGE:
    case U_PMR_DRAWIMAGEPOINTS: drawImage(r); return;
    case U_PMR_DRAWSTRING: drawString(r); return;
    case U_PMR_DRAWDRIVERSTRING: drawDriverString(r); return;
    case U_PMR_SAVE:
    case U_PMR_BEGINCONTAINERNOPARAMS: save(r); return;
    case U_PMR_BEGINCONTAINER: beginContainer(r); return;
    case U_PMR_RESTORE:
    case U_PMR_ENDCONTAINER: restore(r); return;
    case U_PMR_SETWORLDTRANSFORM: setWorldTransform(r); return;
    case U_PMR_RESETWORLDTRANSFORM: state_.world = QTransform(); return;
    case U_PMR_MULTIPLYWORLDTRANSFORM:
    case U_PMR_TRANSLATEWORLDTRANSFORM:
    case U_PMR_SCALEWORLDTRANSFORM:
    case U_PMR_ROTATEWORLDTRANSFORM: changeWorldTransform(r); return;
    case U_PMR_SETPAGETRANSFORM: setPageTransform(r); return;
    case U_PMR_RESETCLIP: resetClip(); return;
    case U_PMR_SETCLIPRECT: setClipRect(r); return;
    case U_PMR_SETCLIPPATH:
    case U_PMR_SETCLIPREGION: setClipObject(r); return;
    case U_PMR_OFFSETCLIP: offsetClip(r); return;
    default:
        // Rendering hints, compositing quality, serialised effects and
        // terminal-server records change nothing here.
        return;
    }
}

// ---------------------------------------------------------------- drawing helpers

QTransform EmfPlusPlayer::worldToTarget() const { return state_.world * state_.page * dc_.deviceToTarget(); }

// Replaces the painter's whole transform, with `extra` applied ahead of the world transform.
// Needed before each figure, because applyClip and clear leave the painter on the base transform.
void EmfPlusPlayer::setPainter(const QTransform& extra)
{
    dc_.painter().setTransform(extra * worldToTarget() * dc_.baseTransform());
}

void EmfPlusPlayer::markDrawn()
{
    drew_ = true;
    dc_.markDrawn();
}

// The id may come from the flags or from a 32-bit data field; the mask brings both to the same
// slot range. Null for an undefined slot. The object stays owned by the table, and a later object
// record for the slot may free it.
const EmfPlusPlayer::Object* EmfPlusPlayer::lookup(std::uint32_t id) const
{
    const auto it = objects_.find(id & kObjectIdMask);
    return it == objects_.end() ? nullptr : it->second.get();
}

const QImage* EmfPlusPlayer::picture(const Object& o, QSize atLeast)
{
    if (!o.picture || o.pictureSize.isEmpty() || undecodable_.count(o.serial))
        return nullptr;
    atLeast = atLeast.boundedTo(o.pictureSize).expandedTo(QSize(1, 1));
    if (const QImage* held = images_.find(o.serial, atLeast))
        return held;
    const std::uint64_t declared = std::uint64_t(o.pictureSize.width()) * std::uint64_t(o.pictureSize.height());
    if (!dc_.budget().spend(declared / kDecodedPixelsPerWork))
        return nullptr;
    // Small pictures are decoded whole, as they always were; a large one
    // may come back from its codec no smaller than it is drawn.
    const bool large = declared > kMaxWholeDecodePixels;
    const DecodeRequest request = !large || atLeast == o.pictureSize ? DecodeRequest{}
                                                                     : DecodeRequest{atLeast.width(), atLeast.height()};
    const QImage* held = images_.insert(o.serial, emfplus::decodeImage(o.picture->data(), o.picture->size(), dc_.decoders(), request));
    if (!held)
        undecodable_.insert(o.serial);
    return held;
}

QBrush EmfPlusPlayer::textureBrush(const Object& o)
{
    // Asks for the full declared size because a texture repeats at its pixel size: a reduced
    // picture would make smaller tiles.
    const QImage* texture = picture(o, o.pictureSize);
    if (!texture)
        return o.kind == Object::Pen ? o.pen.brush() : o.brush;
    QBrush brush(*texture);
    brush.setTransform(o.textureTransform);
    return brush;
}

// `value` is an ARGB colour or a brush slot, as the record's flag says. A slot without a brush
// gives NoBrush, which fill and textStyle take to mean that nothing is drawn.
QBrush EmfPlusPlayer::brushFor(std::uint32_t value, bool colourInline)
{
    if (colourInline)
        return QBrush(argb(value));
    const Object* o = lookup(value);
    if (!o || o->kind != Object::Brush)
        return QBrush(Qt::NoBrush);
    return o->picture ? textureBrush(*o) : o->brush;
}

bool EmfPlusPlayer::penFor(std::uint32_t id, PenStyle& style)
{
    const Object* o = lookup(id);
    if (!o || o->kind != Object::Pen)
        return false;
    QPen& pen = style.pen;
    pen = o->pen;
    if (o->picture)
        pen.setBrush(textureBrush(*o));
    const double scale = meanScale(worldToTarget() * dc_.baseTransform());
    // Caps of a pen thinner than a pixel are measured as if it were one.
    style.capUnit = scale > 0 ? std::max(pen.widthF(), 1.0 / scale) : pen.widthF();
    if (pen.widthF() * scale < 1.0) {
        pen.setWidthF(1.0);
        pen.setCosmetic(true);
    }
    style.start = o->startCap;
    style.end = o->endCap;
    // Alike standard caps on a solid line are Qt's own.
    if (pen.style() == Qt::SolidLine && style.start.qtStyle && style.start.qtStyle == style.end.qtStyle) {
        pen.setCapStyle(*style.start.qtStyle);
        style.start = style.end = emfplus::LineCap();
    }
    return true;
}

void EmfPlusPlayer::fill(const QPainterPath& path, const QBrush& brush)
{
    if (brush.style() == Qt::NoBrush || path.isEmpty() || !dc_.budget().spend(std::uint64_t(path.elementCount())))
        return;
    if (!saneTransform(worldToTarget()))
        return;
    const QTransform toDevice = worldToTarget() * dc_.baseTransform();
    const RasterLoad load = rasterLoad(path, toDevice, visibleArea(), true);
    // Hatches, gradients, textures and translucent colours are worked out
    // pixel by pixel.
    const bool flat = brush.style() == Qt::SolidPattern && brush.color().alpha() == 255;
    if (!dc_.budget().spend(fillWork(load) + (flat ? 0 : areaWork(load.area, load.height, PixelWork::Shaded, false))))
        return;
    setPainter();
    QPainter& p = dc_.painter();
    p.fillPath(path, brush);
    markDrawn();
}

void EmfPlusPlayer::strokeLine(const QPainterPath& path, const QPen& pen)
{
    if (path.isEmpty() || !dc_.budget().spend(std::uint64_t(path.elementCount())))
        return;
    if (!saneTransform(worldToTarget()))
        return;
    const QTransform toDevice = worldToTarget() * dc_.baseTransform();
    if (!dc_.budget().spend(strokeWork(path, toDevice, visibleArea(), penDeviceWidth(pen, toDevice))))
        return;
    setPainter();
    dc_.painter().strokePath(path, pen);
    markDrawn();
}

void EmfPlusPlayer::stroke(const QPainterPath& path, const PenStyle& style)
{
    if (style.start.flat() && style.end.flat()) {
        strokeLine(path, style.pen);
        return;
    }
    QPainterPath line = path;
    QPainterPath fills, outlines;
    capEnds(line, style.start, style.end, style.capUnit, dc_.budget(), fills, outlines);
    strokeLine(line, style.pen);
    fill(fills, style.pen.brush());
    QPen outlinePen = style.pen;
    outlinePen.setStyle(Qt::SolidLine);
    strokeLine(outlines, outlinePen);
}

// Call it before reading anything else from the record: a fill record's data begins with the brush
// field, which is consumed here. A draw record's pen is in the flags and nothing is read. A
// missing brush still returns true, and fill then draws nothing.
bool EmfPlusPlayer::paintFor(Record& r, bool fillRecord, Paint& how)
{
    how.fill = fillRecord;
    if (fillRecord) {
        how.brush = brushFor(r.in.u32(), r.colourInline());
        return true;
    }
    return penFor(r.objectId(), how.pen);
}

void EmfPlusPlayer::paint(const QPainterPath& path, const Paint& how)
{
    if (how.fill)
        fill(path, how.brush);
    else
        stroke(path, how.pen);
}

// ---------------------------------------------------------------- objects

void EmfPlusPlayer::object(Record& r)
{
    const std::uint16_t flags = r.flags;
    const std::uint32_t id = r.objectId();
    Reader& in = r.in;
    const std::uint16_t piece = flags & std::uint16_t(~kObjectContinues);  // the same object's other pieces carry these
    std::vector<std::uint8_t> whole;
    if (flags & kObjectContinues) {
        const std::uint32_t total = in.u32();
        if (pending_.empty() || pendingFlags_ != piece) {
            pending_.clear();
            pendingTotal_ = total;
            pendingFlags_ = piece;
        }
        if (pending_.size() + in.left() > std::min<std::size_t>(pendingTotal_, kMaxPlusObjectBytes)) {
            pending_.clear();
            return;
        }
        pending_.insert(pending_.end(), in.here(), in.here() + in.left());
        if (pending_.size() < pendingTotal_)
            return;
        // Some writers flag the last piece to continue too: the object is
        // whole once its announced size has arrived.
        whole.swap(pending_);
        pending_.clear();
        in = Reader(whole.data(), whole.size());
    } else if (!pending_.empty() && pendingFlags_ == flags) {
        if (pending_.size() + r.size <= kMaxPlusObjectBytes) {
            pending_.insert(pending_.end(), r.data, r.data + r.size);
            whole.swap(pending_);
        }
        pending_.clear();
        in = Reader(whole.data(), whole.size());
    }
    auto o = std::make_shared<Object>();
    if (!emfplus::readObject(in, (flags >> kObjectTypeShift) & kObjectTypeMask, *o, dc_.budget()))
        return;
    if (o->picture)
        o->serial = ++pictureSerials_;
    if (const auto old = objects_.find(id); old != objects_.end())
        images_.erase(old->second->serial);
    objects_[id] = std::move(o);
}

// ---------------------------------------------------------------- shapes

void EmfPlusPlayer::clear(Record& r)
{
    const QColor c = argb(r.in.u32());
    const Area area = areaWithin(dc_.baseTransform().mapRect(dc_.target()), visibleArea());
    if (!dc_.budget().spend(areaWork(area.pixels, area.rows, PixelWork::Flat, false)))
        return;
    QPainter& p = dc_.painter();
    p.setTransform(dc_.baseTransform());
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(dc_.target(), c);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

bool EmfPlusPlayer::readRects(Record& r, QPainterPath& path)
{
    Reader& in = r.in;
    const std::uint32_t count = in.u32();
    if (count > kMaxRecordPoints)
        return false;
    for (std::uint32_t i = 0; i < count && in.ok(); ++i)
        path.addRect(readRect(in, r.compressed()));
    // A list cut short by the end of the data is refused as a whole, so rects() paints nothing
    // from it.
    return in.ok();
}

void EmfPlusPlayer::rects(Record& r)
{
    Paint how;
    if (!paintFor(r, r.type == U_PMR_FILLRECTS, how))
        return;
    QPainterPath path;
    if (readRects(r, path))
        paint(path, how);
}

void EmfPlusPlayer::fillPolygon(Record& r)
{
    Reader& in = r.in;
    // The brush field stands before the point count, so this read has to come first.
    const QBrush brush = brushFor(in.u32(), r.colourInline());
    QPolygonF points;
    if (!readPoints(in, in.u32(), r.flags, points))
        return;
    QPainterPath path;
    path.addPolygon(points);
    path.closeSubpath();
    path.setFillRule((r.flags & kWinding) ? Qt::WindingFill : Qt::OddEvenFill);
    fill(path, brush);
}

void EmfPlusPlayer::drawLines(Record& r)
{
    Reader& in = r.in;
    PenStyle pen;
    if (!penFor(r.objectId(), pen))
        return;
    QPolygonF points;
    if (!readPoints(in, in.u32(), r.flags, points) || points.size() < 2)
        return;
    QPainterPath path;
    path.addPolygon(points);
    if (r.flags & kClosed)
        path.closeSubpath();
    stroke(path, pen);
}

void EmfPlusPlayer::ellipse(Record& r)
{
    Paint how;
    if (!paintFor(r, r.type == U_PMR_FILLELLIPSE, how))
        return;
    // The flag's size choice applies here too: 8 bytes of integers or 16 bytes of floats.
    const QRectF rect = readRect(r.in, r.compressed());
    if (!r.in.ok())
        return;
    QPainterPath path;
    path.addEllipse(rect);
    paint(path, how);
}

void EmfPlusPlayer::pieOrArc(Record& r)
{
    Reader& in = r.in;
    Paint how;
    if (!paintFor(r, r.type == U_PMR_FILLPIE, how))
        return;
    // GDI+ angles run clockwise, Qt's counter-clockwise.
    const double start = -in.f32();
    // Negated like the start angle. A sweep of 90 from 0 becomes -90 in Qt and runs from three
    // o'clock down to six. More than a full turn is cut to one.
    const double sweep = -std::clamp(double(in.f32()), -360.0, 360.0);
    const QRectF rect = readRect(in, r.compressed());
    if (!in.ok() || rect.isEmpty())
        return;
    QPainterPath path;
    if (r.type == U_PMR_DRAWARC) {
        // An arc is moved to its own starting point, since arcTo would otherwise join it by a line
        // to the path's current position. The pie below wants that line, from the centre.
        path.arcMoveTo(rect, start);
        path.arcTo(rect, start, sweep);
    } else {
        path.moveTo(rect.center());
        path.arcTo(rect, start, sweep);
        path.closeSubpath();
    }
    paint(path, how);
}

// The shape is named in the flags and the brush in the data.
void EmfPlusPlayer::fillPath(Record& r)
{
    const QBrush brush = brushFor(r.in.u32(), r.colourInline());
    const Object* o = lookup(r.objectId());
    if (o && (o->kind == Object::Path || o->kind == Object::Region))
        fill(o->path, brush);
}

void EmfPlusPlayer::drawPath(Record& r)
{
    PenStyle pen;
    const Object* o = lookup(r.objectId());
    if (o && o->kind == Object::Path && penFor(r.in.u32(), pen))
        stroke(o->path, pen);
}

void EmfPlusPlayer::fillClosedCurve(Record& r)
{
    Reader& in = r.in;
    const QBrush brush = brushFor(in.u32(), r.colourInline());
    const double tension = in.f32();
    QPolygonF points;
    if (!readPoints(in, in.u32(), r.flags, points))
        return;
    // Fewer than two points give an empty path, which fill ignores.
    QPainterPath path = cardinalSpline(points, tension, true);
    path.setFillRule((r.flags & kWinding) ? Qt::WindingFill : Qt::OddEvenFill);
    fill(path, brush);
}

void EmfPlusPlayer::drawCurve(Record& r)
{
    Reader& in = r.in;
    PenStyle pen;
    if (!penFor(r.objectId(), pen))
        return;
    const double tension = in.f32();
    std::uint32_t offset = 0, segments = 0;
    if (r.type == U_PMR_DRAWCURVE) {
        offset = in.u32();
        segments = in.u32();
    }
    QPolygonF points;
    if (!readPoints(in, in.u32(), r.flags, points))
        return;
    if (r.type == U_PMR_DRAWCURVE && offset < std::uint32_t(points.size()) && segments > 0)
        points = points.mid(qsizetype(offset), qsizetype(std::min<std::uint64_t>(std::uint64_t(segments) + 1,
                                                                                std::uint64_t(points.size()) - offset)));
    stroke(cardinalSpline(points, tension, r.type == U_PMR_DRAWCLOSEDCURVE), pen);
}

void EmfPlusPlayer::drawBeziers(Record& r)
{
    Reader& in = r.in;
    PenStyle pen;
    if (!penFor(r.objectId(), pen))
        return;
    QPolygonF points;
    if (!readPoints(in, in.u32(), r.flags, points) || points.size() < 4)
        return;
    QPainterPath path;
    path.moveTo(points[0]);
    appendBeziers(path, points, 1);
    stroke(path, pen);
}

// ---------------------------------------------------------------- images and text

void EmfPlusPlayer::drawImage(Record& r)
{
    Reader& in = r.in;
    const Object* o = lookup(r.objectId());
    in.u32();  // image attributes
    in.u32();  // source unit
    const QRectF source = readRect(in, false);
    QTransform sourceToWorld;
    if (r.type == U_PMR_DRAWIMAGE) {
        const QRectF dest = readRect(in, r.compressed());
        if (source.width() == 0 || source.height() == 0)
            return;
        sourceToWorld = rectToRect(source, dest);
    } else {
        QPolygonF points;
        if (!readPoints(in, in.u32(), r.flags, points) || points.size() < 3 || source.width() == 0 ||
            source.height() == 0)
            return;
        sourceToWorld = rectToParallelogram(source, points[0], points[1], points[2]);
    }
    if (!in.ok() || !o || o->kind != Object::Image || !saneTransform(sourceToWorld) || !saneTransform(worldToTarget()))
        return;
    if (o->metafileType != 0) {
        drawMetafile(*o, source, sourceToWorld);
        return;
    }
    if (o->pictureSize.isEmpty())
        return;
    // The whole picture's size on the device: a codec that can may decode
    // it no larger than that.
    const QTransform toDevice = sourceToWorld * worldToTarget() * dc_.baseTransform();
    const QSize full = o->pictureSize;
    const QSize onDevice(int(std::min<double>(full.width(), std::ceil(full.width() * std::hypot(toDevice.m11(), toDevice.m12())))),
                         int(std::min<double>(full.height(), std::ceil(full.height() * std::hypot(toDevice.m21(), toDevice.m22())))));
    const QImage* image = picture(*o, onDevice);
    // Drawing reads the picture (reducing it when it is drawn much
    // smaller) and resamples it onto the destination.
    const Area area = areaWithin(toDevice.mapRect(source), visibleArea());
    if (!image || !dc_.budget().spend(sourceWork(double(image->width()) * double(image->height())) +
                                      areaWork(area.pixels, area.rows, PixelWork::Resampled, false)))
        return;
    // The source rectangle is in the declared picture's pixels.
    const double fx = double(image->width()) / full.width(), fy = double(image->height()) / full.height();
    const QRectF decodedSource(source.x() * fx, source.y() * fy, source.width() * fx, source.height() * fy);
    drawImageSmoothly(dc_.painter(), *image, decodedSource, QTransform::fromScale(1 / fx, 1 / fy) * toDevice);
    markDrawn();
}

void EmfPlusPlayer::drawMetafile(const Object& o, const QRectF& source, const QTransform& sourceToWorld)
{
    Budget& budget = dc_.budget();
    if (budget.nesting() >= kMaxMetafileNesting || !budget.spend(o.picture->size() / kNestedBytesPerWork))
        return;
    // The metafile plays onto the same painter, its own pixels mapped by
    // the record's source rectangle, clipped to what that rectangle shows.
    QPainter& p = dc_.painter();
    p.save();
    p.setTransform(sourceToWorld * worldToTarget() * dc_.baseTransform());
    p.setClipRect(source, Qt::IntersectClip);
    Status s = Status::Ok;
    {
        const NestedPlayback nested(budget);
        s = playMetafile(Bytes(o.picture->data(), o.picture->size()), p, o.metafileBounds, budget, dc_.decoders());
    }
    p.restore();
    if (s == Status::Ok)
        markDrawn();
}

bool EmfPlusPlayer::textStyle(Record& r, TextStyle& style)
{
    if (!fontsAvailable())
        return false;
    const Object* font = lookup(r.objectId());
    style.brush = brushFor(r.in.u32(), r.colourInline());
    if (!font || font->kind != Object::Font || style.brush.style() == Qt::NoBrush)
        return false;
    // Sizes in physical units are converted to world units through the
    // page scale; world and pixel sizes are taken as world units, as
    // GDI+ draws them.
    double em = font->emSize;
    if (font->sizeUnit != U_UT_World && font->sizeUnit != U_UT_Pixel)
        em = font->emSize * unitToPixels(font->sizeUnit, dpi_.height()) /
             std::max(kMinPageScale, meanScale(state_.page));
    const double scaleToTarget = meanScale(worldToTarget() * dc_.baseTransform());
    if (!std::isfinite(em) || em <= 0 || em * scaleToTarget < kMinTextPixels || em * scaleToTarget > kMaxTextPixels ||
        !saneTransform(worldToTarget()))
        return false;
    style.font.setFamilies({font->family, QStringLiteral("Arial")});
    // Set, though it is the default, as every property the text depends
    // on: a property left unset a painter takes from its device's font (a
    // window's own), and the same file would draw differently on a window
    // than on an image.
    style.font.setStyleHint(QFont::AnyStyle);
    style.font.setPixelSize(int(kNominalFontPixels));
    style.font.setBold(font->fontStyle & U_FS_Bold);
    style.font.setItalic(font->fontStyle & U_FS_Italic);
    style.font.setUnderline(font->fontStyle & U_FS_Underline);
    style.font.setStrikeOut(font->fontStyle & U_FS_Strikeout);
    style.font.setHintingPreference(QFont::PreferNoHinting);
    style.scale = em / kNominalFontPixels;
    style.symbol = isSymbolFace(font->family);
    return dc_.chargeFont(style.font);
}

std::uint64_t EmfPlusPlayer::glyphsWork(std::size_t glyphs, const TextStyle& style) const
{
    const double emPixels = kNominalFontPixels * style.scale * meanScale(worldToTarget() * dc_.baseTransform());
    return textWork(glyphsOfEm(double(glyphs), emPixels, visibleArea()));
}

void EmfPlusPlayer::drawString(Record& r)
{
    TextStyle style;
    if (!textStyle(r, style))
        return;
    Reader& in = r.in;
    const double s = style.scale;
    QPainter& p = dc_.painter();
    const Object* format = lookup(in.u32());
    const std::uint32_t length = std::min<std::uint32_t>(in.u32(), std::uint32_t(kMaxTextChars));
    const QRectF layout = readRect(in, false);
    if (!in.ok() || !in.has(std::size_t(length) * kUtf16UnitBytes))
        return;
    QString text = decodeUtf16(in.here(), length);
    if (style.symbol)
        text = textForSymbolFont(text, QFontMetricsF(style.font));
    std::uint32_t alignment = U_SA_Near, lineAlignment = U_SA_Near, formatFlags = 0;
    if (format && format->kind == Object::StringFormat) {
        alignment = format->alignment;
        lineAlignment = format->lineAlignment;
        formatFlags = format->formatFlags;
    }
    auto qtAlignment = [](std::uint32_t a, Qt::Alignment near, Qt::Alignment centre, Qt::Alignment far) {
        return a == U_SA_Center ? centre : a == U_SA_Far ? far : near;
    };
    const Qt::Alignment align = qtAlignment(alignment, Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight) |
                                qtAlignment(lineAlignment, Qt::AlignTop, Qt::AlignVCenter, Qt::AlignBottom);
    if (!dc_.budget().spend(glyphsWork(length, style)))
        return;
    setPainter(QTransform::fromScale(s, s));
    if (glyphWouldBeSliver(p.combinedTransform()))
        return;
    p.setFont(style.font);
    p.setPen(QPen(style.brush, 0));
    // A layout box empty one way leaves the text unbounded that way,
    // aligned on the box's edge: centred on it, or ending at it.
    auto span = [](double start, double extent, std::uint32_t a) {
        if (extent > 0)
            return std::pair(start, extent);
        const double before = a == U_SA_Center ? kUnboundedLayout / 2 : a == U_SA_Far ? kUnboundedLayout : 0;
        return std::pair(start - before, kUnboundedLayout);
    };
    const auto [x, width] = span(layout.left() / s, layout.width() / s, alignment);
    const auto [y, height] = span(layout.top() / s, layout.height() / s, lineAlignment);
    const QRectF box(x, y, width, height);
    const bool bounded = layout.width() > 0 && layout.height() > 0;
    const bool wrap = layout.width() > 0 && !(formatFlags & U_SF_NoWrap);
    const bool clip = bounded && !(formatFlags & U_SF_NoClip);
    const int flags = int(align) | (wrap ? Qt::TextWordWrap : 0) | (clip ? 0 : Qt::TextDontClip);
    p.drawText(box, flags, text);
    markDrawn();
}

void EmfPlusPlayer::drawDriverString(Record& r)
{
    TextStyle style;
    if (!textStyle(r, style))
        return;
    Reader& in = r.in;
    const double s = style.scale;
    QPainter& p = dc_.painter();
    const std::uint32_t options = in.u32();
    const std::uint32_t hasMatrix = in.u32();
    const std::uint32_t count = std::min<std::uint32_t>(in.u32(), std::uint32_t(kMaxTextChars));
    // Each glyph is a UTF-16 unit and a position of two floats.
    if (!in.ok() || !in.has(std::size_t(count) * (kUtf16UnitBytes + 2 * kFloatBytes)))
        return;
    if (!(options & U_DSO_CmapLookup))
        return;  // glyph indices of a font we do not have
    QString text = decodeUtf16(in.here(), count);
    in.skip(std::size_t(count) * kUtf16UnitBytes);
    if (style.symbol)
        text = textForSymbolFont(text, QFontMetricsF(style.font));
    QPolygonF positions;
    readPoints(in, count, 0, positions);
    QTransform glyphTransform;
    if (hasMatrix)
        glyphTransform = readMatrix(in);
    if (!saneTransform(glyphTransform))
        glyphTransform = QTransform();
    if (!dc_.budget().spend(glyphsWork(count, style)) || positions.isEmpty())
        return;
    p.setFont(style.font);
    p.setPen(QPen(style.brush, 0));
    const QFontMetricsF metrics(style.font);
    // With realized advance only the first glyph has a position; the rest
    // follow at the font's advances.
    const bool realizedAdvance = options & U_DSO_RealizedAdvance;
    double x = 0;
    for (qsizetype i = 0; i < text.size() && i < positions.size() && dc_.budget().inTime(); ++i) {
        QPointF at = positions[realizedAdvance ? 0 : i];
        setPainter(QTransform::fromScale(s, s) * glyphTransform);
        const QPointF local(at.x() / s + (realizedAdvance ? x : 0), at.y() / s);
        if (!glyphWouldBeSliver(p.combinedTransform()))
            p.drawText(local, text.mid(i, 1));
        x += metrics.horizontalAdvance(text.at(i));
    }
    markDrawn();
}

// ---------------------------------------------------------------- saved states and transforms

void EmfPlusPlayer::save(Record& r)
{
    // At the depth limit the state is not saved, and the restore that belongs to it changes
    // nothing unless an older entry has the same id.
    if (saved_.size() < kMaxSaveDepth)
        saved_.emplace_back(r.in.u32(), state_);
}

void EmfPlusPlayer::beginContainer(Record& r)
{
    Reader& in = r.in;
    const QRectF dest = readRect(in, false);
    const QRectF source = readRect(in, false);
    const std::uint32_t id = in.u32();
    if (!in.ok() || saved_.size() >= kMaxSaveDepth)
        return;
    // Saved before the world transform changes, so ending the container brings back the outer one.
    saved_.emplace_back(id, state_);
    if (source.width() != 0 && source.height() != 0) {
        const QTransform m = rectToRect(source, dest);
        // The container's mapping goes in front of the world transform: its contents pass from
        // source to dest and then through the outer world. A source of 100 onto a dest of 50
        // halves them.
        if (saneTransform(m * state_.world))
            state_.world = m * state_.world;
    }
}

void EmfPlusPlayer::restore(Record& r)
{
    const std::uint32_t id = r.in.u32();
    // Searches from the newest entry, so a reused id finds its latest save. Entries above the
    // match go with it: restoring 2 from saves 1, 2, 3 leaves only 1. An unknown id changes
    // nothing.
    for (std::size_t i = saved_.size(); i-- > 0;) {
        if (saved_[i].first == id) {
            // Copied out before the resize destroys the entry. The painter's clip still belongs to
            // the inner state until applyClip runs.
            state_ = saved_[i].second;
            saved_.resize(i);
            applyClip();
            break;
        }
    }
}

void EmfPlusPlayer::setWorldTransform(Record& r)
{
    const QTransform m = readMatrix(r.in);
    // A short record or an unusable matrix keeps the previous transform.
    if (r.in.ok() && saneTransform(m))
        state_.world = m;
}

void EmfPlusPlayer::changeWorldTransform(Record& r)
{
    Reader& in = r.in;
    QTransform m;
    if (r.type == U_PMR_MULTIPLYWORLDTRANSFORM) {
        m = readMatrix(in);
    } else if (r.type == U_PMR_TRANSLATEWORLDTRANSFORM) {
        const double dx = in.f32(), dy = in.f32();
        m = QTransform::fromTranslate(dx, dy);
    } else if (r.type == U_PMR_SCALEWORLDTRANSFORM) {
        const double sx = in.f32(), sy = in.f32();
        m = QTransform::fromScale(sx, sy);
    } else {
        m.rotate(in.f32());
    }
    // Prepending applies m before the existing world, appending after it. With a world scale of 2,
    // a translation by 10 takes the point 0 to 20 when prepended and to 10 when appended.
    const QTransform next = (r.flags & kAppend) ? state_.world * m : m * state_.world;
    if (in.ok() && saneTransform(next))
        state_.world = next;
}

void EmfPlusPlayer::setPageTransform(Record& r)
{
    const double scale = r.in.f32();
    const std::uint32_t unit = r.flags & kPageUnitMask;
    // The unit is scaled separately for each axis, as horizontal and vertical resolution may
    // differ. A millimetre at 254 dpi and scale 1 is 10 pixels.
    const double f = scale * unitToPixels(unit, dpi_.width());
    const double g = scale * unitToPixels(unit, dpi_.height());
    // World is no valid page unit, and a zero, negative or excessive scale would spoil later
    // mappings; in these cases the old page transform stays.
    if (r.in.ok() && std::isfinite(f) && f > 0 && f < kMaxPageScale && g > 0 && g < kMaxPageScale &&
        unit != U_UT_World)
        state_.page = QTransform::fromScale(f, g);
}

// ---------------------------------------------------------------- clipping

std::uint64_t EmfPlusPlayer::clipWork(const QPainterPath& clip) const
{
    // Qt rasterises a clip path as it fills one.
    return fillWork(rasterLoad(clip, dc_.baseTransform(), dc_.visibleArea(), true));
}

// Rebuilds the painter's clip from state_. Call it after each change to the clip, including a
// restored state. It leaves the painter on the base transform.
void EmfPlusPlayer::applyClip()
{
    // Starts from the device context's own clip, since intersecting with the previous EMF+ clip
    // could only shrink it and a restored, larger clip would not come back.
    dc_.restorePainterClip();
    // Every figure is priced within this; it changes only with the clip.
    visible_ = dc_.visibleArea();
    if (state_.clipped)
        visible_ &= dc_.baseTransform().mapRect(state_.clip.boundingRect());
    if (state_.clipped && dc_.budget().spend(clipWork(state_.clip))) {
        QPainter& p = dc_.painter();
        // setClipPath reads the path in the painter's current transform, and the stored clip is in
        // target units.
        p.setTransform(dc_.baseTransform());
        p.setClipPath(state_.clip, Qt::IntersectClip);
    }
}

void EmfPlusPlayer::combineClip(const QPainterPath& worldPath, int mode)
{
    if (++clipOperations_ > kMaxClipOperations)
        return;
    QPainterPath whole;
    whole.addRect(dc_.target());
    const QPainterPath current = state_.clipped ? state_.clip : whole;
    // Both are read, the new one mapped to the device, whatever the mode.
    if (!dc_.budget().spend(clipChangeWork(current.elementCount(), worldPath.elementCount())))
        return;
    const QPainterPath next = worldToTarget().map(worldPath);
    if (mode > U_CM_Complement)
        return;
    QPainterPath result = combineWithin(current, next, mode, dc_.budget());
    if (result.elementCount() > kMaxClipElements || !dc_.budget().affords(clipWork(result))) {
        // Too fine to follow: the clip's bounding box stands in for it.
        QPainterPath box;
        box.addRect(result.boundingRect());
        result = box;
    }
    state_.clip = result;
    state_.clipped = true;
    applyClip();
}

void EmfPlusPlayer::resetClip()
{
    state_.clipped = false;
    state_.clip = QPainterPath();
    applyClip();
}

void EmfPlusPlayer::setClipRect(Record& r)
{
    const QRectF rect = readRect(r.in, false);
    if (!r.in.ok())
        return;
    QPainterPath path;
    path.addRect(rect);
    combineClip(path, r.combineMode());
}

void EmfPlusPlayer::setClipObject(Record& r)
{
    const Object* o = lookup(r.objectId());
    // Objects of other kinds, and empty slots, leave the clip unchanged.
    if (o && (o->kind == Object::Path || o->kind == Object::Region))
        combineClip(o->path, r.combineMode());
}

void EmfPlusPlayer::offsetClip(Record& r)
{
    Reader& in = r.in;
    const double dx = in.f32(), dy = in.f32();
    if (!in.ok() || !state_.clipped)
        return;
    const QTransform t = worldToTarget();
    // The offset is a distance in world units, and taking the difference of two mapped points
    // removes the translation: under a scale of 2 and a shift of 100, an offset of 5 gives 110 -
    // 100 = 10.
    const QPointF d = t.map(QPointF(dx, dy)) - t.map(QPointF(0, 0));
    // Checked because one bad offset would make the stored clip unusable for the records that
    // follow.
    if (std::isfinite(d.x()) && std::isfinite(d.y())) {
        state_.clip.translate(d);
        applyClip();
    }
}

}  // namespace imaging::metafile
