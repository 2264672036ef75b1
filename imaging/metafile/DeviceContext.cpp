#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/TextCodec.h"

#include <uemf.h>

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace imaging::metafile {

namespace {

// Dash patterns repeating more often than this along one stroke are drawn
// solid: the dash stroker's work grows with the count.
constexpr double kMaxDashRepeats = 100'000;
// Triangles of a gradient fill larger than this many target pixels are
// drawn with their mean colour instead of pixel by pixel.
constexpr double kMaxGradientPixels = 4'000'000;

bool fontsAvailable() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

Qt::BrushStyle hatchStyle(std::uint32_t hatch)
{
    switch (hatch) {
    case U_HS_HORIZONTAL: return Qt::HorPattern;
    case U_HS_VERTICAL: return Qt::VerPattern;
    case U_HS_FDIAGONAL: return Qt::FDiagPattern;
    case U_HS_BDIAGONAL: return Qt::BDiagPattern;
    case U_HS_CROSS: return Qt::CrossPattern;
    case U_HS_DIAGCROSS: return Qt::DiagCrossPattern;
    default: return Qt::SolidPattern;
    }
}

QColor invertedColor(const QColor& c) { return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue(), c.alpha()); }

// Replaces the colours of a two-colour pattern: GDI draws monochrome
// brushes in the text colour (0 bits) and the background colour (1 bits).
QImage recolourMonochrome(const QImage& pattern, const QColor& zero, const QColor& one)
{
    QImage out = pattern.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            row[x] = qGray(row[x]) < 128 ? zero.rgba() : one.rgba();
    }
    return out;
}

}  // namespace

DeviceContext::DeviceContext(QPainter& painter, const QRectF& target, const QTransform& deviceToTarget,
                             QSizeF pixelsPerMm, bool wmf, Budget& budget)
    : painter_(painter),
      target_(target),
      deviceToTarget_(deviceToTarget),
      pixelsPerMm_(pixelsPerMm),
      wmf_(wmf),
      budget_(budget)
{
    painter_.save();
    base_ = painter_.transform();
    hadClip_ = painter_.hasClipping();
    if (hadClip_)
        initialClip_ = painter_.clipRegion();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    state_.font.face = QStringLiteral("Arial");
    if (wmf_)
        state_.mapMode = U_MM_ANISOTROPIC;
    applyClip();
}

DeviceContext::~DeviceContext()
{
    flushPendingBlits();
    painter_.restore();
}

// ---------------------------------------------------------------- states

void DeviceContext::saveDC()
{
    if (saved_.size() >= kMaxSaveDepth) {
        ++refusedSaves_;
        return;
    }
    saved_.push_back(state_);
}

void DeviceContext::restoreDC(std::int64_t which)
{
    if (refusedSaves_ > 0 && which == -1) {
        --refusedSaves_;
        return;
    }
    const std::int64_t depth = std::int64_t(saved_.size());
    std::int64_t index = 0;
    if (which < 0)
        index = depth + which;
    else if (which > 0)
        index = which - 1;
    else
        return;
    if (index < 0 || index >= depth)
        return;
    state_ = saved_[std::size_t(index)];
    saved_.resize(std::size_t(index));
    mappingChanged();
    applyClip();
}

// ---------------------------------------------------------------- mapping

void DeviceContext::setInitialWindow(const QRectF& frame)
{
    state_.windowOrg = frame.topLeft();
    state_.windowExt = frame.size();
    state_.viewportOrg = frame.topLeft();
    state_.viewportExt = frame.size();
    mappingChanged();
}

void DeviceContext::setMapMode(int mode)
{
    if (mode < U_MM_MIN || mode > U_MM_MAX)
        return;
    state_.mapMode = mode;
    mappingChanged();
}

void DeviceContext::setWindowOrg(QPointF origin)
{
    state_.windowOrg = origin;
    mappingChanged();
}

void DeviceContext::setWindowExt(QSizeF extent)
{
    if (extent.width() == 0 || extent.height() == 0)
        return;  // GDI refuses a zero extent
    state_.windowExt = extent;
    mappingChanged();
}

void DeviceContext::setViewportOrg(QPointF origin)
{
    // A WMF's viewport is wherever the player puts the picture.
    if (wmf_)
        return;
    state_.viewportOrg = origin;
    mappingChanged();
}

void DeviceContext::setViewportExt(QSizeF extent)
{
    if (wmf_ || extent.width() == 0 || extent.height() == 0)
        return;
    state_.viewportExt = extent;
    mappingChanged();
}

void DeviceContext::offsetWindowOrg(QPointF delta)
{
    state_.windowOrg += delta;
    mappingChanged();
}

void DeviceContext::offsetViewportOrg(QPointF delta)
{
    if (wmf_)
        return;
    state_.viewportOrg += delta;
    mappingChanged();
}

void DeviceContext::scaleWindowExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xDenom == 0 || yDenom == 0 || xNum == 0 || yNum == 0)
        return;
    setWindowExt(QSizeF(state_.windowExt.width() * xNum / xDenom, state_.windowExt.height() * yNum / yDenom));
}

void DeviceContext::scaleViewportExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xDenom == 0 || yDenom == 0 || xNum == 0 || yNum == 0)
        return;
    setViewportExt(QSizeF(state_.viewportExt.width() * xNum / xDenom, state_.viewportExt.height() * yNum / yDenom));
}

void DeviceContext::setWorldTransform(const QTransform& transform)
{
    if (!saneTransform(transform))
        return;
    state_.world = transform;
    mappingChanged();
}

void DeviceContext::modifyWorldTransform(const QTransform& transform, std::uint32_t mode)
{
    QTransform next = state_.world;
    switch (mode) {
    case U_MWT_IDENTITY: next = QTransform(); break;
    // GDI's left multiplication applies the new matrix first.
    case U_MWT_LEFTMULTIPLY: next = transform * state_.world; break;
    case U_MWT_RIGHTMULTIPLY: next = state_.world * transform; break;
    case 4: next = transform; break;  // MWT_SET
    default: return;
    }
    if (!saneTransform(next))
        return;
    state_.world = next;
    mappingChanged();
}

QTransform DeviceContext::pageTransform() const
{
    double sx = 1, sy = 1;
    int mode = state_.mapMode;
    if (wmf_ && mode != U_MM_ISOTROPIC)
        mode = U_MM_ANISOTROPIC;
    switch (mode) {
    case U_MM_TEXT: break;
    case U_MM_LOMETRIC: sx = pixelsPerMm_.width() * 0.1; sy = -pixelsPerMm_.height() * 0.1; break;
    case U_MM_HIMETRIC: sx = pixelsPerMm_.width() * 0.01; sy = -pixelsPerMm_.height() * 0.01; break;
    case U_MM_LOENGLISH: sx = pixelsPerMm_.width() * 0.254; sy = -pixelsPerMm_.height() * 0.254; break;
    case U_MM_HIENGLISH: sx = pixelsPerMm_.width() * 0.0254; sy = -pixelsPerMm_.height() * 0.0254; break;
    case U_MM_TWIPS: sx = pixelsPerMm_.width() * 25.4 / 1440; sy = -pixelsPerMm_.height() * 25.4 / 1440; break;
    case U_MM_ISOTROPIC:
    case U_MM_ANISOTROPIC:
        sx = state_.viewportExt.width() / state_.windowExt.width();
        sy = state_.viewportExt.height() / state_.windowExt.height();
        if (mode == U_MM_ISOTROPIC) {
            // GDI shrinks the larger scale to the smaller, keeping signs.
            const double m = std::min(std::abs(sx), std::abs(sy));
            sx = std::copysign(m, sx);
            sy = std::copysign(m, sy);
        }
        break;
    default: break;
    }
    return QTransform(sx, 0, 0, sy, state_.viewportOrg.x() - state_.windowOrg.x() * sx,
                      state_.viewportOrg.y() - state_.windowOrg.y() * sy);
}

