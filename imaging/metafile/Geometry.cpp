/*
 * Helpers that build and check coordinate mappings, add point lists to painter paths, clip
 * polygons and polylines to a rectangle, and turn rectangles and paths into integer pixel regions.
 * The functions share no state beyond the constant limits, so they can be called in any order.
 * Region building is layered: rectsRegion maps its rectangles one by one through rectRegion, which
 * rounds or rejects the result, and uniteRegions merges the pieces; pathRegion feeds the same
 * merge for winding fills. Oversized or non-finite input mostly ends as an empty or skipped shape
 * rather than an error.
 */
#include "imaging/metafile/Geometry.h"

#include "imaging/metafile/Limits.h"

#include <uemf.h>
#include <upmf.h>

#include <algorithm>
#include <cmath>

namespace imaging::metafile {

namespace {

// Beyond this, in target pixels, a figure is garbage rather than drawing.
constexpr double kAbsurdCoordinate = 1e9;
// Limits on a mapping's parts: larger ones overflow the rasteriser.
constexpr double kMaxLinearPart = 1e12;
constexpr double kMaxTranslation = 1e15;
// A mapping at or below this is treated as singular: it flattens the plane onto a line or point
// and cannot be inverted reliably.
constexpr double kMinDeterminant = 1e-30;
// Rounded rectangle corners are clamped here, well inside int.
constexpr double kMaxPixelCoordinate = 1e8;
// Polygons wider or taller than this are left out of a region.
constexpr double kMaxRegionPolygonSide = 1e8;

}  // namespace

bool saneTransform(const QTransform& t)
{
    // Every comparison fails for NaN, so a mapping with a part that is not
    // finite fails too.
    const double det = t.determinant();
    // The isfinite test is needed for an infinite determinant, which would pass the minimum check.
    return std::isfinite(det) && std::abs(det) > kMinDeterminant && std::abs(t.m11()) < kMaxLinearPart &&
           std::abs(t.m12()) < kMaxLinearPart && std::abs(t.m21()) < kMaxLinearPart &&
           std::abs(t.m22()) < kMaxLinearPart && std::abs(t.dx()) < kMaxTranslation &&
           std::abs(t.dy()) < kMaxTranslation;
}

bool absurd(const QRectF& r)
{
    // NaN compares false with everything, so the size tests alone would let it through.
    return !std::isfinite(r.left()) || !std::isfinite(r.top()) || !std::isfinite(r.right()) ||
           !std::isfinite(r.bottom()) || std::abs(r.left()) > kAbsurdCoordinate ||
           std::abs(r.right()) > kAbsurdCoordinate || std::abs(r.top()) > kAbsurdCoordinate ||
           std::abs(r.bottom()) > kAbsurdCoordinate;
}

// Drops the translation, for mapping distances and directions, which must not move with the
// origin.
QTransform linearPart(const QTransform& t) { return QTransform(t.m11(), t.m12(), t.m21(), t.m22(), 0, 0); }

// The determinant is the factor by which areas grow, so its root is the side of an equal square:
// scales of 2 and 8 give 4. The absolute value keeps mirrored mappings valid.
double meanScale(const QTransform& t) { return std::sqrt(std::abs(t.determinant())); }

// Needs a source of non-zero width and height, as both are divisors. For x from 10..30 to
// 100..140, sx is 2 and the offset is 100 - 10 * 2 = 80, so 10 lands on 100 and 30 on 140.
QTransform rectToRect(const QRectF& from, const QRectF& to)
{
    const double sx = to.width() / from.width();
    const double sy = to.height() / from.height();
    return QTransform(sx, 0, 0, sy, to.left() - from.left() * sx, to.top() - from.top() * sy);
}

QTransform rectToParallelogram(const QRectF& from, QPointF topLeft, QPointF topRight, QPointF bottomLeft)
{
    const double w = from.width(), h = from.height();
    const QTransform toOrigin = QTransform::fromTranslate(-from.left(), -from.top());
    // Each row is the target edge vector for one source unit along x or y. The fourth corner is
    // implied: topRight + bottomLeft - topLeft.
    const QTransform shear((topRight.x() - topLeft.x()) / w, (topRight.y() - topLeft.y()) / w,
                           (bottomLeft.x() - topLeft.x()) / h, (bottomLeft.y() - topLeft.y()) / h, topLeft.x(),
                           topLeft.y());
    // Qt applies the left factor first, so the source corner is at the origin before the shear.
    return toOrigin * shear;
}

void appendPolygon(QPainterPath& path, const QPolygonF& points, bool close)
{
    if (points.isEmpty())
        return;
    path.moveTo(points.front());
    for (qsizetype i = 1; i < points.size(); ++i)
        path.lineTo(points[i]);
    // Closing gives a stroke a join at the first point instead of two caps.
    if (close)
        path.closeSubpath();
}

// Continues from the path's current position, so the caller must already have placed the start
// point. `first` indexes the first control point; with 8 points and first = 1, curves use 1-3 and
// 4-6, and the incomplete tail, point 7, is ignored.
void appendBeziers(QPainterPath& path, const QPolygonF& points, qsizetype first)
{
    for (qsizetype i = first; i + 2 < points.size(); i += 3)
        path.cubicTo(points[i], points[i + 1], points[i + 2]);
}

// Cuts the closed polygon by one rectangle edge at a time, each pass working on the previous
// output. A concave polygon stays one outline, so its parts may be linked by runs along the
// rectangle's border.
QPolygonF clipPolygon(const QPolygonF& polygon, const QRectF& r)
{
    enum Edge { Left, Right, Top, Bottom };
    QPolygonF out = polygon;
    for (int edge = Left; edge <= Bottom && !out.isEmpty(); ++edge) {
        auto inside = [&](QPointF p) {
            switch (edge) {
            case Left: return p.x() >= r.left();
            case Right: return p.x() <= r.right();
            case Top: return p.y() >= r.top();
            default: return p.y() <= r.bottom();
            }
        };
        // Called only when a and b lie on different sides of the edge, so the divisor is never
        // zero. With left = 0, a = (-10, 0) and b = (30, 20), t is 0.25 and the result (0, 5).
        auto cross = [&](QPointF a, QPointF b) {
            double t = 0;
            switch (edge) {
            case Left: t = (r.left() - a.x()) / (b.x() - a.x()); break;
            case Right: t = (r.right() - a.x()) / (b.x() - a.x()); break;
            case Top: t = (r.top() - a.y()) / (b.y() - a.y()); break;
            default: t = (r.bottom() - a.y()) / (b.y() - a.y()); break;
            }
            return a + (b - a) * t;
        };
        QPolygonF next;
        next.reserve(out.size() + 4);
        for (qsizetype i = 0; i < out.size(); ++i) {
            const QPointF a = out[i], b = out[(i + 1) % out.size()];
            const bool ia = inside(a), ib = inside(b);
            if (ia)
                next.push_back(a);
            if (ia != ib)
                next.push_back(cross(a, b));
        }
        out.swap(next);
    }
    return out;
}

// Narrows each segment to the parameter range t0..t1 inside the rectangle and chains the
// survivors. Unlike clipPolygon it adds no lines along the border, so a line that leaves and
// returns becomes several pieces.
std::vector<QPolygonF> clipPolyline(const QPolygonF& line, const QRectF& r)
{
    std::vector<QPolygonF> pieces;
    QPolygonF current;
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        const QPointF a = line[i], d = line[i + 1] - line[i];
        double t0 = 0, t1 = 1;
        bool visible = true;
        const double p[4] = {-d.x(), d.x(), -d.y(), d.y()};
        const double q[4] = {a.x() - r.left(), r.right() - a.x(), a.y() - r.top(), r.bottom() - a.y()};
        for (int k = 0; k < 4 && visible; ++k) {
            // The segment runs parallel to this edge: it is either wholly within it or gone, and
            // dividing would be invalid.
            if (p[k] == 0) {
                visible = q[k] >= 0;
            } else {
                const double t = q[k] / p[k];
                // Negative p means the segment is entering across this edge, positive that it is
                // leaving. From (-10, 5) to (30, 5) in a rectangle 0..20 by 0..10, t0 becomes 0.25
                // and t1 0.75, leaving (0, 5) to (20, 5).
                if (p[k] < 0)
                    t0 = std::max(t0, t);
                else
                    t1 = std::min(t1, t);
                visible = t0 <= t1;
            }
        }
        if (!visible) {
            if (current.size() > 1)
                pieces.push_back(current);
            current.clear();
            continue;
        }
        const QPointF start = a + d * t0, end = a + d * t1;
        // A start that differs from the last end means the line was cut in between, so a new piece
        // begins.
        if (current.isEmpty() || current.back() != start) {
            if (current.size() > 1)
                pieces.push_back(current);
            current.clear();
            current.push_back(start);
        }
        current.push_back(end);
    }
    if (current.size() > 1)
        pieces.push_back(current);
    return pieces;
}

