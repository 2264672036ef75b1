// What the metafile player charges before it draws: the load a figure puts
// on the rasteriser, fills and strokes priced from it, clip and region
// combinations bounded before they are made, and path combinations priced
// from the crossings their edges make. Figures are a handful of points or a
// generated zigzag, circle or grid; the prices are checked against the
// budget (what a playback may spend) and against each other, and the
// bounds and counts against the real combinations or a plain count.

#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/Limits.h"

#include <uemf.h>
#include <upmf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace imaging::metafile;

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// --- figures

QPainterPath closedPath(const QPolygonF& points)
{
    QPainterPath path;
    path.addPolygon(points);
    path.closeSubpath();
    return path;
}

// A closed zigzag of `points` between the top and bottom of a square of
// `side` pixels, its points spread across it: every edge crosses every
// scanline and most other edges.
QPainterPath crossingZigzag(int points, double side)
{
    constexpr double kGoldenRatio = 1.6180339887498949;
    QPolygonF p;
    for (int i = 0; i < points; ++i)
        p << QPointF(std::fmod(i * kGoldenRatio, 1.0) * side, i % 2 ? side : 0);
    return closedPath(p);
}

// A closed zigzag of `points`, stepping across a square and swinging from
// one side to the other (down: stepping down, swinging across).
QPainterPath zigzag(int points, double side, bool down)
{
    QPolygonF p;
    for (int i = 0; i < points; ++i) {
        const double along = side * i / points, swing = i % 2 ? side : 0;
        p << (down ? QPointF(swing, along) : QPointF(along, swing));
    }
    return closedPath(p);
}

QPainterPath circle(int points, QPointF centre, double radius)
{
    QPolygonF p;
    for (int i = 0; i < points; ++i)
        p << centre + radius * QPointF(std::cos(2 * M_PI * i / points), std::sin(2 * M_PI * i / points));
    return closedPath(p);
}

// `count` x `count` squares filling a square of `side` pixels.
QPainterPath squares(int count, double side)
{
    QPainterPath path;
    const double pitch = side / count;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            path.addRect(i * pitch, j * pitch, pitch * 0.7, pitch * 0.7);
    return path;
}

QPainterPath line(QPointF a, QPointF b)
{
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    return path;
}

QRectF square(double side) { return QRectF(0, 0, side, side); }

// ----------------------------------------------------------------- rasteriser load

struct LoadCase {
    std::string name;
    QPainterPath figure;
    QTransform toDevice;
    QRectF visible;
    bool closed;
    double edges, rows, cells, height;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, CountsWhatTheRasteriserWalks)
{
    const LoadCase& c = GetParam();
    const RasterLoad load = rasterLoad(c.figure, c.toDevice, c.visible, c.closed);
    EXPECT_EQ(load.edges, c.edges);
    EXPECT_EQ(load.rows, c.rows);
    EXPECT_EQ(load.cells, c.cells);
    EXPECT_EQ(load.height, c.height);
}

QPainterPath openTriangle()
{
    QPainterPath p;
    p.moveTo(0.5, 0.5);
    p.lineTo(8.5, 0.5);
    p.lineTo(0.5, 8.5);
    return p;
}

QPainterPath curve()
{
    QPainterPath p;
    p.moveTo(0.5, 0.5);
    p.cubicTo(QPointF(0.5, 10.5), QPointF(10.5, 10.5), QPointF(10.5, 0.5));
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Costs, Load,
    ::testing::ValuesIn(std::vector<LoadCase>{
        // A move starts a cell; an edge enters a cell at every scanline
        // and column it crosses.
        {"UprightLineCrossesEveryScanline", line({5.5, 0.5}, {5.5, 9.5}), QTransform(), square(20), false, 1, 10, 10,
         10},
        {"LevelLineCrossesOneAndManyColumns", line({0.5, 3.5}, {10.5, 3.5}), QTransform(), square(20), false, 1, 1,
         11, 1},
        {"RectangleHasFourEdges", [] { QPainterPath p; p.addRect(0.5, 0.5, 4, 4); return p; }(), QTransform(),
         square(20), true, 4, 12, 17, 5},
        {"FillClosesAnOpenFigure", openTriangle(), QTransform(), square(20), true, 3, 19, 33, 9},
        {"StrokeLeavesItOpen", openTriangle(), QTransform(), square(20), false, 2, 10, 25, 9},
        // Scanlines outside what is visible are not walked.
        {"RowsOutsideTheViewAreSkipped", line({5.5, -100}, {5.5, 200}), QTransform(), square(50), false, 1, 51, 51,
         51},
        {"EdgeWhollyAboveIsNotWalked", line({5.5, -100}, {5.5, -50}), QTransform(), square(50), false, 1, 1, 1, 1},
        {"MappedToTheDevice", line({1, 0.5}, {1, 10.5}), QTransform::fromScale(3, 3), square(50), false, 1, 31, 31,
         31},
        // A curve stays inside its control polygon, which bounds its
        // scanlines and cells, and is walked as the lines it flattens
        // into: at most fourteen (Qt makes eight).
        {"CurveByTheLinesItFlattensInto", curve(), QTransform(), square(20), false, 14, 23, 31, 11},
    }),
    caseName<LoadCase>);

