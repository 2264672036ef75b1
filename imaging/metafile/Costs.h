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

// Curves as the rasteriser and QPainterPath flatten them: each cubic into
// as many lines as it takes to stay within half a device pixel of it
// (Wang's bound on the second differences of its control points, which
// Qt's subdivision meets to within a few lines), a line counted as one.
double flattenedLines(const QPainterPath& path, const QTransform& toDevice);
// Flattening the curves of a path into polygons (toSubpathPolygons,
// FlattenPath), by the lines it makes; widening it (WidenPath), by the
// lines of its outline.
std::uint64_t flattenWork(double lines);
std::uint64_t widenWork(double lines);
// How many elements a widened path has for each line of the path.
inline constexpr double kWidenedElementsPerLine = 5;

// Any figure drawn with a binary raster operation other than a plain copy
// is composed with a blend mode (Difference, Darken, Lighten), which Qt
// works out span by span on every scanline the figure covers: `spans` such
// runs (a fill's edge crossings, a thin line's length in pixels) and the
// pixels under the figure.
std::uint64_t blendWork(double spans, double pixels);

// --- areas

// How the pixels of an area filled or copied are worked out, by what they
// cost each: an opaque colour written as it is; a colour mixed with what is
// there, a hatch, a texture or a gradient worked out pixel by pixel; a
// bitmap resampled onto the area (scaled, smoothed or turned).
enum class PixelWork : std::uint8_t { Flat, Shaded, Resampled };
// `pixels` of an area covering `rows` scanlines, painted as `paint`, with
// a blend mode when `blended`.
std::uint64_t areaWork(double pixels, double rows, PixelWork paint, bool blended);
// The pixels of `deviceArea` within `visible`, and its scanlines there.
struct Area {
    double pixels = 0;
    double rows = 0;
};
Area areaWithin(const QRectF& deviceArea, const QRectF& visible);
// Reading, converting or keying a bitmap's own pixels before it is drawn
// (decoding a DIB, copying a part, inverting, tinting, making a sprite or
// keying a colour), and the slower per-pixel look-ups of a mask.
std::uint64_t sourceWork(double pixels);
std::uint64_t maskedSourceWork(double pixels);
// Shading a triangle of a gradient fill, pixel by pixel, over its bounds.
std::uint64_t triangleShadingWork(double pixels);

// --- text

// What drawing one run of text costs: the run laid out and each glyph
// placed; a glyph small enough for Qt's glyph cache is blitted from it,
// a larger one is loaded as an outline and filled, by its pixels within
// what is visible.
struct GlyphLoad {
    double glyphs = 0;
    double outlined = 0;  // glyphs too large for the cache, visible
    double pixels = 0;    // the glyphs' boxes within what is visible
};
std::uint64_t textWork(const GlyphLoad& load);
// `glyphs` laid out by Qt itself, each taken as an em square of `emPixels`
// device pixels, within `visible` (their places are not known before).
GlyphLoad glyphsOfEm(double glyphs, double emPixels, const QRectF& visible);
// Qt draws glyphs whose em is at least this many device pixels as outlines.
inline constexpr double kMaxCachedGlyphPixels = 64;
// Matching a font Qt has not seen: fontconfig's search for the face and
// the loading of its engine.
std::uint64_t fontMatchWork();

// --- state

// Copying `entries` palette entries or dash lengths (SaveDC, RestoreDC,
// SelectPalette, ResizePalette), and moving a clip of `rects` rectangles
// or handing it to the painter.
std::uint64_t stateWork(double entries);
std::uint64_t clipSetWork(double rects);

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
// Uniting a region's rectangles (pairwise, so each takes part in about
// log2 of their count merges); reading the two regions (or paths, by their
// elements) of a clip change; making a combination of at most `rects`
// rectangles (XOR, the costliest, takes two differences and a union); and
// the few combinations that make a region's frame.
std::uint64_t uniteWork(double rects);
std::uint64_t clipChangeWork(double currentRects, double regionRects);
std::uint64_t combinedRectsWork(double rects);
std::uint64_t frameWork(double rects);

}  // namespace imaging::metafile
