#include "imaging/metafile/Costs.h"

#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/Limits.h"

#include <uemf.h>
#include <upmf.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace imaging::metafile {

namespace {

// Qt's antialiasing rasteriser keeps the cells of a band of scanlines in a
// pool and renders a figure band by band, halving a band whose cells
// overflow the pool; every band walks every edge that reaches into it from
// end to end. Its first pool holds about this many cells, its first bands
// this many scanlines.
constexpr double kRasterPoolCells = 341;
constexpr double kRasterBandRows = 42;
// Device coordinates are floored by conversion up to this size.
constexpr double kMaxFlooredCoordinate = 1e15;
// What its parts cost, in nanoseconds of the release build: an edge read,
// a scanline of an edge walked, an edge looked at by one band, a cell, a
// pixel painted. Fills of self-crossing, zigzag, round, spiky and gridded
// figures of 3 to 10^6 edges, timed at 110, 945 and 4096 pixels, fit the
// first rates within a factor of about three; strokes 2, 4 and 12 pixels
// wide along the same figures the second, the outline counted from the
// centre line (its sides span the edge's scanlines and the pen's, and it
// has about this many edges for each of the line's).
struct RasterRates {
    double edgeNs, rowWalkNs, bandEdgeNs, cellNs, pixelNs;
};
constexpr RasterRates kFillRates{67, 34, 6.1, 3, 1};
constexpr RasterRates kOutlineRates{155, 22, 1.05, 19, 3.3};
constexpr double kOutlineEdgesPerEdge = 3.2;
// Pens at most this many pixels wide are drawn along their line, at a cost
// per edge and per pixel of visible length.
constexpr double kThinPenWidth = 1;
constexpr double kLineEdgeNs = 69;
constexpr double kLinePixelNs = 52;

// Regions made from polygons: the scanlines are counted in at most this
// many bands; the cost per edge and per square of a scanline's crossings,
// measured on zigzags and round figures of 300 to 100,000 points.
constexpr double kMaxRegionBands = 4096;
constexpr double kRegionEdgeNs = 130;
constexpr double kRegionCrossingSquaredNs = 14;

// Path combinations: cells of the crossing grid (a side), the pairs tried
// at most, and what Qt's path clipper spends, measured as for fills on
// crossing zigzags, overlapping circles and grids of squares: per piece of
// edge to the power 1.5 (cutting and sorting), per piece and sweep; and
// what the count itself spends per pair tried or cell entered (crossing
// zigzags of 300 to 2,000 points, overlapping or across: 26 to 31).
constexpr int kMaxCrossingGrid = 256;
constexpr std::uint64_t kMaxCrossingTests = 4'000'000;
constexpr double kClipperPieceNs = 35;
constexpr double kClipperSweepNs = 50;
constexpr double kCrossingTestNs = 28;
// A symmetric difference is made of a union, an intersection and a
// difference of the two.
constexpr double kXorCombinations = 3;

// Flattening: Qt flattens a cubic until it lies within this many device
// pixels of its lines; making the polygons costs this much a point
// (toSubpathPolygons of curves 100 to 100,000 pixels long), widening a
// path this much a line of it (QPainterPathStroker along zigzags and
// curves of 1,000 to 10,000 lines, five elements out for each).
constexpr double kFlatteningTolerance = 0.5;
// Qt cuts a curve into a power of two of pieces, each flat enough, which
// makes up to 2.2 times the lines Wang's bound needs, and at least a few
// (curves of 1 to 100,000 pixels, bent as far as their control points
// allow).
constexpr double kSubdivisionMargin = 2;
constexpr double kMinCurveLines = 4;
constexpr double kFlattenLineNs = 23;
constexpr double kWidenLineNs = 400;

// Blend modes: Qt composes them span by span, at this much a span and a
// pixel (rectangles, ellipses and lines of 1 to 3 pixels drawn with
// Difference and Darken over 657 and 2,000 pixel pictures fit both to
// within a factor of 1.5; an opaque fill of the same costs a fiftieth).
constexpr double kBlendSpanNs = 700;
constexpr double kBlendPixelNs = 3.3;

// Areas, per pixel painted (squares of 110, 400 and 2,000 pixels filled or
// drawn into, on one core): an opaque colour (fillRect 0.1, fillPath
// 0.2); mixed (a translucent colour 0.24, hatches up to 2.9, textures
// 1.6, a linear gradient 0.84); a bitmap resampled (enlarged and smoothed
// 7.9, turned 5.7). All but the opaque colour also cost about 0.6
// microseconds a scanline, which makes a small area's cost: a 110 pixel
// square takes 65 to 165 microseconds whatever its paint.
constexpr double kFlatPixelNs = 0.2;
constexpr double kShadedPixelNs = 2.9;
constexpr double kResampledPixelNs = 8;
constexpr double kWorkedRowNs = 600;
// A bitmap's own pixels read before drawing: copied and converted 2.7,
// inverted 3.4; looked up one by one through a mask, 7.5 more.
constexpr double kSourcePixelNs = 3.5;
constexpr double kMaskedSourcePixelNs = 11;
// The player's own shading of a gradient triangle, per pixel of its bounds.
constexpr double kTriangleShadingNs = 10;

// Text (a run of ten glyphs of 8 to 2,000 pixel ems, and runs of one,
// each glyph drawn on its own): a run, a glyph and each pixel of its box;
// a glyph past the cache is loaded as an outline first. Glyphs of 8 to 60
// pixels take 1.5 to 4.8 microseconds, of 100 to 2,000 pixels 56 to 5,700.
constexpr double kTextRunNs = 3'000;
constexpr double kGlyphNs = 1'500;
constexpr double kOutlinedGlyphNs = 35'000;
constexpr double kGlyphPixelNs = 1.4;
// A font not matched before, by a new face or a new weight: 160 to 190
// microseconds a match, and a font drawn is matched three times (its
// metrics, the painter's font for the device, the text drawn): a file of
// 20,000 fonts of their own faces takes 600 microseconds a font.
constexpr double kFontMatchNs = 600'000;

// State: a palette entry or dash copied (2) or made (7, a palette grown by
// a thousand entries at a time); a clip rectangle moved (QRegion's
// translate).
constexpr double kStateEntryNs = 7;
constexpr double kClipRectNs = 2;
// QRegion combinations of strips of 400 to 8,000 rectangles: one, 12 to
// 20 nanoseconds a rectangle; reading a rectangle of a region, about half
// of that; the translations, intersections and difference of a frame, 65
// to 95; uniting rectangles pairwise into one region (rectsRegion), 420 to
// 510.
constexpr double kCombinedRectNs = 24;
constexpr double kReadRectNs = 8;
constexpr double kClipChangeNs = 128;
constexpr double kFrameRectNs = 95;
constexpr double kUniteRectNs = 500;

// Figures run to a million points, and most are a few: an affine mapping
// is applied inline rather than through QTransform's general one.
class DeviceMapping {
public:
    explicit DeviceMapping(const QTransform& t)
        : t_(t), affine_(t.m13() == 0 && t.m23() == 0 && t.m33() == 1)
    {
    }
    QPointF operator()(double x, double y) const
    {
        return affine_ ? QPointF(t_.m11() * x + t_.m21() * y + t_.dx(), t_.m12() * x + t_.m22() * y + t_.dy())
                       : t_.map(QPointF(x, y));
    }

private:
    const QTransform& t_;
    bool affine_;
};

// The lines Qt flattens the cubic at element `i` (a curve-to and its two
// data elements, from `from`) into, in device pixels. Wang's bound: n
// lines stay within the tolerance when n^2 >= 3 * 2 / 8 * m / tolerance,
// m the larger second difference of the control points.
double cubicLines(const QPainterPath& path, int i, QPointF from, const DeviceMapping& toPixels)
{
    const QPainterPath::Element &e1 = path.elementAt(i), &e2 = path.elementAt(i + 1), &e3 = path.elementAt(i + 2);
    const QPointF p1 = toPixels(e1.x, e1.y), p2 = toPixels(e2.x, e2.y), p3 = toPixels(e3.x, e3.y);
    const QPointF d1 = from - 2 * p1 + p2, d2 = p1 - 2 * p2 + p3;
    const double m = std::sqrt(std::max(QPointF::dotProduct(d1, d1), QPointF::dotProduct(d2, d2)));
    const double n = kSubdivisionMargin * std::ceil(std::sqrt(0.75 * m / kFlatteningTolerance)) + kMinCurveLines;
    return std::isfinite(n) ? n : double(kMaxWork);
}

std::uint64_t workFor(double nanoseconds)
{
    // Any figure past the whole budget costs the same: more than there is.
    const double units = nanoseconds / kWorkNanoseconds;
    return units < double(kMaxWork) ? std::uint64_t(std::max(0.0, units)) : kMaxWork;
}

// A region's bands: rows of rectangles sharing their top and bottom, as
// QRegion keeps them.
struct Band {
    int top, bottom;  // bottom exclusive
    std::uint64_t rects;
};

std::vector<Band> bandsOf(const QRegion& region)
{
    std::vector<Band> bands;
    for (const QRect& r : region) {
        if (!bands.empty() && bands.back().top == r.top())
            ++bands.back().rects;
        else
            bands.push_back({r.top(), r.bottom() + 1, 1});
    }
    return bands;
}

struct Segment {
    QPointF a, b;
};

// A path's edges as the clipper sees them: subpaths closed, curves by
// their control polygons; edges with a coordinate that is not a number
// are left out.
void appendSegments(const QPainterPath& path, std::vector<Segment>& out, std::uint64_t& subpaths)
{
    QPointF start, last;
    bool open = false;
    auto add = [&](QPointF a, QPointF b) {
        if (std::isfinite(a.x()) && std::isfinite(a.y()) && std::isfinite(b.x()) && std::isfinite(b.y()) && a != b)
            out.push_back({a, b});
    };
    for (int i = 0, elements = path.elementCount(); i < elements; ++i) {
        const QPainterPath::Element& e = path.elementAt(i);
        const QPointF p(e.x, e.y);
        if (e.isMoveTo()) {
            if (open)
                add(last, start);
            start = last = p;
            open = true;
            ++subpaths;
        } else {
            add(last, p);
            last = p;
        }
    }
    if (open)
        add(last, start);
}

double crossProduct(QPointF u, QPointF v) { return u.x() * v.y() - u.y() * v.x(); }

// Where the two segments cross, when they do at a single point that is not
// an end they share.
bool crossingPoint(const Segment& s, const Segment& t, QPointF& at)
{
    if (s.a == t.a || s.a == t.b || s.b == t.a || s.b == t.b)
        return false;
    const QPointF r = s.b - s.a, q = t.b - t.a;
    const double denominator = crossProduct(r, q);
    if (denominator == 0)
        return false;  // parallel
    const QPointF d = t.a - s.a;
    const double u = crossProduct(d, q) / denominator;
    const double v = crossProduct(d, r) / denominator;
    if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1))
        return false;
    at = s.a + r * u;
    return true;
}