void DeviceContext::mappingChanged() { l2tValid_ = false; }

QTransform DeviceContext::logicalToTarget() const
{
    if (!l2tValid_) {
        l2t_ = state_.world * pageTransform() * deviceToTarget_;
        l2tValid_ = true;
    }
    return l2t_;
}

void DeviceContext::prepareTransform(const QTransform& extra)
{
    painter_.setTransform(extra * logicalToTarget() * base_);
}

bool DeviceContext::charge(std::uint64_t points) { return budget_.spend(1 + points); }

// ---------------------------------------------------------------- objects

void DeviceContext::select(const GdiObject& o)
{
    if (const auto* pen = std::get_if<GdiPen>(&o))
        state_.pen = *pen;
    else if (const auto* brush = std::get_if<GdiBrush>(&o))
        state_.brush = *brush;
    else if (const auto* font = std::get_if<GdiFont>(&o))
        state_.font = *font;
    else if (const auto* palette = std::get_if<GdiPalette>(&o))
        state_.palette = palette->entries;
    else if (const auto* region = std::get_if<GdiRegion>(&o))
        selectClipRegion(region, U_RGN_COPY);
}

void DeviceContext::selectObject(std::uint32_t index)
{
    if (const GdiObject* o = objects_.find(index))
        select(*o);
}

void DeviceContext::selectStockObject(std::uint32_t stock) { select(ObjectTable::stock(stock)); }

// ---------------------------------------------------------------- pens and brushes

bool DeviceContext::penVisible() const
{
    return (state_.pen.style & U_PS_STYLE_MASK) != U_PS_NULL && state_.pen.brushStyle != U_BS_NULL;
}

bool DeviceContext::brushVisible(const GdiBrush& brush) const { return brush.style != U_BS_NULL; }

QPen DeviceContext::makePen(const QTransform& toDevice) const
{
    const GdiPen& gp = state_.pen;
    QPen pen(gp.color);
    const std::uint32_t style = gp.style & U_PS_STYLE_MASK;
    const double scale = meanScale(toDevice);
    const double deviceScale = meanScale(deviceToTarget_ * base_);
    const bool cosmetic = gp.width <= 0 || gp.width * scale < 1.0;
    if (cosmetic) {
        pen.setCosmetic(true);
        pen.setWidthF(1.0);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::BevelJoin);
    } else {
        pen.setWidthF(gp.width);
        switch (gp.style & U_PS_ENDCAP_MASK) {
        case U_PS_ENDCAP_SQUARE: pen.setCapStyle(Qt::SquareCap); break;
        case U_PS_ENDCAP_FLAT: pen.setCapStyle(Qt::FlatCap); break;
        default: pen.setCapStyle(Qt::RoundCap); break;
        }
        switch (gp.style & U_PS_JOIN_MASK) {
        case U_PS_JOIN_BEVEL: pen.setJoinStyle(Qt::BevelJoin); break;
        case U_PS_JOIN_MITER:
            pen.setJoinStyle(Qt::MiterJoin);
            pen.setMiterLimit(std::clamp(state_.miterLimit, 1.0, 100.0));
            break;
        default: pen.setJoinStyle(Qt::RoundJoin); break;
        }
    }
    // Cosmetic dashes are measured in device pixels of the reference
    // device, geometric ones in pen widths.
    const double unit = cosmetic ? std::max(1.0, deviceScale) : 1.0;
    QList<qreal> dashes;
    switch (style) {
    case U_PS_DASH: dashes = cosmetic ? QList<qreal>{18, 6} : QList<qreal>{3, 1}; break;
    case U_PS_DOT: dashes = cosmetic ? QList<qreal>{3, 3} : QList<qreal>{1, 1}; break;
    case U_PS_DASHDOT: dashes = cosmetic ? QList<qreal>{9, 6, 3, 6} : QList<qreal>{3, 1, 1, 1}; break;
    case U_PS_DASHDOTDOT:
        dashes = cosmetic ? QList<qreal>{9, 3, 3, 3, 3, 3} : QList<qreal>{3, 1, 1, 1, 1, 1};
        break;
    case U_PS_ALTERNATE: dashes = {1, 1}; break;
    case U_PS_USERSTYLE:
        for (double d : gp.userDashes)
            dashes.push_back(cosmetic ? d * deviceScale : d / std::max(gp.width, 1e-9));
        break;
    default: break;
    }
    if (!dashes.isEmpty()) {
        double sum = 0;
        bool valid = dashes.size() % 2 == 0;
        for (qreal& d : dashes) {
            if (!std::isfinite(d) || d < 0)
                valid = false;
            if (style != U_PS_USERSTYLE)
                d *= unit;
            d = std::max<qreal>(d, 0.01);
            sum += d;
        }
        if (valid && sum > 0.05)
            pen.setDashPattern(dashes);
    }
    return pen;
}

QBrush DeviceContext::makeBrush(const GdiBrush& b, const QTransform& toDevice) const
{
    // Hatches and patterns are laid out in device pixels, not stretched by
    // the mapping.
    const QTransform inverse = linearPart(toDevice).inverted();
    const double k = std::max(1.0, meanScale(deviceToTarget_ * base_));
    switch (b.style) {
    case U_BS_SOLID: return QBrush(b.color);
    case U_BS_NULL: return QBrush(Qt::NoBrush);
    case U_BS_HATCHED: {
        QBrush brush(b.color, hatchStyle(b.hatch));
        brush.setTransform(QTransform::fromScale(k, k) * inverse);
        return brush;
    }
    case U_BS_PATTERN:
    case U_BS_DIBPATTERN:
    case U_BS_DIBPATTERNPT:
    case 4: {  // BS_INDEXED
        if (b.pattern.isNull())
            return QBrush(b.color);
        QBrush brush(b.monochromePattern ? recolourMonochrome(b.pattern, state_.textColor, state_.bkColor)
                                         : b.pattern);
        brush.setTransform(QTransform::fromScale(k, k) * inverse);
        return brush;
    }
    default: return QBrush(b.color);
    }
}

void DeviceContext::applyRop2Begin(QPen& pen, QBrush& brush, bool& skip)
{
    skip = false;
    auto recolour = [&](const QColor& c) {
        pen.setColor(c);
        if (brush.style() != Qt::NoBrush)
            brush = QBrush(c);
    };
    switch (state_.rop2) {
    case U_R2_NOP: skip = true; break;
    case U_R2_BLACK: recolour(Qt::black); break;
    case U_R2_WHITE: recolour(Qt::white); break;
    case U_R2_NOT:
        recolour(Qt::white);
        painter_.setCompositionMode(QPainter::CompositionMode_Difference);
        break;
    case U_R2_XORPEN:
    case U_R2_NOTXORPEN: painter_.setCompositionMode(QPainter::CompositionMode_Difference); break;
    case U_R2_MASKPEN: painter_.setCompositionMode(QPainter::CompositionMode_Darken); break;
    case U_R2_MERGEPEN: painter_.setCompositionMode(QPainter::CompositionMode_Lighten); break;
    case U_R2_NOTCOPYPEN:
        pen.setColor(invertedColor(pen.color()));
        if (brush.style() == Qt::SolidPattern)
            brush.setColor(invertedColor(brush.color()));
        break;
    default: break;
    }
}

