#include "imaging/metafile/EmfPlusObjects.h"

#include "imaging/metafile/Costs.h"
#include "imaging/metafile/DeviceContext.h"
#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/Limits.h"
#include "imaging/metafile/Metafile.h"
#include "imaging/metafile/TextCodec.h"

#include <QLinearGradient>

#include <algorithm>

namespace imaging::metafile::emfplus {

namespace {

// Region objects: how deep and large a tree of nodes is followed, and how
// far the infinite region reaches.
constexpr std::size_t kMaxRegionNodes = 4096;
constexpr int kMaxRegionDepth = 64;
constexpr double kInfinite = 1e7;
// Path objects: the run length of an RLE point type.
constexpr std::uint8_t kRunLengthMask = 0x3F;
// The point kinds (start, line, Bézier) in a point type's low bits.
constexpr std::uint8_t kPointKindMask = U_PPT_MASK & 0x07;
// Pen objects: dash entries kept, and compound line entries skipped at most.
constexpr std::uint32_t kMaxDashEntries = 64;
constexpr std::uint32_t kMaxCompoundEntries = 1u << 20;
// Line caps: the measures believed, in pen widths; the fields of a custom
// cap's line (start cap, end cap, join, miter limit) and its two hot spots,
// which this player has no use for.
constexpr double kMaxCapPenWidths = 1000;
constexpr std::size_t kCapLineStyleBytes = 4 * 4;
constexpr std::size_t kCapHotSpotsBytes = 4 * 4;
// Path gradients: a surrounding colour count beyond this is not believed.
constexpr std::uint32_t kMaxSurroundingColours = 100'000;
// Gradient blends: entries believed (a smooth blend needs a few dozen).
constexpr std::uint32_t kMaxBlendEntries = 4096;
// Image objects: the colours of an 8-bit palette. Font objects: the
// longest family name read, in UTF-16 units.
constexpr std::uint32_t kMaxIndexedColours = 256;
constexpr std::uint32_t kMaxFamilyLength = 256;

// EmfPlusInteger7 / EmfPlusInteger15, for relative points.
double readCompactInteger(Reader& in)
{
    // Two's complement in 7 bits, or in 15 when the first byte's top bit
    // says a second byte follows.
    const std::uint8_t first = in.u8();
    if (!(first & U_TEST_INT7)) {
        const int v = first & U_MASK_INT7;
        return v >= U_SIGN_INT7 ? v - 2 * U_SIGN_INT7 : v;
    }
    const int v = ((first & U_MASK_INT7) << 8) | in.u8();
    return v >= U_SIGN_INT15 ? v - 2 * U_SIGN_INT15 : v;
}

}  // namespace

QColor argb(std::uint32_t v) { return QColor(int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF), int(v >> 24)); }

QTransform readMatrix(Reader& in)
{
    const double m11 = in.f32(), m12 = in.f32(), m21 = in.f32(), m22 = in.f32(), dx = in.f32(), dy = in.f32();
    return QTransform(m11, m12, m21, m22, dx, dy);
}

bool readPoints(Reader& in, std::uint32_t count, std::uint16_t flags, QPolygonF& out)
{
    if (count > kMaxRecordPoints)
        return false;
    out.clear();
    out.reserve(qsizetype(count));
    QPointF last(0, 0);
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        if (flags & kRelative) {
            const double dx = readCompactInteger(in);
            const double dy = readCompactInteger(in);
            last += QPointF(dx, dy);
            out.push_back(last);
        } else if (flags & kCompressed) {
            const double x = in.i16();
            const double y = in.i16();
            out.push_back(QPointF(x, y));
        } else {
            const double x = in.f32();
            const double y = in.f32();
            out.push_back(QPointF(x, y));
        }
    }
    return in.ok();
}

QRectF readRect(Reader& in, bool compressed)
{
    if (compressed) {
        const double x = in.i16(), y = in.i16(), w = in.i16(), h = in.i16();
        return QRectF(x, y, w, h);
    }
    const double x = in.f32(), y = in.f32(), w = in.f32(), h = in.f32();
    return QRectF(x, y, w, h);
}