// A uniform grid over a box, and the cells a segment passes through.
class CrossingGrid {
public:
    CrossingGrid(const QRectF& box, std::size_t segments)
        : box_(box),
          side_(std::clamp(int(std::sqrt(double(segments))), 1, kMaxCrossingGrid)),
          cellWidth_(box.width() > 0 ? box.width() / side_ : 1),
          cellHeight_(box.height() > 0 ? box.height() / side_ : 1),
          cells_(std::size_t(side_) * std::size_t(side_))
    {
    }
    int column(double x) const { return std::clamp(int((x - box_.left()) / cellWidth_), 0, side_ - 1); }
    int row(double y) const { return std::clamp(int((y - box_.top()) / cellHeight_), 0, side_ - 1); }
    std::size_t cellOf(QPointF p) const { return std::size_t(row(p.y())) * std::size_t(side_) + std::size_t(column(p.x())); }
    std::vector<std::uint32_t>& cell(std::size_t index) { return cells_[index]; }
    std::size_t cellCount() const { return cells_.size(); }

    // Enters the segment into every cell it passes through, walking from
    // cell to cell; false once `budget` entries are used up.
    bool enter(const Segment& s, std::uint32_t id, std::uint64_t& budget)
    {
        int cx = column(s.a.x()), cy = row(s.a.y());
        const int ex = column(s.b.x()), ey = row(s.b.y());
        const QPointF d = s.b - s.a;
        const int stepX = d.x() > 0 ? 1 : -1, stepY = d.y() > 0 ? 1 : -1;
        // How far along the segment (0..1) the next column and row lines are.
        auto firstLine = [](double from, double origin, double size, int cell, int step, double delta) {
            if (delta == 0)
                return std::numeric_limits<double>::infinity();
            const double line = origin + size * (cell + (step > 0 ? 1 : 0));
            return (line - from) / delta;
        };
        double nextX = firstLine(s.a.x(), box_.left(), cellWidth_, cx, stepX, d.x());
        double nextY = firstLine(s.a.y(), box_.top(), cellHeight_, cy, stepY, d.y());
        const double deltaX = d.x() != 0 ? cellWidth_ / std::abs(d.x()) : std::numeric_limits<double>::infinity();
        const double deltaY = d.y() != 0 ? cellHeight_ / std::abs(d.y()) : std::numeric_limits<double>::infinity();
        for (int steps = 0; steps <= 2 * side_; ++steps) {
            if (budget == 0)
                return false;
            --budget;
            cells_[std::size_t(cy) * std::size_t(side_) + std::size_t(cx)].push_back(id);
            if (cx == ex && cy == ey)
                break;
            if (nextX < nextY) {
                cx = std::clamp(cx + stepX, 0, side_ - 1);
                nextX += deltaX;
            } else {
                cy = std::clamp(cy + stepY, 0, side_ - 1);
                nextY += deltaY;
            }
        }
        return true;
    }

private:
    QRectF box_;
    int side_;
    double cellWidth_, cellHeight_;
    std::vector<std::vector<std::uint32_t>> cells_;
};

