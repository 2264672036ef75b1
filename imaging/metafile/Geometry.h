#pragma once

// Plain geometry for the metafile players: checks on mappings, mappings
// between rectangles, figures cut to a rectangle, and regions built from
// rectangles and paths and combined. Free functions on Qt values; nothing
// here draws or keeps state.

#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QTransform>

#include <vector>

namespace imaging::metafile {

// --- mappings

// A mapping worth drawing through: finite, invertible, and not so large
// that the rasteriser's fixed-point coordinates overflow.
bool saneTransform(const QTransform& t);
// A rectangle no drawing reaches: not finite, or far beyond any target.
bool absurd(const QRectF& r);
// The mapping without its translation.
QTransform linearPart(const QTransform& t);
// The factor by which the mapping scales areas, as a length.
double meanScale(const QTransform& t);
// Maps `from` onto `to`, each axis on its own (a mirrored `to` mirrors).
QTransform rectToRect(const QRectF& from, const QRectF& to);
// Maps `from` onto the parallelogram whose corners `topLeft`, `topRight`
// and `bottomLeft` its top-left, top-right and bottom-left corners become.
QTransform rectToParallelogram(const QRectF& from, QPointF topLeft, QPointF topRight, QPointF bottomLeft);

// --- figures

// A polygon as one subpath: a move to the first point, lines to the rest.
void appendPolygon(QPainterPath& path, const QPolygonF& points, bool close);
// Béziers as GDI reads them: three points per curve from `first` on, the
// curve starting at the path's current position.
void appendBeziers(QPainterPath& path, const QPolygonF& points, qsizetype first);
// Sutherland-Hodgman against a rectangle. Clipping by a convex window
// keeps the winding number of every point inside it, so the fill there is
// the same under either fill rule.
QPolygonF clipPolygon(const QPolygonF& polygon, const QRectF& window);
// The visible pieces of a polyline, each segment clipped (Liang-Barsky);
// segments that meet inside the window stay one piece.
std::vector<QPolygonF> clipPolyline(const QPolygonF& line, const QRectF& window);

// --- regions

// GDI's region combination (RGN_AND, RGN_OR, RGN_XOR, RGN_DIFF, RGN_COPY);
// an unknown mode keeps `a`.
QRegion combineRegions(const QRegion& a, const QRegion& b, int mode);
// EMF+ combination (CombineModeReplace ... CombineModeComplement) of paths;
// the caller checks the mode, an unknown one keeps `a`.
QPainterPath combinePaths(const QPainterPath& a, const QPainterPath& b, int mode);
// Union of many regions by pairwise merging, so a long list stays fast.
QRegion uniteRegions(std::vector<QRegion> parts);
// The pixels a rectangle covers: corners rounded to the nearest pixel edge
// (clamped far out), the right and bottom edges exclusive.
QRect roundedRect(const QRectF& r);
// The rectangle mapped through `t`: an axis-aligned rectangle while `t`
// only scales and moves, a polygon otherwise; empty when absurd.
QRegion rectRegion(const QRectF& rect, const QTransform& t);
// The union of the rectangles mapped through `t`, at most kMaxRegionRects.
QRegion rectsRegion(const std::vector<QRectF>& rects, const QTransform& t);
// The area the path fills under the rule; polygons too large for QRegion
// are left out.
QRegion pathRegion(const QPainterPath& path, Qt::FillRule rule);

}  // namespace imaging::metafile