double unitToPixels(std::uint32_t unit, double dpi)
{
    switch (unit) {
    case U_UT_Point: return dpi / 72.0;
    case U_UT_Inch: return dpi;
    case U_UT_Document: return dpi / 300.0;
    case U_UT_Millimeter: return dpi / 25.4;
    case U_UT_Display: return dpi / 96.0;
    default: return 1.0;  // world and pixel
    }
}

namespace {

QPainterPath readPath(Reader& in)
{
    QPainterPath path;
    in.u32();  // version
    const std::uint32_t count = in.u32();
    const std::uint16_t flags = in.u16();
    in.u16();
    if (!in.ok() || count > kMaxPathPoints)
        return path;
    QPolygonF points;
    if (!readPoints(in, count, flags, points))
        return path;
    std::vector<std::uint8_t> types;
    types.reserve(count);
    if (flags & U_PPF_R) {
        while (types.size() < count && in.ok()) {
            const std::uint8_t type = in.u8();
            const std::uint8_t run = in.u8() & kRunLengthMask;
            for (std::uint8_t i = 0; i < run && types.size() < count; ++i)
                types.push_back(type);
        }
    } else {
        for (std::uint32_t i = 0; i < count && in.ok(); ++i)
            types.push_back(in.u8());
    }
    if (types.size() < count)
        return path;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t kind = types[i] & kPointKindMask;
        if (kind == U_PPT_Start) {
            path.moveTo(points[qsizetype(i)]);
        } else if (kind == U_PPT_Bezier && i + 2 < count) {
            path.cubicTo(points[qsizetype(i)], points[qsizetype(i + 1)], points[qsizetype(i + 2)]);
            i += 2;
        } else {
            path.lineTo(points[qsizetype(i)]);
        }
        if (types[i] & U_PTP_CloseSubpath)
            path.closeSubpath();
    }
    return path;
}

QPainterPath readRegionNode(Reader& in, int depth, std::size_t& nodes, Budget& budget)
{
    QPainterPath result;
    if (depth > kMaxRegionDepth || ++nodes > kMaxRegionNodes || !in.ok())
        return result;
    const std::uint32_t type = in.u32();
    switch (type) {
    case U_RNDT_And:
    case U_RNDT_Or:
    case U_RNDT_Xor:
    case U_RNDT_Exclude:
    case U_RNDT_Complement: {
        const QPainterPath left = readRegionNode(in, depth + 1, nodes, budget);
        const QPainterPath right = readRegionNode(in, depth + 1, nodes, budget);
        // Node types And ... Complement combine as the clip modes do.
        return combineWithin(left, right, int(type), budget);
    }
    case U_RNDT_Rect: result.addRect(readRect(in, false)); return result;
    case U_RNDT_Path: {
        const std::uint32_t size = in.u32();
        if (!in.has(size))
            return result;
        Reader sub(in.here(), size);
        in.skip(size);
        return readPath(sub);
    }
    case U_RNDT_Infinite: result.addRect(QRectF(-kInfinite, -kInfinite, 2 * kInfinite, 2 * kInfinite)); return result;
    default: return result;  // empty, or unknown
    }
}

// An image object's header, up to its pixels or its compressed picture.
struct ImageHeader {
    std::uint32_t width = 0, height = 0, stride = 0, format = 0;
    bool compressed = false;
};

bool readImageHeader(Reader& in, ImageHeader& h)
{
    in.u32();  // version
    const std::uint32_t type = in.u32();
    if (type != U_IDT_Bitmap)
        return false;  // metafiles are kept by readImage, to be played
    h.width = in.u32();
    h.height = in.u32();
    h.stride = in.u32();
    h.format = in.u32();
    h.compressed = in.u32() == U_BDT_Compressed;
    return in.ok();
}