bool isRect(const QPainterPath& p)
{
    if (p.elementCount() != 5 || !p.elementAt(0).isMoveTo())
        return false;
    for (int i = 1; i < 5; ++i)
        if (!p.elementAt(i).isLineTo())
            return false;
    return p.elementAt(1).y == p.elementAt(0).y && p.elementAt(2).x == p.elementAt(1).x &&
           p.elementAt(3).y == p.elementAt(2).y && p.elementAt(3).x == p.elementAt(0).x &&
           p.elementAt(4).x == p.elementAt(0).x && p.elementAt(4).y == p.elementAt(0).y;
}

}  // namespace

RasterLoad rasterLoad(const QPainterPath& path, const QTransform& toDevice, const QRectF& visible, bool closed)
{
    RasterLoad load;
    const double left = visible.left(), right = visible.right(), top = visible.top(), bottom = visible.bottom();
    // std::floor is a library call on the baseline instruction set; the
    // coordinates floored are clamped to what is visible, so they fit a
    // long (anything else is left as it is).
    auto floored = [](double v) {
        if (!(std::abs(v) < kMaxFlooredCoordinate))
            return v;
        const auto whole = static_cast<long>(v);
        return double(whole - (v < double(whole) ? 1 : 0));
    };
    // A point as the rasteriser's cells see it: clamped to what is visible
    // (an edge beyond it is looked at, not walked), and the scanline and
    // column it falls in. Each point is worked out once, for both edges
    // that meet there.
    struct Point {
        double x, y, row, column;
    };
    auto edge = [&](const Point& a, const Point& b) {
        load.edges += 1;
        const double rows = std::abs(b.row - a.row) + 1;
        load.rows += rows;
        load.rowsSquared += rows * rows;
        load.cells += rows - 1 + std::abs(b.column - a.column);
    };
    const DeviceMapping toPixels(toDevice);
    Point start{}, last{};
    bool open = false;
    double minX = right, maxX = left, minY = bottom, maxY = top;
    QPointF previous;  // the last point, not clamped
    const int elements = path.elementCount();
    for (int i = 0; i < elements; ++i) {
        const QPainterPath::Element& e = path.elementAt(i);
        const QPointF p = toPixels(e.x, e.y);
        // A curve is walked as the lines it flattens into: beyond its
        // control polygon's three edges, counted below, the rest.
        if (e.isCurveTo() && i + 2 < elements)
            load.edges += std::max(0.0, cubicLines(path, i, previous, toPixels) - 3);
        previous = p;
        const double x = std::clamp(p.x(), left, right), y = std::clamp(p.y(), top, bottom);
        const Point here{x, y, floored(y), floored(x)};
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
        if (e.isMoveTo()) {
            if (open && closed && (last.x != start.x || last.y != start.y))
                edge(last, start);
            start = here;
            open = true;
            load.cells += 1;
        } else {
            edge(last, here);
        }
        last = here;
    }
    if (open && closed && (last.x != start.x || last.y != start.y))
        edge(last, start);
    // The figure's extent within what is visible: a curve stays inside its
    // control points.
    if (load.edges > 0 && minY <= maxY) {
        load.height = floored(maxY) - floored(minY) + 1;
        load.area = load.height * (maxX - minX + 1);
    }
    return load;
}