// A cubic reaching `span` pixels, bent as far as its control points allow
// into an S or an arch.
QPainterPath bentCurve(double span, bool arch)
{
    QPainterPath p;
    p.moveTo(0, 0);
    if (arch)
        p.cubicTo(QPointF(0, span), QPointF(span, span), QPointF(span, 0));
    else
        p.cubicTo(QPointF(span, 0), QPointF(0, span), QPointF(span, span));
    return p;
}

class Flattening : public ::testing::TestWithParam<std::tuple<double, bool>> {};

TEST_P(Flattening, CountsAtLeastTheLinesQtMakesAndNotMuchMore)
{
    const QPainterPath path = bentCurve(std::get<0>(GetParam()), std::get<1>(GetParam()));
    qsizetype made = 0;
    for (const QPolygonF& polygon : path.toSubpathPolygons())
        made += polygon.size() - 1;
    const double counted = flattenedLines(path, QTransform());
    EXPECT_GE(counted, double(made));
    EXPECT_LE(counted, 2.5 * double(made) + 4);
    // Drawn at twice the size, it flattens into more lines.
    EXPECT_GT(flattenedLines(path, QTransform::fromScale(2, 2)), counted);
}

INSTANTIATE_TEST_SUITE_P(Costs, Flattening,
                         ::testing::Combine(::testing::Values(1.0, 4.0, 40.0, 400.0, 4'000.0, 40'000.0),
                                            ::testing::Bool()));

// ----------------------------------------------------------------- fills and strokes

// The pixels of the largest picture the player draws.
constexpr double kLargestPixels = double(kMaxRasterSide) * kMaxRasterSide;

// `count` cubics zigzagging across 64,000 pixels.
QPainterPath farCurves(int count)
{
    constexpr double kFar = 32'000;
    QPainterPath p;
    p.moveTo(-kFar, -kFar);
    for (int i = 0; i < count; ++i) {
        const double y = i % 2 ? -kFar : kFar;
        p.cubicTo(QPointF(kFar, y), QPointF(-kFar, -y), QPointF(kFar * (i % 3 - 1), y));
    }
    return p;
}

std::uint64_t fillAt(const QPainterPath& figure, double side)
{
    return fillWork(rasterLoad(figure, QTransform(), square(side), true));
}

struct PriceCase {
    std::string name;
    std::function<std::uint64_t()> work;
    // The share of the whole budget the work stays under (> 1: at least
    // the whole budget).
    double share;
};

void PrintTo(const PriceCase& c, std::ostream* os) { *os << c.name; }

class Prices : public ::testing::TestWithParam<PriceCase> {};

TEST_P(Prices, FitTheBudgetAsTheirDrawingTakesTime)
{
    const double work = double(GetParam().work());
    if (GetParam().share > 1)
        EXPECT_GE(work, double(kMaxWork));
    else
        EXPECT_LT(work, GetParam().share * double(kMaxWork));
}

