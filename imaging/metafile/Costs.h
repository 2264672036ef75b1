#pragma once

// What drawing costs, in work units (Limits.h): models of the work Qt does
// for a fill, a stroke, a clip, a region combination or a path combination,
// computed from the figures before the work is done, so a budget can be
// charged (or a simpler figure drawn) first. Free functions on Qt values.

#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QTransform>

#include <cstdint>

namespace imaging::metafile {

// --- fills and strokes

// What Qt's antialiasing rasteriser walks through to fill a figure, in
// device pixels: the figure's edges (a curve counted by its control
// polygon, which the curve never leaves), the scanlines each edge crosses
// inside `visible`, and the pixel cells the edges pass through there.
// `closed`: every subpath counts its closing edge, as a fill closes it.
struct RasterLoad {
    double edges = 0;
    double rows = 0;         // scanlines crossed, summed over the edges
    double rowsSquared = 0;  // each edge's scanlines squared, summed
    double cells = 0;
    double height = 0;       // scanlines the figure spans within `visible`
    double area = 0;         // pixels of its bounding box within `visible`
};
RasterLoad rasterLoad(const QPainterPath& path, const QTransform& toDevice, const QRectF& visible, bool closed);
// An antialiased fill of the figure.
std::uint64_t fillWork(const RasterLoad& load);
// How wide the pen draws on the device: a cosmetic pen's width is in
// device pixels already (0 meaning one), another's is scaled.
double penDeviceWidth(const QPen& pen, const QTransform& toDevice);
// A stroke `deviceWidth` pixels wide along the figure, drawn through
// `toDevice`: thin pens are drawn along the line (priced by its visible
// length), wider ones by filling their outline.
std::uint64_t strokeWork(const QPainterPath& path, const QTransform& toDevice, const QRectF& visible, double deviceWidth);

// --- path combinations

// Points where edges of the two paths cross (each path's own crossings
// included, subpaths closed, curves by their control polygons), found on
// a grid of cells so only edges sharing a cell are tried against each
// other. Gives up after `maxTests` pairs tried and cells entered.
struct CrossingCount {
    std::uint64_t crossings = 0;
    std::uint64_t tests = 0;
    bool complete = true;
};
CrossingCount countCrossings(const QPainterPath& a, const QPainterPath& b, std::uint64_t maxTests);
// What a path combination (combinePaths, EMF+ combine mode) costs: finding
// the crossings, and combining. Qt's path clipper cuts the edges where
// they cross, then sweeps the pieces once for every face it cannot reach
// from a scanline it already swept. Combining costs kMaxWork when the
// count gave up.
struct CombineCost {
    std::uint64_t counting = 0;
    std::uint64_t combining = 0;
};
CombineCost combineCost(const QPainterPath& a, const QPainterPath& b, int mode);
// The bounding box of what the combination covers, without combining.
QRectF combinedBounds(const QPainterPath& a, const QPainterPath& b, int mode);

// --- regions

// At most how many rectangles any combination of the two regions makes:
// each band of scanlines of the result holds no more than the rectangles
// of both regions over it and one more. Thin strips one way combined with
// strips the other way make as many pieces as their product.
std::uint64_t combinedRectBound(const QRegion& a, const QRegion& b);
// The bounding box of what the combination covers, without combining.
QRect combinedBounds(const QRegion& a, const QRegion& b, int mode);
// What pathRegion costs: QRegion builds a polygon's region scanline by
// scanline, at a cost growing with the square of the edges crossing each.
std::uint64_t pathRegionWork(const QPainterPath& path);

}  // namespace imaging::metafile