namespace {

double rasterNs(const RasterLoad& load, const RasterRates& rates)
{
    const double height = std::max(1.0, load.height);
    const double bands = std::clamp(std::max(height / kRasterBandRows, load.cells / kRasterPoolCells), 1.0, height);
    // An edge walks its scanlines once in every band it reaches, and it
    // reaches about one band more than its scanlines fill.
    const double walk = std::min(load.rows * bands, load.rows + load.rowsSquared * bands / height);
    return rates.edgeNs * load.edges + rates.rowWalkNs * walk + rates.bandEdgeNs * bands * load.edges +
           rates.cellNs * load.cells + rates.pixelNs * load.area;
}

}  // namespace

double flattenedLines(const QPainterPath& path, const QTransform& toDevice)
{
    const DeviceMapping toPixels(toDevice);
    double lines = 0;
    QPointF last;
    const int elements = path.elementCount();
    for (int i = 0; i < elements; ++i) {
        const QPainterPath::Element& e = path.elementAt(i);
        if (e.isCurveTo() && i + 2 < elements) {
            lines += cubicLines(path, i, last, toPixels);
            last = toPixels(path.elementAt(i + 2).x, path.elementAt(i + 2).y);
            i += 2;
        } else {
            if (!e.isMoveTo())
                lines += 1;
            last = toPixels(e.x, e.y);
        }
    }
    return lines;
}