QRegion combineRegions(const QRegion& a, const QRegion& b, int mode)
{
    switch (mode) {
    case U_RGN_AND: return a & b;
    case U_RGN_OR: return a | b;
    case U_RGN_XOR: return a ^ b;
    case U_RGN_DIFF: return a - b;
    case U_RGN_COPY: return b;
    // An unknown mode leaves the existing region unchanged.
    default: return a;
    }
}

QPainterPath combinePaths(const QPainterPath& a, const QPainterPath& b, int mode)
{
    switch (mode) {
    case U_CM_Replace: return b;
    case U_CM_Intersect: return a.intersected(b);
    case U_CM_Union: return a.united(b);
    // QPainterPath has no exclusive-or, so it is built as the union less the overlap.
    case U_CM_XOR: return a.united(b).subtracted(a.intersected(b));
    case U_CM_Exclude: return a.subtracted(b);
    // The reverse of Exclude: keeps what is in b but not in a.
    case U_CM_Complement: return b.subtracted(a);
    default: return a;
    }
}

// Merges neighbours in rounds, 5 parts becoming 3, 2, then 1, so that large lists are not added
// one by one to an ever growing region.
QRegion uniteRegions(std::vector<QRegion> parts)
{
    if (parts.empty())
        return {};
    while (parts.size() > 1) {
        std::vector<QRegion> next;
        next.reserve((parts.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
            next.push_back(parts[i] | parts[i + 1]);
        // An odd last part has no partner and moves on to the next round as it is.
        if (parts.size() % 2)
            next.push_back(parts.back());
        parts.swap(next);
    }
    return parts.front();
}

QRect roundedRect(const QRectF& r)
{
    const QRectF n = r.normalized();
    auto pixel = [](double v) {
        return int(std::lround(std::clamp(v, -kMaxPixelCoordinate, kMaxPixelCoordinate)));
    };
    // QRect's corner points are inclusive, hence the - 1: edges 0.4 and 2.6 round to 0 and 3,
    // giving pixels 0 to 2. Edges that round to the same value give an empty rectangle.
    return QRect(QPoint(pixel(n.left()), pixel(n.top())), QPoint(pixel(n.right()) - 1, pixel(n.bottom()) - 1));
}

QRegion rectRegion(const QRectF& rect, const QTransform& t)
{
    const QRectF r = rect.normalized();
    // Without rotation or shear the result is still an upright rectangle; otherwise its corners
    // have to be mapped as a polygon.
    if (t.type() <= QTransform::TxScale) {
        const QRectF mapped = t.mapRect(r);
        if (absurd(mapped))
            return {};
        return QRegion(roundedRect(mapped));
    }
    const QPolygonF polygon = t.map(QPolygonF(r));
    if (absurd(polygon.boundingRect()))
        return {};
    return QRegion(polygon.toPolygon());
}

QRegion rectsRegion(const std::vector<QRectF>& rects, const QTransform& t)
{
    std::vector<QRegion> parts;
    parts.reserve(std::min(rects.size(), kMaxRegionRects));
    // Rectangles beyond the limit are dropped, which bounds the work a long list can cause.
    for (std::size_t i = 0; i < rects.size() && i < kMaxRegionRects; ++i)
        parts.push_back(rectRegion(rects[i], t));
    return uniteRegions(std::move(parts));
}

QRegion pathRegion(const QPainterPath& path, Qt::FillRule rule)
{
    std::vector<QRegion> parts;
    QRegion xorred;
    const QList<QPolygonF> polygons = path.toFillPolygons();
    for (const QPolygonF& polygon : polygons) {
        if (polygon.boundingRect().width() > kMaxRegionPolygonSide ||
            polygon.boundingRect().height() > kMaxRegionPolygonSide)
            continue;
        const QRegion r(polygon.toPolygon(), rule);
        // Under the odd-even rule an area covered by two polygons is outside, so they are combined
        // by exclusive-or; for winding fills they are united.
        if (rule == Qt::OddEvenFill)
            xorred ^= r;
        else
            parts.push_back(r);
    }
    return rule == Qt::OddEvenFill ? xorred : uniteRegions(std::move(parts));
}

}  // namespace imaging::metafile
