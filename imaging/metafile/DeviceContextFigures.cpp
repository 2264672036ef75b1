#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Geometry.h"

#include <uemf.h>

#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

// Figures and paths: lines, shapes and arcs, painted or collected by the
// path bracket, and what the closed path is used for.

namespace imaging::metafile {

namespace {

// Dash patterns repeating more often than this along one stroke are drawn
// solid: the dash stroker's work grows with the count.
constexpr double kMaxDashRepeats = 100'000;
// A figure reaching further than this many target sizes (the target
// counted as at least kMinReach pixels) is cut to the target before it is
// drawn.
constexpr double kOversizedReach = 8;
constexpr double kMinReach = 64;
// The least pen width, in pixels, a dash pattern is measured with.
constexpr double kMinDashWidth = 1e-6;
// How far past the target, in pixels besides twice the pen's width, an
// oversized figure is cut: the cut edges, their antialiasing and the pen's
// joins there stay out of sight.
constexpr double kClipWindowMargin = 8;
// Pens drawing thinner than this many device pixels draw one pixel, as GDI
// rounds a line's width to whole pixels.
constexpr double kMaxOnePixelWidth = 1.5;

// A cubic curve counts as three elements, so curves are charged by their control points.
std::uint64_t elementsOf(const QPainterPath& p) { return std::uint64_t(p.elementCount()); }

// The parts of a poly-polygon or poly-polyline as subpaths of one path; a
// part of fewer than two points draws nothing.
QPainterPath figuresOf(const std::vector<QPolygonF>& parts, bool closed)
{
    QPainterPath p;
    for (const QPolygonF& part : parts)
        if (part.size() >= 2)
            appendPolygon(p, part, closed);
    return p;
}

}  // namespace

// ---------------------------------------------------------------- the path bracket

bool DeviceContext::reservePathPoints(std::size_t count)
{
    // Counts the elements collected since beginPath. A figure that would pass the limit is left
    // out whole, while the bracket stays open and a smaller one may still fit; reaching the limit
    // exactly is allowed.
    if (pathPoints_ + count > kMaxPathPoints)
        return false;
    pathPoints_ += count;
    return true;
}

void DeviceContext::addToPath(const QPainterPath& logical, bool continueFigure)
{
    // Mapping happens now, with the transform in force at this call, because the mapping may
    // change before the path is used.
    const QPainterPath mapped = logicalToTarget().map(logical);
    if (!reservePathPoints(std::size_t(mapped.elementCount())))
        return;
    // Segments drawn from the current position carry on the open figure;
    // everything else starts one of its own.
    if (continueFigure && figureOpen_ && !path_.isEmpty())
        path_.connectPath(mapped);
    else
        path_.addPath(mapped);
    // The figure stays open only after drawing from the current position, so a lineTo after a
    // polygon starts afresh while a lineTo after a lineTo continues.
    figureOpen_ = continueFigure;
}

// Inside a bracket the kind is ignored, since the call that later uses the path decides between
// fill and stroke. The cost is charged here only for collecting; painting at once is charged in
// paintFigure, so a figure does not pay twice.
void DeviceContext::emitFigure(const QPainterPath& logical, Figure kind, std::uint64_t pathCost,
                               bool fromCurrentPosition)
{
    if (pathOpen_) {
        if (charge(pathCost))
            addToPath(logical, fromCurrentPosition);
        return;
    }
    paintFigure(logical, kind == Figure::Shape, true);
}

void DeviceContext::paintFigure(const QPainterPath& logical, bool fill, bool stroke)
{
    if (!charge(elementsOf(logical)))
        return;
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
    if (doFill && !chargeBrush(state_.brush))
        return;
    QPen pen = doStroke ? makePen(toDevice) : QPen(Qt::NoPen);
    QBrush brush = doFill ? makeBrush(state_.brush, toDevice) : QBrush(Qt::NoBrush);
    if (doStroke && pen.style() == Qt::CustomDashLine) {
        double patternLength = 0;
        for (qreal d : pen.dashPattern())
            patternLength += d;
        const double widthPx = pen.isCosmetic() ? 1.0 : pen.widthF() * meanScale(toDevice);
        const double lengthPx = (bounds.width() + bounds.height()) * 2;
        if (patternLength * widthPx <= 0 || lengthPx / (patternLength * std::max(widthPx, kMinDashWidth)) > kMaxDashRepeats)
            pen.setStyle(Qt::SolidLine);
    }
    // A figure reaching far beyond the target is cut down to it first: the
    // rasteriser's work grows with the length of edges it never shows.
    const double reach = std::max({target_.width(), target_.height(), kMinReach});
    const bool oversized = bounds.width() > kOversizedReach * reach || bounds.height() > kOversizedReach * reach;
    if (oversized) {
        drawClipped(l2t.map(logical), doFill ? &brush : nullptr, doStroke ? &pen : nullptr, meanScale(l2t));
        return;
    }
    const bool backdrop = doFill && state_.brush.style == U_BS_HATCHED && state_.bkMode == U_OPAQUE;
    const bool blended = ropBlends();
    if ((doFill && !chargeFill(logical, toDevice, brush, blended)) ||
        (backdrop && !chargeFill(logical, toDevice, state_.bkColor, blended)) ||
        (doStroke && !chargeStroke(logical, toDevice, pen)))
        return;
    bool skip = false;
    applyRop2Begin(pen, brush, skip);
    if (!skip) {
        QPainterPath p = logical;
        p.setFillRule(fillRule());
        if (doFill) {
            if (backdrop)
                painter_.fillPath(p, state_.bkColor);
            painter_.fillPath(p, brush);
        }
        if (doStroke)
            strokeAsGdi(p, pen, toDevice);
        drew_ = true;
    }
    applyRop2End();
}

void DeviceContext::strokeAsGdi(const QPainterPath& figure, QPen pen, const QTransform& toDevice)
{
    if (penDeviceWidth(pen, toDevice) >= kMaxOnePixelWidth) {
        painter_.setTransform(toDevice);
        painter_.strokePath(figure, pen);
        return;
    }
    // GDI draws a one-pixel line through whole device pixels: its points
    // rounded to the pixel grid, each lighting the pixel that starts there.
    // Qt puts a whole coordinate on the edge between two pixels, so the
    // line is drawn through the pixels' centres.
    constexpr double kPixelCentre = 0.5;
    QPainterPath onPixels = toDevice.map(figure);
    for (int i = 0; i < onPixels.elementCount(); ++i) {
        const QPainterPath::Element e = onPixels.elementAt(i);
        onPixels.setElementPositionAt(i, std::floor(e.x + kPixelCentre) + kPixelCentre,
                                      std::floor(e.y + kPixelCentre) + kPixelCentre);
    }
    if (!pen.isCosmetic()) {
        pen.setCosmetic(true);
        pen.setWidthF(1.0);
    }
    painter_.setTransform(QTransform());
    painter_.strokePath(onPixels, pen);
}

bool DeviceContext::chargeFill(const QPainterPath& figure, const QTransform& toDevice, const QBrush& brush,
                               bool blended)
{
    const RasterLoad load = rasterLoad(figure, toDevice, visibleArea(), true);
    const bool flat = brush.style() == Qt::SolidPattern && brush.color().alpha() == 255;
    return budget_.spend(fillWork(load) + (flat ? 0 : areaWork(load.area, load.height, PixelWork::Shaded, false)) +
                         (blended ? blendWork(load.rows, load.area) : 0));
}

bool DeviceContext::chargeStroke(const QPainterPath& figure, const QTransform& toDevice, const QPen& pen)
{
    const double width = penDeviceWidth(pen, toDevice);
    if (!budget_.spend(strokeWork(figure, toDevice, visibleArea(), width)))
        return false;
    if (!ropBlends())
        return true;
    // Blended, a stroke costs its spans: a thin line about one for each
    // pixel of its length (half the scanlines and cells it crosses), a wide
    // one more as its outline widens (a line 3 pixels wide half as many
    // again).
    const RasterLoad load = rasterLoad(figure, toDevice, visibleArea(), false);
    const double length = (load.rows + load.cells) / 2;
    const double across = std::max(1.0, width);
    return budget_.spend(blendWork(length * std::max(1.0, across / 2), length * across));
}

bool DeviceContext::chargeBrush(const GdiBrush& brush)
{
    // A two-colour pattern is recoloured, pixel by pixel, each time it is
    // made.
    if (!brush.monochromePattern || brush.pattern.isNull())
        return true;
    return budget_.spend(sourceWork(double(brush.pattern.width()) * double(brush.pattern.height())));
}

Qt::FillRule DeviceContext::fillRule() const
{
    // Matters where a figure overlaps itself: the middle of a five-pointed star is filled by the
    // winding rule and hollow by the other, which also serves for any unknown mode.
    return state_.polyFillMode == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill;
}

void DeviceContext::drawClipped(const QPainterPath& inTarget, const QBrush* brush, const QPen* pen, double scale)
{
    const double penWidth = pen && !pen->isCosmetic() ? pen->widthF() * scale : 1.0;
    const double margin = kClipWindowMargin + 2 * penWidth;
    const QRectF window = target_.adjusted(-margin, -margin, margin, margin);
    // The curves are flattened whole, however far they reach.
    const double flattened = flattenedLines(inTarget, QTransform());
    if (flattened > double(kMaxFlattenedPoints) || !budget_.spend(flattenWork(flattened)))
        return;
    const QList<QPolygonF> polygons = inTarget.toSubpathPolygons();
    QPainterPath clipped;
    clipped.setFillRule(fillRule());
    if (brush) {
        for (const QPolygonF& polygon : polygons) {
            const QPolygonF part = clipPolygon(polygon, window);
            if (part.size() >= 3) {
                clipped.addPolygon(part);
                clipped.closeSubpath();
            }
        }
    }
    QPainterPath lines;
    QPen p = pen ? *pen : QPen(Qt::NoPen);
    if (pen) {
        if (!p.isCosmetic())
            p.setWidthF(penWidth);
        for (const QPolygonF& polygon : polygons)
            for (const QPolygonF& piece : clipPolyline(polygon, window))
                appendPolygon(lines, piece, false);
    }
    const bool backdrop = brush && state_.brush.style == U_BS_HATCHED && state_.bkMode == U_OPAQUE;
    const bool blended = ropBlends();
    if ((brush && !chargeFill(clipped, base_, *brush, blended)) ||
        (backdrop && !chargeFill(clipped, base_, state_.bkColor, blended)) || (pen && !chargeStroke(lines, base_, p)))
        return;
    QBrush b = brush ? *brush : QBrush(Qt::NoBrush);
    bool skip = false;
    applyRop2Begin(p, b, skip);
    if (!skip) {
        painter_.setTransform(base_);
        if (brush) {
            if (b.style() != Qt::SolidPattern && b.style() != Qt::NoBrush)
                b = makeBrush(state_.brush, base_);
            if (backdrop)
                painter_.fillPath(clipped, state_.bkColor);
            painter_.fillPath(clipped, b);
        }
        if (pen)
            strokeAsGdi(lines, p, base_);
        drew_ = true;
    }
    applyRop2End();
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
    // The position moves before the figure is emitted, so it is right for the next record even if
    // the budget refuses this one.
    state_.currentPosition = point;
    emitFigure(p, Figure::Line, 2, true);
}

void DeviceContext::polyline(const QPolygonF& points)
{
    if (points.size() < 2)
        return;
    QPainterPath p;
    appendPolygon(p, points, false);
    emitFigure(p, Figure::Line, std::uint64_t(points.size()), false);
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
    emitFigure(p, Figure::Line, std::uint64_t(points.size()), true);
}

void DeviceContext::polygon(const QPolygonF& points)
{
    // Two points are enough: the closed figure is then a line there and back, which the pen still
    // shows.
    if (points.size() < 2)
        return;
    QPainterPath p;
    appendPolygon(p, points, true);
    emitFigure(p, Figure::Shape, elementsOf(p), false);
}

void DeviceContext::polyPolygon(const std::vector<QPolygonF>& polygons)
{
    const QPainterPath p = figuresOf(polygons, true);
    if (!p.isEmpty())
        emitFigure(p, Figure::Shape, elementsOf(p), false);
}

void DeviceContext::polyPolyline(const std::vector<QPolygonF>& lines)
{
    const QPainterPath p = figuresOf(lines, false);
    if (!p.isEmpty())
        emitFigure(p, Figure::Line, elementsOf(p), false);
}

void DeviceContext::polyBezier(const QPolygonF& points)
{
    if (points.size() < 4)
        return;
    QPainterPath p;
    p.moveTo(points.front());
    appendBeziers(p, points, 1);
    emitFigure(p, Figure::Line, std::uint64_t(points.size()), false);
}

void DeviceContext::polyBezierTo(const QPolygonF& points)
{
    if (points.size() < 3)
        return;
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    appendBeziers(p, points, 0);
    // Points beyond the last full group of three are not counted. With 7 points the position
    // becomes points[7 - 1 - 1], index 5, the end of the second curve.
    state_.currentPosition = points[points.size() - 1 - (points.size() % 3)];
    emitFigure(p, Figure::Line, std::uint64_t(points.size()), true);
}

void DeviceContext::polyDraw(const QPolygonF& points, const std::vector<std::uint8_t>& types)
{
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    // The shorter of the two lists rules, so neither is read past its end.
    const qsizetype n = std::min<qsizetype>(points.size(), qsizetype(types.size()));
    for (qsizetype i = 0; i < n; ++i) {
        // PT_MOVETO has both of the other kinds' bits.
        const std::uint8_t type = types[std::size_t(i)] & U_PT_MOVETO;
        if (type == U_PT_MOVETO) {
            p.moveTo(points[i]);
        } else if (type == U_PT_LINETO) {
            p.lineTo(points[i]);
        } else if (type == U_PT_BEZIERTO && i + 2 < n) {
            p.cubicTo(points[i], points[i + 1], points[i + 2]);
            i += 2;
        }
        if (types[std::size_t(std::min(i, n - 1))] & U_PT_CLOSEFIGURE)
            p.closeSubpath();
    }
    // The last point given becomes the position even if it closed its figure, whereas the path
    // itself would have gone back to the figure's start.
    if (n > 0)
        state_.currentPosition = points[n - 1];
    emitFigure(p, Figure::Line, std::uint64_t(n), true);
}

QRectF DeviceContext::insideFrame(const QRectF& box) const
{
    // PS_INSIDEFRAME keeps a wide pen's stroke inside the box.
    QRectF r = box.normalized();
    // Half the width is taken off each side: a pen of width 4 on a box of 10 by 10 follows a box
    // of 6 by 6 inset by 2, and its outer edge meets the original box.
    if ((state_.pen.style & U_PS_STYLE_MASK) == U_PS_INSIDEFRAME && state_.pen.width > 1)
        r.adjust(state_.pen.width / 2, state_.pen.width / 2, -state_.pen.width / 2, -state_.pen.width / 2);
    return r;
}

void DeviceContext::rectangle(const QRectF& box)
{
    QPainterPath p;
    p.addRect(insideFrame(box));
    emitFigure(p, Figure::Shape, elementsOf(p), false);
}

void DeviceContext::roundRect(const QRectF& box, QSizeF corner)
{
    const QRectF r = box.normalized();
    QPainterPath p;
    // The corner is given as the full size of its ellipse while Qt wants radii: 20 by 10 becomes
    // 10 and 5. Negative sizes count as positive.
    p.addRoundedRect(r, std::abs(corner.width()) / 2, std::abs(corner.height()) / 2);
    emitFigure(p, Figure::Shape, elementsOf(p), false);
}

void DeviceContext::ellipse(const QRectF& box)
{
    QPainterPath p;
    p.addEllipse(insideFrame(box));
    emitFigure(p, Figure::Shape, elementsOf(p), false);
}

bool DeviceContext::clockwise() const
{
    // GDI's arc direction is what one sees on the device; a mirroring
    // mapping turns Qt's sense of the sweep around.
    const bool mirrored = logicalToTarget().determinant() < 0;
    // True means the sweep must be negative in Qt's angles. With the y axis pointing up the
    // determinant is negative, and a clockwise arc on the device then needs a positive sweep in
    // logical space.
    return (state_.arcDirection == U_AD_CLOCKWISE) != mirrored;
}

// The start and end points need not lie on the ellipse; only their direction from the centre
// counts. An empty box or an angle that is not finite leaves ok false, and the caller must then
// not use the path.
QPainterPath DeviceContext::arcPath(const QRectF& box, QPointF start, QPointF end, ArcKind kind, bool& ok) const
{
    ok = false;
    const QRectF r = box.normalized();
    QPainterPath p;
    if (r.width() <= 0 || r.height() <= 0)
        return p;
    const QPointF c = r.center();
    const double rx = r.width() / 2, ry = r.height() / 2;
    // Qt's angles run counter-clockwise with y pointing down, hence the minus. Dividing by the
    // radii gives the angle on the ellipse's own scale: in a box of 200 by 100 the offset (100,
    // -50) gives 45 degrees, not about 27.
    auto angleOf = [&](QPointF q) {
        return std::atan2(-(q.y() - c.y()) / ry, (q.x() - c.x()) / rx) * 180.0 / M_PI;
    };
    const double a0 = angleOf(start);
    const double a1 = angleOf(end);
    double sweep = a1 - a0;
    // Brings the sweep to the wanted sign, within one turn. From 90 to 0 degrees it is -90
    // clockwise and 270 the other way; equal angles give a whole ellipse. The angles span at most
    // one turn, so the loops end quickly, and NaN fails the comparison and is caught below.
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
        // Starting at the centre makes arcTo draw the first radius; closing draws the second.
        // Chords and plain arcs use arcMoveTo instead, to begin on the curve without a joining
        // line.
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
    // Only this kind moves the position, to the end of the curve; the others leave it alone.
    if (kind == ArcKind::ArcTo)
        state_.currentPosition = p.currentPosition();
    const bool open = kind == ArcKind::Arc || kind == ArcKind::ArcTo;
    emitFigure(p, open ? Figure::Line : Figure::Shape, elementsOf(p), kind == ArcKind::ArcTo);
}

void DeviceContext::angleArc(QPointF center, double radius, double startDegrees, double sweepDegrees)
{
    if (!std::isfinite(radius) || !std::isfinite(startDegrees) || !std::isfinite(sweepDegrees) || radius <= 0)
        return;
    // Ten turns either way bound the work for a huge angle.
    sweepDegrees = std::clamp(sweepDegrees, -3600.0, 3600.0);
    const bool mirrored = logicalToTarget().determinant() < 0;
    // Angles here count as seen on the device, so under a mirroring mapping both the start and the
    // sweep change sign.
    const double a0 = mirrored ? -startDegrees : startDegrees;
    const double sweep = mirrored ? -sweepDegrees : sweepDegrees;
    const QRectF r(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
    QPainterPath p;
    p.moveTo(state_.currentPosition);
    p.arcTo(r, a0, sweep);
    state_.currentPosition = p.currentPosition();
    emitFigure(p, Figure::Line, elementsOf(p), true);
}

void DeviceContext::setPixel(QPointF point, QColor color)
{
    const QTransform l2t = logicalToTarget();
    const QPointF at = l2t.map(point);
    // A device pixel, as large as the picture's mapping makes it.
    const double size = std::max(1.0, meanScale(deviceToTarget_));
    if (!chargeDeviceArea(base_.mapRect(QRectF(at, QSizeF(size, size))), PixelWork::Flat, false) ||
        absurd(QRectF(at, QSizeF(1, 1))))
        return;
    painter_.setTransform(base_);
    painter_.fillRect(QRectF(at, QSizeF(size, size)), color);
    drew_ = true;
}

// ---------------------------------------------------------------- paths

void DeviceContext::beginPath()
{
    // Drops any path collected earlier. These methods keep at most one of the open and closed
    // flags set: open while collecting, closed once the path is ready for use.
    path_ = QPainterPath();
    pathPoints_ = 0;
    pathOpen_ = true;
    pathClosed_ = false;
    figureOpen_ = false;
}

void DeviceContext::endPath()
{
    // Without an open bracket nothing changes, so a path that is already closed survives a second
    // call.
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
    // A path that would flatten into more points than a path may hold
    // keeps its curves.
    if (!charge(elementsOf(path_)))
        return;
    const double lines = flattenedLines(path_, QTransform());
    if (lines > double(kMaxPathPoints) || !budget_.spend(flattenWork(lines)))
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
    // Nor is one widened whose outline would hold more.
    if (!charge(elementsOf(path_)))
        return;
    const double lines = flattenedLines(path_, QTransform());
    if (lines * kWidenedElementsPerLine > double(kMaxPathPoints) || !budget_.spend(widenWork(lines)))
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
        // paintFigure expects logical coordinates, so the path goes back through the mapping now
        // in force. A point collected at 20 under a scale of 2 becomes 5 under a scale of 4 and
        // lands on 20 again. A mapping without an inverse paints nothing.
        const QTransform inverse = logicalToTarget().inverted(&ok);
        if (ok)
            paintFigure(inverse.map(path_), fill, stroke);
    }
    abortPath();
}

void DeviceContext::selectClipPath(int mode)
{
    if (pathOpen_)
        endPath();
    if (pathClosed_ && charge(elementsOf(path_))) {
        // A region too costly to make from the path is simplified to the
        // path's bounding box.
        const std::uint64_t work = pathRegionWork(path_);
        // The budget is asked before it is spent, so a path that is too costly can still take the
        // cheaper way. The box may let through more than the path would; an absurd one leaves the
        // clip as it was.
        if (budget_.affords(work)) {
            budget_.spend(work);
            combineClip(pathRegion(path_, fillRule()), mode);
        } else if (const QRectF box = path_.boundingRect(); !absurd(box)) {
            combineClip(QRegion(roundedRect(box)), mode);
        }
    }
    abortPath();
}

}  // namespace imaging::metafile