std::uint64_t flattenWork(double lines) { return workFor(kFlattenLineNs * lines); }

std::uint64_t widenWork(double lines) { return workFor(kWidenLineNs * lines); }

std::uint64_t blendWork(double spans, double pixels) { return workFor(kBlendSpanNs * spans + kBlendPixelNs * pixels); }

std::uint64_t areaWork(double pixels, double rows, PixelWork paint, bool blended)
{
    const bool flat = paint == PixelWork::Flat;
    const double perPixel = flat ? kFlatPixelNs : paint == PixelWork::Shaded ? kShadedPixelNs : kResampledPixelNs;
    const double perRow = flat ? 0 : kWorkedRowNs;
    return workFor(perPixel * pixels + perRow * rows) + (blended ? blendWork(rows, pixels) : 0);
}

Area areaWithin(const QRectF& deviceArea, const QRectF& visible)
{
    const QRectF shown = deviceArea.normalized() & visible;
    if (shown.isEmpty())
        return {};
    return {std::ceil(shown.width()) * std::ceil(shown.height()), std::ceil(shown.height())};
}

std::uint64_t sourceWork(double pixels) { return workFor(kSourcePixelNs * pixels); }

std::uint64_t maskedSourceWork(double pixels) { return workFor(kMaskedSourcePixelNs * pixels); }

std::uint64_t triangleShadingWork(double pixels) { return workFor(kTriangleShadingNs * pixels); }

std::uint64_t textWork(const GlyphLoad& load)
{
    return workFor(kTextRunNs + kGlyphNs * load.glyphs + kOutlinedGlyphNs * load.outlined +
                   kGlyphPixelNs * load.pixels);
}

GlyphLoad glyphsOfEm(double glyphs, double emPixels, const QRectF& visible)
{
    const double square = emPixels * emPixels;
    const double shown = visible.isEmpty() ? 0 : visible.width() * visible.height();
    return {glyphs, emPixels >= kMaxCachedGlyphPixels ? glyphs : 0, glyphs * std::min(square, shown)};
}

std::uint64_t fontMatchWork() { return workFor(kFontMatchNs); }

std::uint64_t stateWork(double entries) { return workFor(kStateEntryNs * entries); }

std::uint64_t clipSetWork(double rects) { return workFor(kClipRectNs * rects); }

std::uint64_t uniteWork(double rects) { return workFor(kUniteRectNs * rects); }

std::uint64_t clipChangeWork(double currentRects, double regionRects)
{
    return workFor(kClipChangeNs + kReadRectNs * (currentRects + regionRects));
}

std::uint64_t combinedRectsWork(double rects) { return workFor(kCombinedRectNs * rects); }

std::uint64_t frameWork(double rects) { return workFor(kFrameRectNs * rects); }

std::uint64_t fillWork(const RasterLoad& load)
{
    return load.edges == 0 ? 0 : workFor(rasterNs(load, kFillRates));
}

double penDeviceWidth(const QPen& pen, const QTransform& toDevice)
{
    return pen.isCosmetic() ? std::max(1.0, pen.widthF()) : pen.widthF() * meanScale(toDevice);
}