// The size an image object's picture declares; empty for one the player
// cannot draw.
QSize declaredImageSize(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    ImageHeader h;
    if (!readImageHeader(in, h))
        return {};
    if (h.compressed)
        return embeddedRasterSize(in.here(), in.left());
    if (h.width == 0 || h.height == 0 || std::uint64_t(h.width) * h.height > kMaxBitmapPixels)
        return {};
    return QSize(int(h.width), int(h.height));
}

// Keeps the rest of the reader's window as a picture to decode when drawn.
void keepPicture(Reader& in, Object& o)
{
    o.picture = std::make_shared<const std::vector<std::uint8_t>>(in.here(), in.here() + in.left());
    o.pictureSize = declaredImageSize(o.picture->data(), o.picture->size());
    in.skip(in.left());
}

// How a gradient repeats past its rectangle (WrapMode). Its colours
// change only across, so flipping the tiles upside down changes nothing.
QGradient::Spread gradientSpread(std::uint32_t wrap)
{
    switch (wrap) {
    case U_WM_TileFlipX:
    case U_WM_TileFlipXY: return QGradient::ReflectSpread;
    case U_WM_Clamp: return QGradient::PadSpread;
    default: return QGradient::RepeatSpread;  // tile, and tiles flipped upside down
    }
}

// A blend's positions, each from 0 to 1 across the gradient; false when the
// count is not believed or the positions do not fit.
bool readBlendPositions(Reader& in, std::uint32_t count, std::vector<double>& positions)
{
    if (count < 2 || count > kMaxBlendEntries || !in.has(std::size_t(count) * kFloatBytes))
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        positions.push_back(std::clamp(double(in.f32()), 0.0, 1.0));
    return true;
}

// Qt wants its stops in order; a file may give them in any.
void setSortedStops(QGradient& gradient, QGradientStops stops)
{
    std::stable_sort(stops.begin(), stops.end(), [](const QGradientStop& a, const QGradientStop& b) {
        return a.first < b.first;
    });
    gradient.setStops(stops);
}

// Preset colours: a colour at each position, replacing the two ends.
void readPresetColours(Reader& in, QGradient& gradient)
{
    std::vector<double> positions;
    if (!readBlendPositions(in, in.u32(), positions) || !in.has(positions.size() * kFloatBytes))
        return;
    QGradientStops stops;
    for (double p : positions)
        stops.push_back({p, argb(in.u32())});
    setSortedStops(gradient, stops);
}

// Blend factors: at each position, how far from the start colour towards
// the end colour the gradient has gone.
void readBlendFactors(Reader& in, const QColor& start, const QColor& end, QGradient& gradient)
{
    std::vector<double> positions;
    if (!readBlendPositions(in, in.u32(), positions) || !in.has(positions.size() * kFloatBytes))
        return;
    auto mix = [](int a, int b, double t) { return int(std::lround(a + (b - a) * t)); };
    QGradientStops stops;
    for (double p : positions) {
        const double t = std::clamp(double(in.f32()), 0.0, 1.0);
        stops.push_back({p, QColor(mix(start.red(), end.red(), t), mix(start.green(), end.green(), t),
                                   mix(start.blue(), end.blue(), t), mix(start.alpha(), end.alpha(), t))});
    }
    setSortedStops(gradient, stops);
}

// An image object: a bitmap kept to decode when drawn, or a metafile kept
// to play.
void readImage(Reader& in, Object& o)
{
    Reader header = in;
    header.u32();  // version
    if (header.u32() != U_IDT_Metafile) {
        keepPicture(in, o);
        return;
    }
    const std::uint32_t type = header.u32();
    const std::uint32_t size = header.u32();
    if (!header.ok() || type < U_MDT_Wmf || type > U_MDT_EmfPlusDual || !header.has(size))
        return;
    const QRectF bounds = metafileBounds(Bytes(header.here(), size));
    if (bounds.isEmpty())
        return;
    o.metafileType = type;
    o.metafileBounds = bounds;
    o.picture = std::make_shared<const std::vector<std::uint8_t>>(header.here(), header.here() + size);
    in.skip(in.left());
}