// Measured on the release build: the crossing fills and combinations here
// take seconds to minutes, the others milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Costs, Prices,
    ::testing::ValuesIn(std::vector<PriceCase>{
        {"CrossingZigzagFill", [] { return fillAt(crossingZigzag(1'000, 945), 945); }, 2},
        {"CrossingZigzagFillInAPreviewCell", [] { return fillAt(crossingZigzag(1'000, 110), 110); }, 1},
        {"RoundFigureOfAsManyPoints", [] { return fillAt(circle(1'000, {470, 470}, 400), 945); }, 0.01},
        {"RoundFigureOfAHundredThousandPoints", [] { return fillAt(circle(100'000, {2000, 2000}, 1900), 4096); },
         0.2},
        {"GridOfSmallSquares", [] { return fillAt(squares(30, 945), 945); }, 0.1},
        {"WholeLargestPicture", [] { return fillAt(squares(1, 4096), 4096); }, 0.1},
        {"WidePenAlongACrossingZigzag",
         [] { return strokeWork(crossingZigzag(1'000, 945), QTransform(), square(945), 3); }, 2},
        {"ThinPenAlongACrossingZigzag",
         [] { return strokeWork(crossingZigzag(1'000, 945), QTransform(), square(945), 1); },
         0.2},
        {"CrossingZigzagsCombined",
         [] { return combineCost(zigzag(300, 1000, false), zigzag(300, 1000, true), U_CM_Intersect).combining; }, 2},
        {"OverlappingCirclesCombined",
         [] {
             return combineCost(circle(3'000, {500, 500}, 400), circle(3'000, {600, 600}, 400), U_CM_Union).combining;
         },
         0.1},
        {"CrossingZigzagMadeARegion", [] { return pathRegionWork(crossingZigzag(300, 945)); }, 2},
        {"RoundFigureMadeARegion", [] { return pathRegionWork(circle(10'000, {2000, 2000}, 1900)); }, 0.1},
        // Text: the longest run of glyphs as large as the largest picture,
        // each over it, takes minutes; a page of small text milliseconds.
        {"LongestRunOfHugeGlyphs", [] { return textWork({16'384, 16'384, 16'384 * kLargestPixels}); }, 2},
        {"PageOfSmallText", [] { return textWork({20'000, 0, 20'000 * 12.0 * 16.0}); }, 0.1},
        {"FewFontsMatched", [] { return 20 * fontMatchWork(); }, 0.05},
        {"ThousandFontsOfTheirOwnFaces", [] { return 1'000 * fontMatchWork(); }, 2},
        // Areas over the largest picture: one gradient or hatch over it
        // takes tens of milliseconds; thousands of them, or of bitmaps
        // stretched over it, minutes.
        {"OneShadedAreaOverTheLargestPicture",
         [] { return areaWork(kLargestPixels, kMaxRasterSide, PixelWork::Shaded, false); }, 0.2},
        {"ThousandBitmapsOverTheLargestPicture",
         [] { return 1'000 * areaWork(kLargestPixels, kMaxRasterSide, PixelWork::Resampled, false); }, 2},
        {"HundredThousandOpaqueFillsOverIt",
         [] { return 100'000 * areaWork(kLargestPixels, kMaxRasterSide, PixelWork::Flat, false); }, 2},
        {"BlendedFillOverIt", [] { return areaWork(kLargestPixels, kMaxRasterSide, PixelWork::Flat, true); }, 0.2},
        // A million points of curves reaching far past the picture
        // flatten into hundreds of millions of lines.
        {"FarCurvesFlattened", [] { return flattenWork(flattenedLines(farCurves(333'333), QTransform())); }, 2},
    }),
    caseName<PriceCase>);

TEST(Costs, CrossingFillsGrowFasterThanTheirEdges)
{
    // Every band of scanlines walks every edge that reaches into it, and
    // more crossings make more, thinner bands.
    const double a = double(fillAt(crossingZigzag(20, 300), 300));
    const double b = double(fillAt(crossingZigzag(40, 300), 300));
    ASSERT_LT(b, double(kMaxWork));
    EXPECT_GT(b, 3 * a);
    // Edges that stay short do not: the cost follows their number.
    const double c = double(fillAt(circle(10'000, {470, 470}, 400), 945));
    const double d = double(fillAt(circle(20'000, {470, 470}, 400), 945));
    EXPECT_LT(d, 2.5 * c);
}

TEST(Costs, ThinPensCostTheirLength)
{
    auto thin = [](QPointF a, QPointF b) { return strokeWork(line(a, b), QTransform(), square(4096), 1); };
    EXPECT_GT(thin({0, 10}, {4000, 10}), 4 * thin({0, 10}, {500, 10}));
    // The part outside what is visible is not drawn.
    EXPECT_EQ(thin({-4000, 10}, {500, 10}), thin({0, 10}, {500, 10}));
}

TEST(Costs, PenWidthOnTheDevice)
{
    QPen cosmetic(Qt::black, 0);
    cosmetic.setCosmetic(true);
    EXPECT_EQ(penDeviceWidth(cosmetic, QTransform::fromScale(10, 10)), 1);
    EXPECT_EQ(penDeviceWidth(QPen(Qt::black, 2), QTransform::fromScale(3, 3)), 6);
}

TEST(Costs, NothingToDrawCostsNothing)
{
    const RasterLoad none = rasterLoad(QPainterPath(), QTransform(), square(100), true);
    EXPECT_EQ(fillWork(none), 0u);
    EXPECT_EQ(strokeWork(QPainterPath(), QTransform(), square(100), 5), 0u);
    EXPECT_EQ(strokeWork(QPainterPath(), QTransform(), square(100), 1), 0u);
}

// ----------------------------------------------------------------- region combinations

QRegion randomRegion(std::mt19937& random, int rects)
{
    constexpr int kGrid = 64;
    QRegion r;
    for (int i = 0; i < rects; ++i) {
        const int x = int(random() % kGrid), y = int(random() % kGrid);
        r |= QRect(x, y, 1 + int(random() % 12), 1 + int(random() % 12));
    }
    return r;
}

QRegion strips(int count, bool down)
{
    constexpr int kPitch = 4;
    QRegion r;
    for (int i = 0; i < count; ++i)
        r |= down ? QRect(i * kPitch, 0, 1, count * kPitch) : QRect(0, i * kPitch, count * kPitch, 1);
    return r;
}

const std::vector<int> kRegionModes = {U_RGN_AND, U_RGN_OR, U_RGN_XOR, U_RGN_DIFF, U_RGN_COPY};

TEST(RegionBound, HoldsForEveryModeOfRandomRegions)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        const QRegion a = randomRegion(random, 1 + round % 20), b = randomRegion(random, 1 + round % 7);
        const std::uint64_t bound = combinedRectBound(a, b);
        for (int mode : kRegionModes) {
            const QRegion out = combineRegions(a, b, mode);
            EXPECT_LE(std::uint64_t(out.rectCount()), bound) << "round " << round << " mode " << mode;
            EXPECT_TRUE(combinedBounds(a, b, mode).contains(out.boundingRect()) || out.isEmpty())
                << "round " << round << " mode " << mode;
        }
    }
}

TEST(RegionBound, StripsCrossingStripsMakeTheirProduct)
{
    const QRegion down = strips(100, true), across = strips(100, false);
    ASSERT_EQ(down.rectCount() + across.rectCount(), 200);
    const std::uint64_t bound = combinedRectBound(down, across);
    const int made = (down ^ across).rectCount();
    EXPECT_GE(made, 100 * 100);
    EXPECT_LE(std::uint64_t(made), bound);
    // Nothing is more than its own rectangles and one a band.
    EXPECT_EQ(combinedRectBound(down, QRegion()), std::uint64_t(down.rectCount()) + 1);
    EXPECT_EQ(combinedRectBound(QRegion(), QRegion()), 0u);
}

// ----------------------------------------------------------------- path crossings

// Every pair of edges tried: the crossings of the two paths' closed
// outlines at single points that are not shared ends.
std::uint64_t plainCrossings(const QPainterPath& a, const QPainterPath& b)
{
    std::vector<QLineF> edges;
    for (const QPainterPath* path : {&a, &b})
        for (const QPolygonF& polygon : path->toSubpathPolygons()) {
            for (qsizetype i = 0; i + 1 < polygon.size(); ++i)
                edges.emplace_back(polygon[i], polygon[i + 1]);
            if (polygon.size() > 1 && polygon.front() != polygon.back())
                edges.emplace_back(polygon.back(), polygon.front());
        }
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < edges.size(); ++i)
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
            const QLineF &s = edges[i], &t = edges[j];
            if (s.p1() == t.p1() || s.p1() == t.p2() || s.p2() == t.p1() || s.p2() == t.p2())
                continue;
            if (s.intersects(t, nullptr) == QLineF::BoundedIntersection)
                ++count;
        }
    return count;
}

QPainterPath randomPolygon(std::mt19937& random, int points, double side)
{
    std::uniform_real_distribution<double> at(0, side);
    QPolygonF p;
    for (int i = 0; i < points; ++i)
        p << QPointF(at(random), at(random));
    return closedPath(p);
}

QPainterPath pentagram()
{
    QPolygonF p;
    for (int i = 0; i < 5; ++i)
        p << QPointF(50 + 40 * std::cos(4 * M_PI * i / 5), 50 + 40 * std::sin(4 * M_PI * i / 5));
    return closedPath(p);
}

struct CrossingCase {
    std::string name;
    QPainterPath a, b;
    std::uint64_t crossings;
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class Crossings : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(Crossings, AreCountedOnce)
{
    const CrossingCount count = countCrossings(GetParam().a, GetParam().b, kMaxWork);
    EXPECT_TRUE(count.complete);
    EXPECT_EQ(count.crossings, GetParam().crossings);
}

QPainterPath rect(double x, double y, double w, double h)
{
    QPainterPath p;
    p.addRect(x, y, w, h);
    return p;
}

INSTANTIATE_TEST_SUITE_P(Costs, Crossings,
                         ::testing::ValuesIn(std::vector<CrossingCase>{
                             {"OverlappingSquares", rect(0, 0, 10, 10), rect(5, 5, 10, 10), 2},
                             {"SquaresApart", rect(0, 0, 10, 10), rect(20, 20, 10, 10), 0},
                             {"SquareInsideASquare", rect(0, 0, 10, 10), rect(2, 2, 5, 5), 0},
                             {"PentagramCrossesItself", pentagram(), QPainterPath(), 5},
                             {"ShapeAndCross", rect(0, 0, 10, 10), rect(-5, 4, 20, 2), 4},
                         }),
                         caseName<CrossingCase>);

TEST(Crossings, MatchAPlainCountOfEveryPair)
{
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        const QPainterPath a = randomPolygon(random, 3 + round, 100), b = randomPolygon(random, 3 + round / 2, 100);
        EXPECT_EQ(countCrossings(a, b, kMaxWork).crossings, plainCrossings(a, b)) << "round " << round;
    }
    const QPainterPath across = zigzag(40, 1000, false), down = zigzag(40, 1000, true);
    EXPECT_EQ(countCrossings(across, down, kMaxWork).crossings, plainCrossings(across, down));
}

TEST(Crossings, GiveUpPastTheirTries)
{
    const CrossingCount count = countCrossings(zigzag(300, 1000, false), zigzag(300, 1000, true), 1'000);
    EXPECT_FALSE(count.complete);
    EXPECT_EQ(count.tests, 1'000u);
    EXPECT_GE(combineCost(zigzag(3'000, 1000, false), zigzag(3'000, 1000, true), U_CM_Intersect).combining,
              kMaxWork);
}

// ----------------------------------------------------------------- path combinations

TEST(Combinations, ShortWaysAreCheap)
{
    const QPainterPath big = circle(100'000, {500, 500}, 400);
    // Replacing combines nothing; a rectangle cuts in one pass; paths
    // apart never meet.
    EXPECT_EQ(combineCost(big, big, U_CM_Replace).combining, 0u);
    EXPECT_LT(combineCost(big, rect(0, 0, 600, 600), U_CM_Intersect).combining, kMaxWork / 100);
    EXPECT_EQ(combineCost(big, rect(2000, 0, 10, 10), U_CM_Union).counting, 0u);
    EXPECT_LT(combineCost(big, rect(2000, 0, 10, 10), U_CM_Union).combining, kMaxWork / 100);
}

TEST(Combinations, CostGrowsWithTheCrossings)
{
    // The same number of edges, crossing once each way or everywhere.
    const QPainterPath roundA = circle(60, {500, 500}, 400), roundB = circle(60, {600, 600}, 400);
    const QPainterPath across = zigzag(60, 1000, false), down = zigzag(60, 1000, true);
    const CombineCost round = combineCost(roundA, roundB, U_CM_Union);
    const CombineCost crossing = combineCost(across, down, U_CM_Union);
    EXPECT_GT(crossing.combining, 100 * round.combining);
    ASSERT_LT(crossing.combining, kMaxWork / 3);
    EXPECT_GT(combineCost(across, down, U_CM_XOR).combining, 2 * crossing.combining);
}

TEST(Combinations, BoundsCoverTheResult)
{
    const QPainterPath a = circle(100, {300, 300}, 200), b = rect(250, 100, 400, 150);
    for (int mode : {U_CM_Replace, U_CM_Intersect, U_CM_Union, U_CM_XOR, U_CM_Exclude, U_CM_Complement}) {
        const QRectF made = combinePaths(a, b, mode).boundingRect();
        EXPECT_TRUE(combinedBounds(a, b, mode).adjusted(-1e-6, -1e-6, 1e-6, 1e-6).contains(made)) << "mode " << mode;
    }
}

}  // namespace