std::uint64_t strokeWork(const QPainterPath& path, const QTransform& toDevice, const QRectF& visible, double deviceWidth)
{
    if (!(deviceWidth > kThinPenWidth)) {
        // A thin line costs its edges and its visible length, nothing more
        // need be counted.
        double edges = 0, length = 0;
        QPointF last, previous;
        const DeviceMapping toPixels(toDevice);
        const int elements = path.elementCount();
        for (int i = 0; i < elements; ++i) {
            const QPainterPath::Element& e = path.elementAt(i);
            const QPointF p = toPixels(e.x, e.y);
            if (e.isCurveTo() && i + 2 < elements)
                edges += std::max(0.0, cubicLines(path, i, previous, toPixels) - 3);
            previous = p;
            const QPointF here(std::clamp(p.x(), visible.left(), visible.right()),
                               std::clamp(p.y(), visible.top(), visible.bottom()));
            if (!e.isMoveTo()) {
                const QPointF d = here - last;
                edges += 1;
                length += std::sqrt(d.x() * d.x() + d.y() * d.y());
            }
            last = here;
        }
        return workFor(kLineEdgeNs * edges + kLinePixelNs * length);
    }
    const RasterLoad load = rasterLoad(path, toDevice, visible, false);
    if (load.edges == 0)
        return 0;
    const double across = std::ceil(deviceWidth);
    RasterLoad outline;
    outline.edges = kOutlineEdgesPerEdge * load.edges;
    outline.rows = 2 * (load.rows + across * load.edges);
    outline.rowsSquared = 2 * (load.rowsSquared + 2 * across * load.rows + across * across * load.edges);
    outline.cells = 2 * (load.cells + across * load.edges);
    outline.height = load.height + across;
    outline.area = load.area + across * (load.height + load.area / std::max(1.0, load.height));
    return workFor(rasterNs(outline, kOutlineRates));
}

CrossingCount countCrossings(const QPainterPath& a, const QPainterPath& b, std::uint64_t maxTests)
{
    CrossingCount count;
    std::vector<Segment> segments;
    std::uint64_t subpaths = 0;
    appendSegments(a, segments, subpaths);
    appendSegments(b, segments, subpaths);
    if (segments.size() < 2)
        return count;
    QRectF box;
    for (const Segment& s : segments)
        box |= QRectF(s.a, s.b).normalized().adjusted(0, 0, 1e-9, 1e-9);
    CrossingGrid grid(box, segments.size());
    std::uint64_t left = maxTests;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!grid.enter(segments[i], std::uint32_t(i), left)) {
            count.tests = maxTests;
            count.complete = false;
            return count;
        }
    }
    for (std::size_t c = 0; c < grid.cellCount(); ++c) {
        const std::vector<std::uint32_t>& ids = grid.cell(c);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            for (std::size_t j = i + 1; j < ids.size(); ++j) {
                if (left == 0) {
                    count.tests = maxTests;
                    count.complete = false;
                    return count;
                }
                --left;
                QPointF at;
                // A crossing counts in the one cell it lies in.
                if (crossingPoint(segments[ids[i]], segments[ids[j]], at) && grid.cellOf(at) == c)
                    ++count.crossings;
            }
        }
    }
    count.tests = maxTests - left;
    return count;
}

CombineCost combineCost(const QPainterPath& a, const QPainterPath& b, int mode)
{
    if (mode == U_CM_Replace || a.isEmpty() || b.isEmpty())
        return {};
    const double pieces = double(a.elementCount()) + double(b.elementCount());
    // Paths apart, and an intersection with a rectangle, take the
    // clipper's short ways, in one pass over the edges.
    const bool rectangle = mode == U_CM_Intersect && (isRect(a) || isRect(b));
    if (!a.controlPointRect().intersects(b.controlPointRect()) || rectangle)
        return {0, workFor(kClipperPieceNs * pieces)};
    const CrossingCount crossings = countCrossings(a, b, kMaxCrossingTests);
    const std::uint64_t counting = workFor(kCrossingTestNs * double(crossings.tests));
    if (!crossings.complete)
        return {counting, kMaxWork};
    std::vector<Segment> segments;
    std::uint64_t subpaths = 0;
    appendSegments(a, segments, subpaths);
    appendSegments(b, segments, subpaths);
    double heights = 0;
    QRectF box;
    for (const Segment& s : segments) {
        heights += std::abs(s.b.y() - s.a.y());
        box |= QRectF(s.a, s.b).normalized();
    }
    const double cut = double(segments.size()) + 2 * double(crossings.crossings);
    const double faces = double(crossings.crossings) + double(subpaths);
    // One sweep handles the faces its scanline passes through, about half
    // the edges crossing a scanline.
    const double facesPerSweep = std::max(1.0, heights / std::max(1.0, box.height()) / 2);
    const double sweeps = std::clamp(faces / facesPerSweep, 1.0, std::max(1.0, cut));
    const double once = kClipperPieceNs * std::pow(cut, 1.5) + kClipperSweepNs * cut * sweeps;
    const double combinations = mode == U_CM_XOR ? kXorCombinations : 1;
    return {counting, workFor(combinations * once)};
}