void readBrush(Reader& in, Object& o)
{
    in.u32();  // version
    const std::uint32_t type = in.u32();
    o.kind = Object::Brush;
    switch (type) {
    case U_BT_SolidColor: o.brush = QBrush(argb(in.u32())); break;
    case U_BT_HatchFill: {
        const std::uint32_t style = in.u32();
        const QColor fore = argb(in.u32());
        o.hatchBack = argb(in.u32());
        static const Qt::BrushStyle styles[] = {Qt::HorPattern, Qt::VerPattern, Qt::FDiagPattern,
                                                Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        // The six classic hatches have Qt patterns; the rest are shown as a
        // half-tone.
        o.brush = style <= U_HSP_DiagonalCross ? QBrush(fore, styles[style]) : QBrush(fore, Qt::Dense4Pattern);
        break;
    }
    case U_BT_LinearGradient: {
        const std::uint32_t flags = in.u32();
        const std::uint32_t wrap = in.u32();
        const QRectF rect = readRect(in, false);
        const QColor start = argb(in.u32());
        const QColor end = argb(in.u32());
        in.u32();
        in.u32();
        // One period of the gradient runs across the rectangle's width.
        QLinearGradient gradient(rect.topLeft(), rect.topRight());
        gradient.setColorAt(0, start);
        gradient.setColorAt(1, end);
        gradient.setSpread(gradientSpread(wrap));
        QTransform m;
        if (flags & U_BD_Transform)
            m = readMatrix(in);
        if (flags & U_BD_PresetColors)
            readPresetColours(in, gradient);
        else if (flags & U_BD_BlendFactorsH)
            readBlendFactors(in, start, end, gradient);
        o.brush = QBrush(gradient);
        if ((flags & U_BD_Transform) && saneTransform(m))
            o.brush.setTransform(m);
        break;
    }
    case U_BT_PathGradient: {
        in.u32();  // flags
        in.u32();  // wrap mode
        const QColor centre = argb(in.u32());
        in.f32();
        in.f32();
        const std::uint32_t surrounding = in.u32();
        QColor edge = centre;
        if (surrounding > 0 && surrounding < kMaxSurroundingColours)
            edge = argb(in.u32());
        // A mean colour stands in for the gradient.
        o.brush = QBrush(QColor((centre.red() + edge.red()) / 2, (centre.green() + edge.green()) / 2,
                                (centre.blue() + edge.blue()) / 2, (centre.alpha() + edge.alpha()) / 2));
        break;
    }
    case U_BT_TextureFill: {
        const std::uint32_t flags = in.u32();
        in.u32();  // wrap mode
        QTransform m;
        if (flags & U_BD_Transform)
            m = readMatrix(in);
        // Shown in grey until its picture is decoded, and when it cannot be.
        o.brush = QBrush(missingPatternColour());
        if (saneTransform(m))
            o.textureTransform = m;
        keepPicture(in, o);
        break;
    }
    default: o.brush = QBrush(Qt::black); break;
    }
    if (!in.ok() && o.brush.style() == Qt::NoBrush)
        o.brush = QBrush(Qt::black);
}

// The shapes of the standard caps (LineCapType), in pen widths. Anchor
// caps are centred on the line's end and twice as wide as the pen; the
// arrow anchor's tip is the end.
LineCap standardCap(std::uint32_t type)
{
    LineCap cap;
    cap.qtStyle.reset();
    switch (type) {
    case U_LCT_Square:
        cap.fill.addRect(-0.5, 0, 1, 0.5);
        cap.qtStyle = Qt::SquareCap;
        break;
    case U_LCT_Round:
        cap.fill.addEllipse(QPointF(0, 0), 0.5, 0.5);
        cap.qtStyle = Qt::RoundCap;
        break;
    case U_LCT_Triangle: cap.fill.addPolygon(QPolygonF({{-0.5, 0}, {0, 0.5}, {0.5, 0}})); break;
    case U_LCT_SquareAnchor: cap.fill.addRect(-1, -1, 2, 2); break;
    case U_LCT_RoundAnchor: cap.fill.addEllipse(QPointF(0, 0), 1, 1); break;
    case U_LCT_DiamondAnchor: cap.fill.addPolygon(QPolygonF({{0, 1}, {1, 0}, {0, -1}, {-1, 0}})); break;
    case U_LCT_ArrowAnchor: cap.fill.addPolygon(QPolygonF({{0, 0}, {1, -2}, {-1, -2}})); break;
    default: cap.qtStyle = Qt::FlatCap; break;  // flat, no anchor, and custom without its data
    }
    cap.fill.closeSubpath();
    return cap;
}

// A cap's measures, which a hostile file may make huge: past this many pen
// widths they are not believed.
double capMeasure(float v) { return std::clamp(double(v), -kMaxCapPenWidths, kMaxCapPenWidths); }

// An EmfPlusCustomLineCap: an adjustable arrow, or paths to fill and to
// stroke, scaled by its width scale.
LineCap readCustomCap(Reader& in)
{
    LineCap cap;
    cap.qtStyle.reset();
    in.u32();  // version
    const std::uint32_t type = in.u32();
    if (type == U_CLCDT_AdjustableArrow) {
        const double width = capMeasure(in.f32()), height = capMeasure(in.f32()), inset = capMeasure(in.f32());
        const bool filled = in.u32() != 0;
        in.skip(kCapLineStyleBytes);
        const double scale = capMeasure(in.f32());
        if (!in.ok() || width <= 0 || height <= 0)
            return cap;
        // The tip at the line's end, the base `height` back along it, its
        // middle pulled towards the tip by the inset.
        const QPolygonF arrow({{-width / 2, -height}, {0, 0}, {width / 2, -height}, {0, inset - height}});
        if (filled) {
            cap.fill.addPolygon(arrow);
            cap.fill.closeSubpath();
            // Far enough back that the pen's square end hides inside the
            // arrow's sides.
            cap.inset = std::min(height, height / width);
        } else {
            cap.outline.addPolygon(arrow.first(3));
        }
        const QTransform s = QTransform::fromScale(scale, scale);
        cap.fill = s.map(cap.fill);
        cap.outline = s.map(cap.outline);
        cap.inset *= scale;
        return cap;
    }
    if (type != U_CLCDT_Default)
        return cap;
    const std::uint32_t flags = in.u32();
    in.u32();  // base cap
    const double inset = capMeasure(in.f32());
    in.skip(kCapLineStyleBytes);
    const double scale = capMeasure(in.f32());
    in.skip(kCapHotSpotsBytes);
    auto optionalPath = [&](std::uint32_t flag) {
        if (!(flags & flag))
            return QPainterPath();
        const std::uint32_t size = in.u32();
        if (!in.has(size))
            return QPainterPath();
        Reader sub(in.here(), size);
        in.skip(size);
        return QTransform::fromScale(scale, scale).map(readPath(sub));
    };
    cap.fill = optionalPath(U_CLCD_FillPath);
    cap.outline = optionalPath(U_CLCD_LinePath);
    if (in.ok())
        cap.inset = inset * scale;
    return cap;
}

// A custom cap's data, after its size.
LineCap readSizedCustomCap(Reader& in)
{
    const std::uint32_t size = in.u32();
    if (!in.has(size)) {
        in.skip(size);
        return {};
    }
    Reader sub(in.here(), size);
    in.skip(size);
    return readCustomCap(sub);
}

Qt::PenCapStyle dashCapStyle(std::uint32_t type)
{
    // Qt has no triangular cap; a round one comes nearest to its area.
    return type == U_DLCT_Round || type == U_DLCT_Triangle ? Qt::RoundCap : Qt::FlatCap;
}

void readPen(Reader& in, Object& o)
{
    in.u32();  // version
    in.u32();  // type
    const std::uint32_t flags = in.u32();
    in.u32();  // unit
    const double width = in.f32();
    QPen pen;
    pen.setWidthF(std::max(0.0, width));
    // The line's own ends are drawn as caps of their own; Qt's cap style
    // finishes the dashes.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (flags & U_PD_Transform)
        readMatrix(in);
    if (flags & U_PD_StartCap)
        o.startCap = standardCap(in.u32());
    if (flags & U_PD_EndCap)
        o.endCap = standardCap(in.u32());
    if (flags & U_PD_Join) {
        switch (in.u32()) {
        case U_LJT_Bevel: pen.setJoinStyle(Qt::BevelJoin); break;
        case U_LJT_Round: pen.setJoinStyle(Qt::RoundJoin); break;
        default: pen.setJoinStyle(Qt::MiterJoin); break;
        }
    }
    if (flags & U_PD_MiterLimit)
        pen.setMiterLimit(std::clamp(double(in.f32()), 1.0, 100.0));
    // A dash array makes the line custom-dashed whether or not the line
    // style says so.
    std::uint32_t lineStyle = (flags & U_PD_DLData) ? U_LS_Custom : U_LS_Solid;
    if (flags & U_PD_LineStyle)
        lineStyle = in.u32();
    if (flags & U_PD_DLCap)
        pen.setCapStyle(dashCapStyle(in.u32()));
    double dashOffset = 0;
    if (flags & U_PD_DLOffset)
        dashOffset = capMeasure(in.f32());
    QList<qreal> dashes;
    if (flags & U_PD_DLData) {
        const std::uint32_t n = in.u32();
        for (std::uint32_t i = 0; i < n && i < kMaxDashEntries && in.ok(); ++i)
            dashes.push_back(std::max(0.01, double(in.f32())));
        if (n >= kMaxDashEntries)
            in.skip(std::size_t(n - kMaxDashEntries) * kFloatBytes);
    }
    if (flags & U_PD_NonCenter)
        in.u32();
    if (flags & U_PD_CLData) {
        const std::uint32_t n = in.u32();
        in.skip(std::size_t(std::min<std::uint32_t>(n, kMaxCompoundEntries)) * kFloatBytes);
    }
    if (flags & U_PD_CustomStartCap)
        o.startCap = readSizedCustomCap(in);
    if (flags & U_PD_CustomEndCap)
        o.endCap = readSizedCustomCap(in);
    // An odd dash array repeats with dashes and gaps swapped.
    if (dashes.size() % 2 == 1)
        dashes += dashes;
    switch (lineStyle) {
    case U_LS_Dash: pen.setDashPattern({3, 1}); break;
    case U_LS_Dot: pen.setDashPattern({1, 1}); break;
    case U_LS_DashDot: pen.setDashPattern({3, 1, 1, 1}); break;
    case U_LS_DashDotDot: pen.setDashPattern({3, 1, 1, 1, 1, 1}); break;
    case U_LS_Custom:
        if (!dashes.isEmpty())
            pen.setDashPattern(dashes);
        break;
    default: break;
    }
    if (pen.style() != Qt::SolidLine)
        pen.setDashOffset(dashOffset);
    Object brush;
    if (in.ok())
        readBrush(in, brush);
    pen.setBrush(brush.kind == Object::Brush ? brush.brush : QBrush(Qt::black));
    o.kind = Object::Pen;
    o.pen = pen;
    o.picture = brush.picture;
    o.pictureSize = brush.pictureSize;
    o.textureTransform = brush.textureTransform;
}

void readFont(Reader& in, Object& o)
{
    in.u32();  // version
    o.emSize = in.f32();
    o.sizeUnit = in.u32();
    o.fontStyle = in.u32();
    in.u32();
    const std::uint32_t length = std::min<std::uint32_t>(in.u32(), kMaxFamilyLength);
    if (!in.has(std::size_t(length) * kUtf16UnitBytes))
        return;
    o.family = decodeUtf16(in.here(), length);
    o.kind = Object::Font;
}

void readStringFormat(Reader& in, Object& o)
{
    in.u32();  // version
    o.formatFlags = in.u32();
    in.u32();  // language
    o.alignment = in.u32();
    o.lineAlignment = in.u32();
    o.kind = Object::StringFormat;
}

}  // namespace