void DeviceContext::applyRop2End() { painter_.setCompositionMode(QPainter::CompositionMode_SourceOver); }

// ---------------------------------------------------------------- emitting figures

void DeviceContext::addToPath(const QPainterPath& logical, bool continueFigure)
{
    const QPainterPath mapped = logicalToTarget().map(logical);
    if (pathPoints_ + std::size_t(mapped.elementCount()) > kMaxPathPoints)
        return;
    pathPoints_ += std::size_t(mapped.elementCount());
    // Segments drawn from the current position carry on the open figure;
    // everything else starts one of its own.
    if (continueFigure && figureOpen_ && !path_.isEmpty())
        path_.connectPath(mapped);
    else
        path_.addPath(mapped);
    figureOpen_ = continueFigure;
}

void DeviceContext::emitShape(const QPainterPath& logical, bool fill, bool stroke)
{
    if (!charge(std::uint64_t(logical.elementCount())))
        return;
    if (pathOpen_) {
        addToPath(logical, false);
        return;
    }
    const bool doFill = fill && brushVisible(state_.brush);
    const bool doStroke = stroke && penVisible();
    if (!doFill && !doStroke)
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;
    const QRectF bounds = l2t.mapRect(logical.controlPointRect());
    if (absurd(bounds))
        return;
    prepareTransform();
    const QTransform toDevice = l2t * base_;
    QPen pen = doStroke ? makePen(toDevice) : QPen(Qt::NoPen);
    QBrush brush = doFill ? makeBrush(state_.brush, toDevice) : QBrush(Qt::NoBrush);
    if (doStroke && pen.style() == Qt::CustomDashLine) {
        double patternLength = 0;
        for (qreal d : pen.dashPattern())
            patternLength += d;
        const double widthPx = pen.isCosmetic() ? 1.0 : pen.widthF() * meanScale(toDevice);
        const double lengthPx = (bounds.width() + bounds.height()) * 2;
        if (patternLength * widthPx <= 0 || lengthPx / (patternLength * std::max(widthPx, 1e-6)) > kMaxDashRepeats)
            pen.setStyle(Qt::SolidLine);
    }
    // A figure reaching far beyond the target is cut down to it first: the
    // rasteriser's work grows with the length of edges it never shows.
    const double reach = std::max({target_.width(), target_.height(), 64.0});
    const bool oversized = bounds.width() > 8 * reach || bounds.height() > 8 * reach;
    bool skip = false;
    applyRop2Begin(pen, brush, skip);
    if (!skip && oversized) {
        drawClipped(l2t.map(logical), doFill ? &brush : nullptr, doStroke ? &pen : nullptr, meanScale(l2t));
        drew_ = true;
    } else if (!skip) {
        QPainterPath p = logical;
        p.setFillRule(state_.polyFillMode == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill);
        if (doFill) {
            if (state_.brush.style == U_BS_HATCHED && state_.bkMode == U_OPAQUE)
                painter_.fillPath(p, state_.bkColor);
            painter_.fillPath(p, brush);
        }
        if (doStroke)
            painter_.strokePath(p, pen);
        drew_ = true;
    }
    applyRop2End();
}

void DeviceContext::emitOpenLine(const QPainterPath& logical) { emitShape(logical, false, true); }

void DeviceContext::drawClipped(const QPainterPath& inTarget, const QBrush* brush, const QPen* pen, double scale)
{
    const double penWidth = pen && !pen->isCosmetic() ? pen->widthF() * scale : 1.0;
    const double margin = 8 + 2 * penWidth;
    const QRectF window = target_.adjusted(-margin, -margin, margin, margin);
    const QList<QPolygonF> polygons = inTarget.toSubpathPolygons();
    painter_.setTransform(base_);
    if (brush) {
        QPainterPath clipped;
        clipped.setFillRule(state_.polyFillMode == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill);
        for (const QPolygonF& polygon : polygons) {
            const QPolygonF part = clipPolygon(polygon, window);
            if (part.size() >= 3) {
                clipped.addPolygon(part);
                clipped.closeSubpath();
            }
        }
        QBrush b = *brush;
        if (b.style() != Qt::SolidPattern && b.style() != Qt::NoBrush)
            b = makeBrush(state_.brush, base_);
        if (state_.brush.style == U_BS_HATCHED && state_.bkMode == U_OPAQUE)
            painter_.fillPath(clipped, state_.bkColor);
        painter_.fillPath(clipped, b);
    }
    if (pen) {
        QPen p = *pen;
        if (!p.isCosmetic())
            p.setWidthF(penWidth);
        painter_.setPen(p);
        painter_.setBrush(Qt::NoBrush);
        for (const QPolygonF& polygon : polygons)
            for (const QPolygonF& piece : clipPolyline(polygon, window))
                painter_.drawPolyline(piece);
    }
}

// ---------------------------------------------------------------- lines and shapes

void DeviceContext::moveTo(QPointF point)
{
    state_.currentPosition = point;
    // Inside a path bracket the next line starts a new figure here.
    figureOpen_ = false;
}