QRectF combinedBounds(const QPainterPath& a, const QPainterPath& b, int mode)
{
    switch (mode) {
    case U_CM_Replace: return b.boundingRect();
    case U_CM_Intersect: return a.boundingRect() & b.boundingRect();
    case U_CM_Union:
    case U_CM_XOR: return a.boundingRect() | b.boundingRect();
    case U_CM_Exclude: return a.boundingRect();
    case U_CM_Complement: return b.boundingRect();
    default: return a.boundingRect();
    }
}


std::uint64_t combinedRectBound(const QRegion& a, const QRegion& b)
{
    const std::vector<Band> ba = bandsOf(a), bb = bandsOf(b);
    std::uint64_t bound = 0;
    std::size_t i = 0, j = 0;
    // Sweep down both lists of bands at once, piece by piece of scanlines
    // where neither changes.
    long long y = std::min(ba.empty() ? INT_MAX : ba[0].top, bb.empty() ? INT_MAX : bb[0].top);
    while (i < ba.size() || j < bb.size()) {
        const bool inA = i < ba.size() && ba[i].top <= y;
        const bool inB = j < bb.size() && bb[j].top <= y;
        long long next = INT_MAX;
        if (i < ba.size())
            next = std::min<long long>(next, inA ? ba[i].bottom : ba[i].top);
        if (j < bb.size())
            next = std::min<long long>(next, inB ? bb[j].bottom : bb[j].top);
        if (inA || inB)
            bound += (inA ? ba[i].rects : 0) + (inB ? bb[j].rects : 0) + 1;
        y = next;
        if (i < ba.size() && ba[i].bottom <= y)
            ++i;
        if (j < bb.size() && bb[j].bottom <= y)
            ++j;
    }
    return bound;
}

QRect combinedBounds(const QRegion& a, const QRegion& b, int mode)
{
    switch (mode) {
    case U_RGN_AND: return a.boundingRect() & b.boundingRect();
    case U_RGN_OR:
    case U_RGN_XOR: return a.boundingRect() | b.boundingRect();
    case U_RGN_COPY: return b.boundingRect();
    default: return a.boundingRect();
    }
}

std::uint64_t pathRegionWork(const QPainterPath& path)
{
    std::vector<Segment> segments;
    std::uint64_t subpaths = 0;
    appendSegments(path, segments, subpaths);
    if (segments.empty())
        return 0;
    const QRectF box = path.controlPointRect();
    if (absurd(box))
        return kMaxWork;
    // Crossings per scanline, averaged over bands of scanlines: each edge
    // adds one to every scanline it spans.
    const double rows = std::max(1.0, std::ceil(box.height()));
    const int bands = int(std::min(rows, kMaxRegionBands));
    const double rowsPerBand = rows / bands;
    std::vector<double> density(std::size_t(bands) + 1, 0);
    auto bandOf = [&](double y) { return std::clamp(int((y - box.top()) / rowsPerBand), 0, bands - 1); };
    for (const Segment& s : segments) {
        const double top = std::min(s.a.y(), s.b.y()), bottom = std::max(s.a.y(), s.b.y());
        density[std::size_t(bandOf(top))] += 1;
        density[std::size_t(bandOf(bottom)) + 1] -= 1;
    }
    double crossingsSquared = 0, perRow = 0;
    for (int b = 0; b < bands; ++b) {
        perRow += density[std::size_t(b)];
        crossingsSquared += rowsPerBand * perRow * perRow;
    }
    // The region is made from the path's polygons, its curves flattened.
    return workFor(kRegionEdgeNs * double(segments.size()) + kRegionCrossingSquaredNs * crossingsSquared) +
           flattenWork(flattenedLines(path, QTransform()));
}

}  // namespace imaging::metafile