QPainterPath combineWithin(const QPainterPath& a, const QPainterPath& b, int mode, Budget& budget)
{
    const CombineCost cost = combineCost(a, b, mode);
    if (budget.spend(cost.counting) && budget.affords(cost.combining)) {
        budget.spend(cost.combining);
        return combinePaths(a, b, mode);
    }
    QPainterPath box;
    box.addRect(combinedBounds(a, b, mode));
    return box;
}

QImage decodeImage(const std::uint8_t* data, std::size_t size, const RasterDecoders& decoders,
                   const DecodeRequest& request)
{
    Reader in(data, size);
    ImageHeader h;
    if (!readImageHeader(in, h))
        return {};
    if (h.compressed)
        return decodeEmbeddedRaster(decoders, in.here(), in.left(), request);
    const std::uint32_t width = h.width, height = h.height, stride = h.stride;
    if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxBitmapPixels)
        return {};
    QImage::Format qformat = QImage::Format_Invalid;
    std::uint32_t bits = 0;
    switch (h.format) {
    case U_PF_32bppARGB: qformat = QImage::Format_ARGB32; bits = 32; break;
    case U_PF_32bppPARGB: qformat = QImage::Format_ARGB32_Premultiplied; bits = 32; break;
    case U_PF_32bppRGB: qformat = QImage::Format_RGB32; bits = 32; break;
    case U_PF_24bppRGB: qformat = QImage::Format_BGR888; bits = 24; break;
    case U_PF_16bppRGB555: qformat = QImage::Format_RGB555; bits = 16; break;
    case U_PF_16bppRGB565: qformat = QImage::Format_RGB16; bits = 16; break;
    case U_PF_8bppIndexed: qformat = QImage::Format_Indexed8; bits = 8; break;
    default: return {};
    }
    QList<QRgb> palette;
    if (qformat == QImage::Format_Indexed8) {
        in.u32();  // palette flags
        const std::uint32_t entries = in.u32();
        if (entries > kMaxIndexedColours)
            return {};
        for (std::uint32_t i = 0; i < entries; ++i)
            palette.push_back(argb(in.u32()).rgba());
    }
    const std::uint64_t rowBytes = (std::uint64_t(width) * bits + 7) / 8;
    if (!in.ok() || stride < rowBytes || std::uint64_t(stride) * height > in.left())
        return {};
    const QImage view(in.here(), int(width), int(height), qsizetype(stride), qformat);
    QImage copy = view.copy();
    if (qformat == QImage::Format_Indexed8)
        copy.setColorTable(palette);
    return copy.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

bool readObject(Reader& in, std::uint32_t type, Object& o, Budget& budget)
{
    switch (type) {
    case U_OT_Brush: readBrush(in, o); return true;
    case U_OT_Pen: readPen(in, o); return true;
    case U_OT_Path:
        o.path = readPath(in);
        o.kind = Object::Path;
        return true;
    case U_OT_Region: {
        in.u32();  // version
        in.u32();  // node count
        std::size_t nodes = 0;
        o.path = readRegionNode(in, 0, nodes, budget);
        o.kind = Object::Region;
        return true;
    }
    case U_OT_Image:
        readImage(in, o);
        o.kind = Object::Image;
        return true;
    case U_OT_Font: readFont(in, o); return true;
    case U_OT_StringFormat: readStringFormat(in, o); return true;
    default: return false;
    }
}

}  // namespace imaging::metafile::emfplus