void DeviceContext::lineTo(QPointF point)
{
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    p.lineTo(point);
    state_.currentPosition = point;
    if (pathOpen_) {
        if (!charge(2))
            return;
        addToPath(p, true);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polyline(const QPolygonF& points)
{
    if (points.size() < 2)
        return;
    QPainterPath p;
    appendPolygon(p, points, false);
    if (pathOpen_) {
        if (!charge(std::uint64_t(points.size())))
            return;
        addToPath(p, false);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polylineTo(const QPolygonF& points)
{
    if (points.isEmpty())
        return;
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    for (const QPointF& q : points)
        p.lineTo(q);
    state_.currentPosition = points.back();
    if (pathOpen_) {
        if (!charge(std::uint64_t(points.size())))
            return;
        addToPath(p, true);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polygon(const QPolygonF& points)
{
    if (points.size() < 2)
        return;
    QPainterPath p;
    appendPolygon(p, points, true);
    emitShape(p, true, true);
}

void DeviceContext::polyPolygon(const std::vector<QPolygonF>& polygons)
{
    QPainterPath p;
    for (const QPolygonF& polygon : polygons)
        if (polygon.size() >= 2)
            appendPolygon(p, polygon, true);
    if (!p.isEmpty())
        emitShape(p, true, true);
}

void DeviceContext::polyPolyline(const std::vector<QPolygonF>& lines)
{
    QPainterPath p;
    for (const QPolygonF& line : lines)
        if (line.size() >= 2)
            appendPolygon(p, line, false);
    if (p.isEmpty())
        return;
    if (pathOpen_) {
        if (!charge(std::uint64_t(p.elementCount())))
            return;
        addToPath(p, false);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polyBezier(const QPolygonF& points)
{
    if (points.size() < 4)
        return;
    QPainterPath p;
    p.moveTo(points.front());
    appendBeziers(p, points, 1);
    if (pathOpen_) {
        if (!charge(std::uint64_t(points.size())))
            return;
        addToPath(p, false);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polyBezierTo(const QPolygonF& points)
{
    if (points.size() < 3)
        return;
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    appendBeziers(p, points, 0);
    state_.currentPosition = points[points.size() - 1 - (points.size() % 3)];
    if (pathOpen_) {
        if (!charge(std::uint64_t(points.size())))
            return;
        addToPath(p, true);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::polyDraw(const QPolygonF& points, const std::vector<std::uint8_t>& types)
{
    constexpr std::uint8_t kClose = 0x01, kLineTo = 0x02, kBezierTo = 0x04, kMoveTo = 0x06;
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    const qsizetype n = std::min<qsizetype>(points.size(), qsizetype(types.size()));
    for (qsizetype i = 0; i < n; ++i) {
        const std::uint8_t type = types[std::size_t(i)] & 0x06;
        if (type == kMoveTo) {
            p.moveTo(points[i]);
        } else if (type == kLineTo) {
            p.lineTo(points[i]);
        } else if (type == kBezierTo && i + 2 < n) {
            p.cubicTo(points[i], points[i + 1], points[i + 2]);
            i += 2;
        }
        if (types[std::size_t(std::min(i, n - 1))] & kClose)
            p.closeSubpath();
    }
    if (n > 0)
        state_.currentPosition = points[n - 1];
    if (pathOpen_) {
        if (!charge(std::uint64_t(n)))
            return;
        addToPath(p, true);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::rectangle(const QRectF& box)
{
    QRectF r = box.normalized();
    if ((state_.pen.style & U_PS_STYLE_MASK) == U_PS_INSIDEFRAME && state_.pen.width > 1)
        r.adjust(state_.pen.width / 2, state_.pen.width / 2, -state_.pen.width / 2, -state_.pen.width / 2);
    QPainterPath p;
    p.addRect(r);
    emitShape(p, true, true);
}

void DeviceContext::roundRect(const QRectF& box, QSizeF corner)
{
    const QRectF r = box.normalized();
    QPainterPath p;
    p.addRoundedRect(r, std::abs(corner.width()) / 2, std::abs(corner.height()) / 2);
    emitShape(p, true, true);
}

void DeviceContext::ellipse(const QRectF& box)
{
    QRectF r = box.normalized();
    if ((state_.pen.style & U_PS_STYLE_MASK) == U_PS_INSIDEFRAME && state_.pen.width > 1)
        r.adjust(state_.pen.width / 2, state_.pen.width / 2, -state_.pen.width / 2, -state_.pen.width / 2);
    QPainterPath p;
    p.addEllipse(r);
    emitShape(p, true, true);
}

bool DeviceContext::clockwise() const
{
    // GDI's arc direction is what one sees on the device; a mirroring
    // mapping turns Qt's sense of the sweep around.
    const bool mirrored = logicalToTarget().determinant() < 0;
    return (state_.arcDirection == U_AD_CLOCKWISE) != mirrored;
}

QPainterPath DeviceContext::arcPath(const QRectF& box, QPointF start, QPointF end, ArcKind kind, bool& ok) const
{
    ok = false;
    const QRectF r = box.normalized();
    QPainterPath p;
    if (r.width() <= 0 || r.height() <= 0)
        return p;
    const QPointF c = r.center();
    const double rx = r.width() / 2, ry = r.height() / 2;
    auto angleOf = [&](QPointF q) {
        return std::atan2(-(q.y() - c.y()) / ry, (q.x() - c.x()) / rx) * 180.0 / M_PI;
    };
    const double a0 = angleOf(start);
    const double a1 = angleOf(end);
    double sweep = a1 - a0;
    if (clockwise()) {
        while (sweep >= 0)
            sweep -= 360;
    } else {
        while (sweep <= 0)
            sweep += 360;
    }
    if (!std::isfinite(sweep))
        return p;
    switch (kind) {
    case ArcKind::Pie:
        p.moveTo(c);
        p.arcTo(r, a0, sweep);
        p.closeSubpath();
        break;
    case ArcKind::Chord:
        p.arcMoveTo(r, a0);
        p.arcTo(r, a0, sweep);
        p.closeSubpath();
        break;
    case ArcKind::ArcTo:
        p.moveTo(state_.currentPosition);
        p.arcTo(r, a0, sweep);
        break;
    case ArcKind::Arc:
        p.arcMoveTo(r, a0);
        p.arcTo(r, a0, sweep);
        break;
    }
    ok = true;
    return p;
}

void DeviceContext::arc(const QRectF& box, QPointF start, QPointF end, ArcKind kind)
{
    bool ok = false;
    const QPainterPath p = arcPath(box, start, end, kind, ok);
    if (!ok)
        return;
    if (kind == ArcKind::ArcTo)
        state_.currentPosition = p.currentPosition();
    if (kind == ArcKind::Arc || kind == ArcKind::ArcTo) {
        if (pathOpen_) {
            if (!charge(std::uint64_t(p.elementCount())))
                return;
            addToPath(p, kind == ArcKind::ArcTo);
            return;
        }
        emitOpenLine(p);
        return;
    }
    emitShape(p, true, true);
}

void DeviceContext::angleArc(QPointF center, double radius, double startDegrees, double sweepDegrees)
{
    if (!std::isfinite(radius) || !std::isfinite(startDegrees) || !std::isfinite(sweepDegrees) || radius <= 0)
        return;
    sweepDegrees = std::clamp(sweepDegrees, -3600.0, 3600.0);
    const bool mirrored = logicalToTarget().determinant() < 0;
    const double a0 = mirrored ? -startDegrees : startDegrees;
    const double sweep = mirrored ? -sweepDegrees : sweepDegrees;
    const QRectF r(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    p.arcTo(r, a0, sweep);
    state_.currentPosition = p.currentPosition();
    if (pathOpen_) {
        if (!charge(std::uint64_t(p.elementCount())))
            return;
        addToPath(p, true);
        return;
    }
    emitOpenLine(p);
}

void DeviceContext::setPixel(QPointF point, QColor color)
{
    if (!charge(1))
        return;
    const QTransform l2t = logicalToTarget();
    const QPointF at = l2t.map(point);
    const double size = std::max(1.0, meanScale(deviceToTarget_));
    if (absurd(QRectF(at, QSizeF(1, 1))))
        return;
    painter_.setTransform(base_);
    painter_.fillRect(QRectF(at, QSizeF(size, size)), color);
    drew_ = true;
}

// ---------------------------------------------------------------- paths

void DeviceContext::beginPath()
{
    path_ = QPainterPath();
    pathPoints_ = 0;
    pathOpen_ = true;
    pathClosed_ = false;
    figureOpen_ = false;
}

void DeviceContext::endPath()
{
    if (!pathOpen_)
        return;
    pathOpen_ = false;
    pathClosed_ = true;
}

void DeviceContext::abortPath()
{
    path_ = QPainterPath();
    pathPoints_ = 0;
    pathOpen_ = false;
    pathClosed_ = false;
}

void DeviceContext::closeFigure()
{
    if (pathOpen_ && !path_.isEmpty())
        path_.closeSubpath();
    figureOpen_ = false;
}

void DeviceContext::flattenPath()
{
    if (path_.isEmpty())
        return;
    QPainterPath flat;
    for (const QPolygonF& polygon : path_.toSubpathPolygons())
        appendPolygon(flat, polygon, false);
    path_ = flat;
}

void DeviceContext::widenPath()
{
    if (path_.isEmpty())
        return;
    QPainterPathStroker stroker;
    stroker.setWidth(std::max(1.0, state_.pen.width * meanScale(logicalToTarget())));
    path_ = stroker.createStroke(path_);
}

void DeviceContext::fillPath() { paintPath(true, false); }

void DeviceContext::strokePath() { paintPath(false, true); }

void DeviceContext::strokeAndFillPath() { paintPath(true, true); }

void DeviceContext::paintPath(bool fill, bool stroke)
{
    if (pathOpen_)
        endPath();
    if (pathClosed_ && !path_.isEmpty()) {
        bool ok = false;
        const QTransform inverse = logicalToTarget().inverted(&ok);
        if (ok)
            emitShape(inverse.map(path_), fill, stroke);
    }
    abortPath();
}

void DeviceContext::selectClipPath(int mode)
{
    if (pathOpen_)
        endPath();
    if (pathClosed_) {
        const Qt::FillRule rule = state_.polyFillMode == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill;
        combineClip(pathRegion(path_, rule), mode);
    }
    abortPath();
}

// ---------------------------------------------------------------- clipping

QRegion DeviceContext::targetRegion() const { return QRegion(target_.toAlignedRect()); }

QRegion DeviceContext::regionToTarget(const GdiRegion& region) const
{
    // Uniting costs more than reading: the caller charged the rectangles.
    return rectsRegion(region.rects, region.logical ? logicalToTarget() : deviceToTarget_);
}

void DeviceContext::combineClip(const QRegion& region, int mode)
{
    const QRegion current = state_.clipped ? state_.clip : targetRegion();
    if (++clipOperations_ > kMaxClipOperations ||
        !budget_.spend(16 + std::uint64_t(current.rectCount()) + std::uint64_t(region.rectCount())))
        return;
    QRegion next = combineRegions(current, region, mode);
    if (next.rectCount() > int(kMaxRegionRects))
        next = QRegion(next.boundingRect());
    state_.clip = next;
    state_.clipped = true;
    applyClip();
}

void DeviceContext::applyClip()
{
    painter_.setTransform(base_);
    QRegion visible = targetRegion();
    if (state_.clipped)
        visible &= state_.clip;
    if (hadClip_)
        visible &= initialClip_;
    painter_.setClipRegion(visible, Qt::ReplaceClip);
}

void DeviceContext::restorePainterClip() { applyClip(); }

void DeviceContext::intersectClipRect(const QRectF& box)
{
    combineClip(rectRegion(box, logicalToTarget()), U_RGN_AND);
}

void DeviceContext::excludeClipRect(const QRectF& box)
{
    combineClip(rectRegion(box, logicalToTarget()), U_RGN_DIFF);
}

void DeviceContext::selectClipRegion(const GdiRegion* region, int mode)
{
    if (!region) {
        if (mode == U_RGN_COPY) {
            state_.clipped = false;
            state_.clip = QRegion();
            applyClip();
        }
        return;
    }
    if (!charge(16 * region->rects.size()))
        return;
    combineClip(regionToTarget(*region), mode);
}

void DeviceContext::selectClipRegionObject(std::uint32_t index)
{
    selectClipRegion(objects_.region(index), U_RGN_COPY);
}

void DeviceContext::offsetClip(QPointF delta)
{
    if (!state_.clipped)
        return;
    const QTransform l2t = logicalToTarget();
    const QPointF d = l2t.map(delta) - l2t.map(QPointF(0, 0));
    if (!std::isfinite(d.x()) || !std::isfinite(d.y()) || std::abs(d.x()) > 1e7 || std::abs(d.y()) > 1e7)
        return;
    state_.clip.translate(int(std::lround(d.x())), int(std::lround(d.y())));
    applyClip();
}

// ---------------------------------------------------------------- regions

void DeviceContext::fillRegion(const GdiRegion& region, const GdiBrush& brush)
{
    if (!charge(16 * region.rects.size()) || !brushVisible(brush))
        return;
    const QRegion r = regionToTarget(region);
    if (r.isEmpty())
        return;
    painter_.setTransform(base_);
    QPainterPath p;
    p.addRegion(r);
    painter_.fillPath(p, makeBrush(brush, base_));
    drew_ = true;
}

void DeviceContext::frameRegion(const GdiRegion& region, const GdiBrush& brush, QSizeF stroke)
{
    if (!charge(32 * region.rects.size()) || !brushVisible(brush))
        return;
    const QRegion r = regionToTarget(region);
    if (r.isEmpty())
        return;
    const QTransform l2t = logicalToTarget();
    const int w = std::max(1, int(std::lround(std::abs(stroke.width() * std::hypot(l2t.m11(), l2t.m12())))));
    const int h = std::max(1, int(std::lround(std::abs(stroke.height() * std::hypot(l2t.m21(), l2t.m22())))));
    const QRegion inner = r & r.translated(w, 0) & r.translated(-w, 0) & r.translated(0, h) & r.translated(0, -h);
    painter_.setTransform(base_);
    QPainterPath p;
    p.addRegion(r - inner);
    painter_.fillPath(p, makeBrush(brush, base_));
    drew_ = true;
}

void DeviceContext::invertRegion(const GdiRegion& region)
{
    if (!charge(16 * region.rects.size()))
        return;
    const QRegion r = regionToTarget(region);
    painter_.setTransform(base_);
    painter_.setCompositionMode(QPainter::CompositionMode_Difference);
    QPainterPath p;
    p.addRegion(r);
    painter_.fillPath(p, Qt::white);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drew_ = true;
}

void DeviceContext::paintRegion(const GdiRegion& region) { fillRegion(region, state_.brush); }

// ---------------------------------------------------------------- text

QFont DeviceContext::makeFont(double& emLogical) const
{
    const GdiFont& gf = state_.font;
    QFont font;
    QString face = gf.face.trimmed();
    QStringList families;
    if (!face.isEmpty())
        families << face;
    switch (gf.pitchAndFamily & 0xF0) {
    case 0x10: font.setStyleHint(QFont::Serif); families << QStringLiteral("Times New Roman"); break;
    case 0x30: font.setStyleHint(QFont::TypeWriter); families << QStringLiteral("Courier New"); break;
    case 0x40: font.setStyleHint(QFont::Cursive); break;
    case 0x50: font.setStyleHint(QFont::Decorative); break;
    default: font.setStyleHint(QFont::SansSerif); families << QStringLiteral("Arial"); break;
    }
    font.setFamilies(families);
    font.setPixelSize(64);
    font.setWeight(QFont::Weight(std::clamp(gf.weight > 0 ? gf.weight : 400, 100, 900)));
    font.setItalic(gf.italic);
    font.setUnderline(gf.underline);
    font.setStrikeOut(gf.strikeOut);
    font.setKerning(false);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferOutline);

    const QFontMetricsF metrics(font);
    if (gf.height < 0) {
        emLogical = -double(gf.height);
    } else if (gf.height > 0) {
        // A positive height is the cell (ascent plus descent), not the em.
        const double cell = metrics.ascent() + metrics.descent();
        emLogical = cell > 0 ? double(gf.height) * 64.0 / cell : double(gf.height);
    } else {
        emLogical = 0;  // the caller picks a default size
    }
    return font;
}

void DeviceContext::textOut(const TextRun& run)
{
    if (run.text.isEmpty() && !(run.options & U_ETO_OPAQUE))
        return;
    if (!charge(std::uint64_t(run.text.size()) * 8 + 8) || !fontsAvailable())
        return;
    if (textChars_ >= kMaxTotalTextChars)
        return;
    textChars_ += std::size_t(run.text.size());
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;

    // The opaque rectangle is filled whatever the background mode.
    if ((run.options & U_ETO_OPAQUE) && run.rect && !pathOpen_) {
        prepareTransform();
        painter_.fillRect(run.rect->normalized(), state_.bkColor);
        drew_ = true;
    }
    if (run.text.isEmpty())
        return;

    double emLogical = 0;
    QFont font = makeFont(emLogical);
    const double xScale = std::hypot(l2t.m11(), l2t.m12());
    const double yScale = std::hypot(l2t.m21(), l2t.m22());
    double emTarget = emLogical * yScale;
    if (emLogical == 0)
        emTarget = 12.0 * meanScale(deviceToTarget_);
    const double targetScale = meanScale(base_);
    if (!std::isfinite(emTarget) || emTarget * targetScale < 0.5 || emTarget > 20000)
        return;
    // Glyphs scale with the mapping on each axis separately, as GDI stretches
    // text drawn into a rectangle of another shape.
    const double s = emTarget / 64.0;
    const double sx = emLogical > 0 && yScale > 0 ? s * xScale / yScale : s;
    const QFontMetricsF metrics(font);

    QString text = run.text;
    const bool symbolFace = isSymbolFace(state_.font.face);
    if (symbolFace) {
        // The installed stand-in for Symbol may be Unicode (then the text
        // moves to the real characters) or symbol-encoded itself.
        text = metrics.inFont(QChar(char16_t(0x03B1))) ? symbolToUnicode(text) : symbolToBytes(text);
    }

    double stretch = 1.0;
    if (state_.font.width > 0 && emLogical > 0) {
        const double natural = metrics.averageCharWidth() * emLogical / 64.0;
        if (natural > 0)
            stretch = std::clamp(double(state_.font.width) / natural, 0.2, 5.0);
    }

    const QPointF reference = (state_.textAlign & U_TA_UPDATECP) ? state_.currentPosition : run.reference;
    const QPointF anchor = l2t.map(reference);
    if (absurd(QRectF(anchor, QSizeF(1, 1))))
        return;
    const double baseAngle = std::atan2(l2t.m12(), l2t.m11()) * 180.0 / M_PI;
    const double angle = baseAngle - state_.font.escapement / 10.0;

    // Character origins along the baseline, in nominal (64 px) font units.
    const double toLocal = xScale / (sx * stretch);
    std::vector<double> xs;
    std::vector<double> ys;
    const qsizetype n = std::min<qsizetype>(text.size(), qsizetype(kMaxTextChars));
    xs.reserve(std::size_t(n) + 1);
    ys.reserve(std::size_t(n) + 1);
    double x = 0, y = 0;
    const bool haveDx = !run.dx.empty();
    for (qsizetype i = 0; i < n; ++i) {
        xs.push_back(x);
        ys.push_back(y);
        const std::size_t k = std::size_t(i);
        double advanceLocal = 0;
        if (haveDx && k < run.dx.size())
            advanceLocal = run.dx[k] * toLocal;
        else
            advanceLocal = metrics.horizontalAdvance(text.at(i)) + state_.charExtra * toLocal;
        x += advanceLocal;
        if (k < run.dy.size())
            y -= run.dy[k] * yScale / s;
    }
    const double width = x;

    double shiftX = 0;
    if ((state_.textAlign & U_TA_CENTER) == U_TA_CENTER)
        shiftX = -width / 2;
    else if (state_.textAlign & U_TA_RIGHT)
        shiftX = -width;
    double baseline = 0;
    if ((state_.textAlign & U_TA_BASELINE) == U_TA_BASELINE)
        baseline = 0;
    else if (state_.textAlign & U_TA_BOTTOM)
        baseline = -metrics.descent();
    else
        baseline = metrics.ascent();

    const QTransform local = QTransform::fromScale(sx * stretch, s) * QTransform().rotate(angle) *
                             QTransform::fromTranslate(anchor.x(), anchor.y());

    if (pathOpen_) {
        QPainterPath glyphs;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c == ' ' || (!symbolFace && isPrivateUse(c)))
                continue;
            glyphs.addText(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline), font, text.mid(i, 1));
        }
        const QPainterPath mapped = local.map(glyphs);
        if (pathPoints_ + std::size_t(mapped.elementCount()) <= kMaxPathPoints) {
            pathPoints_ += std::size_t(mapped.elementCount());
            path_.addPath(mapped);
        }
    } else {
        if (glyphWouldBeSliver(local * base_))
            return;
        painter_.save();
        if ((run.options & U_ETO_CLIPPED) && run.rect) {
            prepareTransform();
            painter_.setClipRect(run.rect->normalized(), Qt::IntersectClip);
        }
        painter_.setTransform(local * base_);
        if (state_.bkMode == U_OPAQUE)
            painter_.fillRect(QRectF(shiftX, baseline - metrics.ascent(), width, metrics.ascent() + metrics.descent()),
                              state_.bkColor);
        painter_.setFont(font);
        painter_.setPen(state_.textColor);
        if (!haveDx && run.dy.empty() && state_.charExtra == 0) {
            QString visible = text.left(n);
            if (!symbolFace)
                for (QChar& c : visible)
                    if (isPrivateUse(c.unicode()))
                        c = QChar(' ');
            painter_.drawText(QPointF(shiftX, baseline), visible);
        } else {
            // Characters placed far outside the target are not drawn.
            const QRectF visible = target_.adjusted(-2 * emTarget, -2 * emTarget, 2 * emTarget, 2 * emTarget);
            for (qsizetype i = 0; i < n; ++i) {
                const QChar c = text.at(i);
                if (c == QChar(' ') || (!symbolFace && isPrivateUse(c.unicode())))
                    continue;
                if (!visible.contains(local.map(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline))))
                    continue;
                qsizetype len = 1;
                if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate())
                    len = 2;
                painter_.drawText(QPointF(xs[std::size_t(i)] + shiftX, ys[std::size_t(i)] + baseline), text.mid(i, len));
                i += len - 1;
            }
        }
        painter_.restore();
        drew_ = true;
    }

    if (state_.textAlign & U_TA_UPDATECP) {
        const double advanceLogical = width * sx * stretch / std::max(xScale, 1e-12);
        const double sign = l2t.m11() < 0 ? -1.0 : 1.0;
        state_.currentPosition = reference + QPointF(sign * advanceLogical, 0);
    }
}

// ---------------------------------------------------------------- bitmaps

void drawImageSmoothly(QPainter& painter, const QImage& image, const QRectF& source,
                       const QTransform& sourceToDevice)
{
    const double sx = std::hypot(sourceToDevice.m11(), sourceToDevice.m12());
    const double sy = std::hypot(sourceToDevice.m21(), sourceToDevice.m22());
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty())
        return;
    if ((sx < 0.5 || sy < 0.5) && std::isfinite(sx) && std::isfinite(sy)) {
        const int w = std::max(1, int(std::ceil(area.width() * std::min(sx, 1.0))));
        const int h = std::max(1, int(std::ceil(area.height() * std::min(sy, 1.0))));
        const QImage reduced =
            image.copy(area).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!reduced.isNull()) {
            // The reduced copy stands for `area` of the original.
            const QTransform toArea =
                QTransform(double(area.width()) / w, 0, 0, double(area.height()) / h, area.left(), area.top());
            QRectF part = QRectF(source).intersected(QRectF(area));
            part = QRectF((part.left() - area.left()) * w / area.width(), (part.top() - area.top()) * h / area.height(),
                          part.width() * w / area.width(), part.height() * h / area.height());
            painter.setTransform(toArea * sourceToDevice);
            painter.drawImage(part.topLeft(), reduced, part);
            return;
        }
    }
    painter.setTransform(sourceToDevice);
    painter.drawImage(source.topLeft(), image, source);
}

void DeviceContext::drawImageMapped(const QImage& image, const QRectF& source, const QTransform& sourceToLogical,
                                    QPainter::CompositionMode mode, double opacity)
{
    painter_.setCompositionMode(mode);
    painter_.setOpacity(opacity);
    drawImageSmoothly(painter_, image, source, sourceToLogical * logicalToTarget() * base_);
    painter_.setOpacity(1.0);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drew_ = true;
}

namespace {

// What a ternary raster operation comes down to here.
enum class RopKind { Nothing, Black, White, Pattern, PatternInvert, InvertDest, Source, SourceInverted, SourceOr,
                     SourceAnd, SourceXor, SourceAndPattern };

RopKind ropKind(std::uint32_t rop, bool haveImage)
{
    switch (rop) {
    case U_BLACKNESS: return RopKind::Black;
    case U_WHITENESS: return RopKind::White;
    case U_PATCOPY: return RopKind::Pattern;
    case U_PATINVERT: return RopKind::PatternInvert;
    case U_DSTINVERT: return RopKind::InvertDest;
    case 0x00AA0029: return RopKind::Nothing;
    case U_SRCCOPY: return RopKind::Source;
    case U_NOTSRCCOPY: return RopKind::SourceInverted;
    case U_SRCPAINT: return RopKind::SourceOr;
    case U_SRCAND: return RopKind::SourceAnd;
    case U_SRCINVERT: return RopKind::SourceXor;
    case U_MERGECOPY: return RopKind::SourceAndPattern;
    case U_SRCERASE: return RopKind::Source;
    case U_NOTSRCERASE: return RopKind::SourceInverted;
    case U_MERGEPAINT: return RopKind::SourceInverted;
    case U_PATPAINT: return RopKind::Pattern;
    default: break;
    }
    // The operation code's bits say which operands it reads.
    const std::uint32_t code = (rop >> 16) & 0xFF;
    const bool usesSource = ((code >> 2) ^ code) & 0x33;
    const bool usesPattern = ((code >> 4) ^ code) & 0x0F;
    if (usesSource && haveImage)
        return RopKind::Source;
    if (usesPattern)
        return RopKind::Pattern;
    return RopKind::Nothing;
}

// Pixels of `colour` become transparent: the identity element of the
// operation the blit stands for shows the destination through.
QImage withTransparent(const QImage& image, const QRectF& source, QRgb colour, bool invert)
{
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty())
        return {};
    QImage out = image.copy(area).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = row[x];
            if (invert)
                p = qRgba(255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p), qAlpha(p));
            row[x] = (p & 0x00FFFFFF) == (colour & 0x00FFFFFF) ? 0 : (p | 0xFF000000);
        }
    }
    return out;
}

}  // namespace

void DeviceContext::stretchBlt(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop)
{
    const bool haveImage = !image.isNull() && source.width() != 0 && source.height() != 0;
    if (haveImage && rop == U_SRCINVERT) {
        if (pending_.stage == 2 && pending_.dest == dest && pending_.source == source && pending_.image == image) {
            drawSprite();
            pending_ = PendingBlit();
            return;
        }
        flushPendingBlits();
        pending_ = PendingBlit{1, dest, image, source, QImage(), QRectF()};
        return;
    }
    if (haveImage && rop == U_SRCAND && pending_.stage == 1 && pending_.dest == dest) {
        pending_.stage = 2;
        pending_.mask = image;
        pending_.maskSource = source;
        return;
    }
    flushPendingBlits();
    drawBlit(dest, image, source, rop);
}

void DeviceContext::flushPendingBlits()
{
    if (pending_.stage == 0)
        return;
    const PendingBlit p = std::move(pending_);
    pending_ = PendingBlit();
    drawBlit(p.dest, p.image, p.source, U_SRCINVERT);
    if (p.stage == 2)
        drawBlit(p.dest, p.mask, p.maskSource, U_SRCAND);
}

void DeviceContext::drawSprite()
{
    // Where the mask is black the image shows; where it is white the
    // destination stays as it was.
    const QRect area = pending_.source.toAlignedRect().intersected(pending_.image.rect());
    const QRect maskArea = pending_.maskSource.toAlignedRect().intersected(pending_.mask.rect());
    if (area.isEmpty() || maskArea.isEmpty() || !charge(std::uint64_t(area.width()) * std::uint64_t(area.height()) / 32))
        return;
    QImage sprite = pending_.image.copy(area).convertToFormat(QImage::Format_ARGB32);
    const QImage mask = pending_.mask.copy(maskArea).scaled(area.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    for (int y = 0; y < sprite.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(sprite.scanLine(y));
        const QRgb* m = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < sprite.width(); ++x)
            if (qGray(m[x]) >= 128)
                row[x] = 0;
    }
    const QRectF dest = pending_.dest;
    const QRectF source = pending_.source;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    drawImageMapped(sprite, QRectF(QPointF(0, 0), sprite.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::drawBlit(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop)
{
    if (dest.width() == 0 || dest.height() == 0)
        return;
    const std::uint64_t pixels = image.isNull() ? 1 : std::uint64_t(image.width()) * std::uint64_t(image.height());
    if (!charge(pixels / 64))
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    const bool haveImage = !image.isNull() && source.width() != 0 && source.height() != 0;
    const RopKind kind = ropKind(rop, haveImage);
    auto fillDest = [&](const QBrush& brush, QPainter::CompositionMode mode) {
        prepareTransform();
        painter_.setCompositionMode(mode);
        painter_.fillRect(dest.normalized(), brush);
        painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drew_ = true;
    };
    const QTransform map = haveImage ? rectToRect(source, dest) : QTransform();
    // The identity colour of an operation (black for OR and XOR, white for
    // AND) leaves the destination alone, so it becomes transparent and the
    // rest is composed with the closest blend mode.
    auto drawKeyed = [&](QRgb identity, QPainter::CompositionMode mode) {
        const QRect area = source.toAlignedRect().intersected(image.rect());
        const QImage keyed = withTransparent(image, source, identity, false);
        if (!keyed.isNull())
            drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                            QTransform::fromTranslate(area.left(), area.top()) * map, mode, 1.0);
    };
    switch (kind) {
    case RopKind::Nothing: return;
    case RopKind::Black: fillDest(Qt::black, QPainter::CompositionMode_SourceOver); return;
    case RopKind::White: fillDest(Qt::white, QPainter::CompositionMode_SourceOver); return;
    case RopKind::Pattern:
        if (brushVisible(state_.brush))
            fillDest(makeBrush(state_.brush, l2t * base_), QPainter::CompositionMode_SourceOver);
        return;
    case RopKind::PatternInvert:
        fillDest(makeBrush(state_.brush, l2t * base_), QPainter::CompositionMode_Difference);
        return;
    case RopKind::InvertDest: fillDest(Qt::white, QPainter::CompositionMode_Difference); return;
    default: break;
    }
    if (!haveImage)
        return;
    switch (kind) {
    case RopKind::Source:
        drawImageMapped(image, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    case RopKind::SourceInverted: {
        QImage inverted = image.convertToFormat(QImage::Format_RGB32);
        inverted.invertPixels();
        drawImageMapped(inverted, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    }
    case RopKind::SourceOr: drawKeyed(qRgb(0, 0, 0), QPainter::CompositionMode_Lighten); return;
    case RopKind::SourceAnd: drawKeyed(qRgb(255, 255, 255), QPainter::CompositionMode_Darken); return;
    case RopKind::SourceXor: drawKeyed(qRgb(0, 0, 0), QPainter::CompositionMode_Difference); return;
    case RopKind::SourceAndPattern: {
        QImage tinted = image.convertToFormat(QImage::Format_RGB32);
        const QColor c = state_.brush.color;
        for (int y = 0; y < tinted.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(tinted.scanLine(y));
            for (int x = 0; x < tinted.width(); ++x)
                row[x] = qRgb(qRed(row[x]) & c.red(), qGreen(row[x]) & c.green(), qBlue(row[x]) & c.blue());
        }
        drawImageMapped(tinted, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    }
    default: return;
    }
}

void DeviceContext::alphaBlend(const QRectF& dest, const QImage& image, const QRectF& source, int constantAlpha)
{
    if (image.isNull() || dest.width() == 0 || dest.height() == 0 || source.width() == 0 || source.height() == 0)
        return;
    if (!charge(std::uint64_t(image.width()) * std::uint64_t(image.height()) / 64))
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    drawImageMapped(image, source, rectToRect(source, dest), QPainter::CompositionMode_SourceOver,
                    std::clamp(constantAlpha, 0, 255) / 255.0);
}

void DeviceContext::transparentBlt(const QRectF& dest, const QImage& image, const QRectF& source, QRgb key)
{
    if (image.isNull() || dest.width() == 0 || dest.height() == 0 || source.width() == 0 || source.height() == 0)
        return;
    if (!charge(std::uint64_t(image.width()) * std::uint64_t(image.height()) / 64))
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    const QRect area = source.toAlignedRect().intersected(image.rect());
    const QImage keyed = withTransparent(image, source, key, false);
    if (keyed.isNull())
        return;
    drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::maskBlt(const QRectF& dest, const QImage& image, const QRectF& source, const QImage& mask,
                            QPointF maskOrigin, std::uint32_t rop)
{
    // MAKEROP4: the low three bytes are the operation where the mask is 1,
    // the top byte the operation code where it is 0. The common use keeps
    // the destination there (0xAA), which is a transparent sprite.
    const std::uint32_t foreRop = rop & 0x00FFFFFF;
    const std::uint32_t backCode = (rop >> 24) & 0xFF;
    if (mask.isNull() || image.isNull() || backCode != 0xAA) {
        stretchBlt(dest, image, source, foreRop);
        return;
    }
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty() || !charge(std::uint64_t(area.width()) * std::uint64_t(area.height()) / 64))
        return;
    QImage keyed = image.copy(area).convertToFormat(QImage::Format_ARGB32);
    const int offsetX = int(std::lround(maskOrigin.x() - source.left())) + area.left();
    const int offsetY = int(std::lround(maskOrigin.y() - source.top())) + area.top();
    for (int y = 0; y < keyed.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x) {
            const int mx = offsetX + x, my = offsetY + y;
            if (!(mask.valid(mx, my) && qGray(mask.pixel(mx, my)) >= 128))
                row[x] = 0;
        }
    }
    drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::plgBlt(const std::array<QPointF, 3>& corners, const QImage& image, const QRectF& source,
                           const QImage& mask, QPointF maskOrigin)
{
    if (image.isNull() || source.width() == 0 || source.height() == 0)
        return;
    if (!charge(std::uint64_t(image.width()) * std::uint64_t(image.height()) / 64))
        return;
    const QTransform map = rectToParallelogram(source, corners[0], corners[1], corners[2]);
    if (!saneTransform(map) || !saneTransform(logicalToTarget()))
        return;
    QImage drawn = image;
    if (!mask.isNull()) {
        drawn = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < drawn.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(drawn.scanLine(y));
            for (int x = 0; x < drawn.width(); ++x) {
                const int mx = int(maskOrigin.x() - source.left()) + x, my = int(maskOrigin.y() - source.top()) + y;
                if (!(mask.valid(mx, my) && qGray(mask.pixel(mx, my)) >= 128))
                    row[x] = 0;
            }
        }
    }
    drawImageMapped(drawn, source, map, QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::gradientRect(const GradientVertex& a, const GradientVertex& b, bool vertical)
{
    if (!charge(4))
        return;
    const QRectF r = QRectF(a.point, b.point).normalized();
    if (r.isEmpty())
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(r)))
        return;
    QLinearGradient gradient(vertical ? QPointF(0, a.point.y()) : QPointF(a.point.x(), 0),
                             vertical ? QPointF(0, b.point.y()) : QPointF(b.point.x(), 0));
    gradient.setColorAt(0, a.color);
    gradient.setColorAt(1, b.color);
    prepareTransform();
    painter_.fillRect(r, gradient);
    drew_ = true;
}

void DeviceContext::gradientTriangle(const GradientVertex& a, const GradientVertex& b, const GradientVertex& c)
{
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;
    const QPointF p0 = l2t.map(a.point), p1 = l2t.map(b.point), p2 = l2t.map(c.point);
    QPolygonF triangle;
    triangle << p0 << p1 << p2;
    const QRectF bounds = triangle.boundingRect();
    if (absurd(bounds))
        return;
    const QRect area = bounds.toAlignedRect().intersected(target_.toAlignedRect());
    if (area.isEmpty())
        return;
    const double pixels = double(area.width()) * double(area.height());
    painter_.setTransform(base_);
    if (pixels > kMaxGradientPixels || !charge(std::uint64_t(pixels / 4))) {
        const QColor mean((a.color.red() + b.color.red() + c.color.red()) / 3,
                          (a.color.green() + b.color.green() + c.color.green()) / 3,
                          (a.color.blue() + b.color.blue() + c.color.blue()) / 3);
        QPainterPath p;
        p.addPolygon(triangle);
        painter_.fillPath(p, mean);
        drew_ = true;
        return;
    }
    const double det = (p1.y() - p2.y()) * (p0.x() - p2.x()) + (p2.x() - p1.x()) * (p0.y() - p2.y());
    if (std::abs(det) < 1e-9)
        return;
    QImage shade(area.size(), QImage::Format_ARGB32_Premultiplied);
    if (shade.isNull())
        return;
    shade.fill(Qt::transparent);
    for (int y = 0; y < area.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(shade.scanLine(y));
        const double py = area.top() + y + 0.5;
        for (int x = 0; x < area.width(); ++x) {
            const double px = area.left() + x + 0.5;
            const double w0 = ((p1.y() - p2.y()) * (px - p2.x()) + (p2.x() - p1.x()) * (py - p2.y())) / det;
            const double w1 = ((p2.y() - p0.y()) * (px - p2.x()) + (p0.x() - p2.x()) * (py - p2.y())) / det;
            const double w2 = 1 - w0 - w1;
            if (w0 < -1e-6 || w1 < -1e-6 || w2 < -1e-6)
                continue;
            auto mix = [&](int ca, int cb, int cc) {
                return std::clamp(int(std::lround(w0 * ca + w1 * cb + w2 * cc)), 0, 255);
            };
            row[x] = qRgb(mix(a.color.red(), b.color.red(), c.color.red()),
                          mix(a.color.green(), b.color.green(), c.color.green()),
                          mix(a.color.blue(), b.color.blue(), c.color.blue()));
        }
    }
    painter_.drawImage(area.topLeft(), shade);
    drew_ = true;
}

}  // namespace imaging::metafile
