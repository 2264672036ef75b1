// The metafile players' plain geometry on its own: which mappings are
// drawn through, mappings between rectangles, figures cut to a window, and
// regions built and combined. Every fixture is a handful of numbers.

#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/Limits.h"

#include <uemf.h>
#include <upmf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace imaging::metafile;

// Needed among the refusals because comparing NaN with a limit is false either way round: a check
// that asks just "is it too big" would let it pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// GoogleTest appends the returned string to the test's name, so the names in a table must be
// unique and made of letters, digits or underscores; a space or a hyphen would make the
// registration fail.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ----------------------------------------------------------------- mappings

struct TransformCase {
    std::string name;
    QTransform t;
    bool sane;
};

class SaneTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(SaneTransform, RefusesWhatCannotBeDrawnThrough) { EXPECT_EQ(saneTransform(GetParam().t), GetParam().sane); }

// QTransform takes m11, m12, m21, m22, dx, dy, and m11 * m22 - m12 * m21 tells whether any area
// survives: CollapsedOntoALine gives 1 * 4 - 2 * 2 = 0 though none of its factors is zero. The
// sign does not matter, since Mirror gives -1 and is accepted. HugeShear has a determinant of 1,
// so the factors need a bound of their own, and so does the translation, which the determinant
// ignores.
INSTANTIATE_TEST_SUITE_P(Mappings, SaneTransform,
                         ::testing::ValuesIn(std::vector<TransformCase>{
                             {"Identity", QTransform(), true},
                             {"ScaleAndMove", QTransform(3, 0, 0, -2, 500, 40), true},
                             {"Rotation", QTransform().rotate(30), true},
                             {"Mirror", QTransform(-1, 0, 0, 1, 0, 0), true},
                             {"Collapsed", QTransform(1, 0, 0, 0, 0, 0), false},
                             {"CollapsedOntoALine", QTransform(1, 2, 2, 4, 0, 0), false},
                             {"NearlyCollapsed", QTransform(1e-16, 0, 0, 1e-16, 0, 0), false},
                             {"HugeScale", QTransform(1e13, 0, 0, 1, 0, 0), false},
                             {"HugeShear", QTransform(1, 1e13, 0, 1, 0, 0), false},
                             {"HugeTranslation", QTransform(1, 0, 0, 1, 0, 2e15), false},
                             {"NaNScale", QTransform(kNaN, 0, 0, 1, 0, 0), false},
                             {"InfiniteTranslation", QTransform(1, 0, 0, 1, kInf, 0), false},
                         }),
                         caseName<TransformCase>);

struct AbsurdCase {
    std::string name;
    QRectF r;
    bool absurd;
};

class Absurd : public ::testing::TestWithParam<AbsurdCase> {};

TEST_P(Absurd, MarksRectanglesNoDrawingReaches) { EXPECT_EQ(absurd(GetParam().r), GetParam().absurd); }

// The arguments are left, top, width and height. FarButReachable ends at 9e8 + 1e7 = 9.1e8 and is
// accepted while 2e9 is not, so the limit lies between the two. BeyondOnTheRight starts at the
// origin and is refused for its far edge, so looking at the top-left corner alone would not do.
INSTANTIATE_TEST_SUITE_P(Mappings, Absurd,
                         ::testing::ValuesIn(std::vector<AbsurdCase>{
                             {"Ordinary", QRectF(-500, -500, 2000, 2000), false},
                             {"FarButReachable", QRectF(9e8, 0, 1e7, 1), false},
                             {"BeyondOnTheRight", QRectF(0, 0, 2e9, 1), true},
                             {"BeyondAbove", QRectF(0, -2e9, 1, 1), true},
                             {"NaNCorner", QRectF(kNaN, 0, 1, 1), true},
                             {"InfiniteSize", QRectF(0, 0, 1, kInf), true},
                         }),
                         caseName<AbsurdCase>);

struct MappingCase {
    std::string name;
    // Already built when the test runs: the table calls rectToRect or rectToParallelogram, and the
    // test body just maps points through the result.
    QTransform t;
    std::vector<std::pair<QPointF, QPointF>> points;  // from, expected image
};

class RectMappings : public ::testing::TestWithParam<MappingCase> {};

TEST_P(RectMappings, CornersLandOnTheirImages)
{
    for (const auto& [from, to] : GetParam().points) {
        const QPointF got = GetParam().t.map(from);
        EXPECT_NEAR(got.x(), to.x(), 1e-9) << from.x() << "," << from.y();
        EXPECT_NEAR(got.y(), to.y(), 1e-9) << from.x() << "," << from.y();
    }
}

// The first case scales by 100 / 20 = 5 across and 100 / 40 = 2.5 down, so the centre (20, 30)
// lands on (50, 50). A negative target height flips: y = 0 goes to 100 and y = 10 to 0. A
// parallelogram is given by the images of the top-left, top-right and bottom-left corners; the
// fourth follows as the second plus the third less the first, here (50, 20) + (0, 40) - (10, 10) =
// (40, 50).
INSTANTIATE_TEST_SUITE_P(
    Mappings, RectMappings,
    ::testing::ValuesIn(std::vector<MappingCase>{
        {"RectOntoLargerRect", rectToRect(QRectF(10, 10, 20, 40), QRectF(0, 0, 100, 100)),
         {{{10, 10}, {0, 0}}, {{30, 50}, {100, 100}}, {{20, 30}, {50, 50}}}},
        {"RectOntoMirroredRect", rectToRect(QRectF(0, 0, 10, 10), QRectF(0, 100, 100, -100)),
         {{{0, 0}, {0, 100}}, {{10, 10}, {100, 0}}}},
        {"RectOntoSkewedParallelogram", rectToParallelogram(QRectF(2, 2, 4, 2), {10, 10}, {50, 20}, {0, 40}),
         {{{2, 2}, {10, 10}}, {{6, 2}, {50, 20}}, {{2, 4}, {0, 40}}, {{6, 4}, {40, 50}}}},
        {"RectOntoRotatedSquare", rectToParallelogram(QRectF(0, 0, 1, 1), {0, 0}, {0, 10}, {-10, 0}),
         {{{1, 0}, {0, 10}}, {{0, 1}, {-10, 0}}, {{1, 1}, {-10, 10}}}},
    }),
    caseName<MappingCase>);

TEST(Mappings, MeanScaleIsTheLengthFactorOfTheArea)
{
    // The square root of the determinant's size: sqrt(4 * 9) = 6, and sqrt(|-2 * 2|) = 2 for the
    // mirrored one. The translation has no part in it.
    EXPECT_DOUBLE_EQ(meanScale(QTransform(4, 0, 0, 9, 100, 100)), 6.0);
    EXPECT_DOUBLE_EQ(meanScale(QTransform(-2, 0, 0, 2, 0, 0)), 2.0);
    // Four different factors, so that a swapped pair would show; the move by 50 and 60 is what has
    // to go.
    const QTransform l = linearPart(QTransform(2, 1, 3, 4, 50, 60));
    EXPECT_EQ(l, QTransform(2, 1, 3, 4, 0, 0));
}

// ----------------------------------------------------------------- figures

double area(const QPolygonF& p)
{
    // The shoelace sum: the cross products of neighbouring corners add up to twice the signed
    // area. The sign tells just the direction of travel, so it is dropped at the end.
    double twice = 0;
    for (qsizetype i = 0; i < p.size(); ++i) {
        // The remainder joins the last point to the first. For a polygon that already repeats its
        // first point, as one made from a QRectF does, that step adds zero, so open and closed
        // outlines give the same area. An empty polygon does not enter the loop, so there is no
        // division by zero.
        const QPointF a = p[i], b = p[(i + 1) % p.size()];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(twice) / 2;
}

struct PolygonCase {
    std::string name;
    QPolygonF polygon;
    double area;
    QRectF bounds;  // of what is left; empty for nothing
};

class ClipPolygon : public ::testing::TestWithParam<PolygonCase> {};

TEST_P(ClipPolygon, KeepsWhatLiesInTheWindow)
{
    const QRectF window(0, 0, 100, 100);
    const QPolygonF out = clipPolygon(GetParam().polygon, window);
    // Checked before the early return below, so a polygon wholly outside must also come out with
    // no area.
    EXPECT_NEAR(area(out), GetParam().area, 1e-6);
    // One or two leftover points enclose nothing, so they pass as an empty result.
    if (GetParam().bounds.isEmpty()) {
        EXPECT_LT(out.size(), 3);
        return;
    }
    // The area alone would not notice a piece of the right size in the wrong place, so the extent
    // is compared too.
    const QRectF b = out.boundingRect();
    EXPECT_NEAR(b.left(), GetParam().bounds.left(), 1e-9);
    EXPECT_NEAR(b.top(), GetParam().bounds.top(), 1e-9);
    EXPECT_NEAR(b.right(), GetParam().bounds.right(), 1e-9);
    EXPECT_NEAR(b.bottom(), GetParam().bounds.bottom(), 1e-9);
}

// OverTheRightEdge spans 80 to 120 and is cut at 100, leaving 20 x 10 = 200. CoversTheWindow has
// no corner inside the window, so the result must be made from the window's own corners instead of
// coming out empty. The triangle's hypotenuse crosses the window's edges at (50, 100) and (100,
// 50), which takes off 1250 and leaves 8750.
INSTANTIATE_TEST_SUITE_P(
    Figures, ClipPolygon,
    ::testing::ValuesIn(std::vector<PolygonCase>{
        {"Inside", QPolygonF(QRectF(10, 10, 20, 20)), 400, QRectF(10, 10, 20, 20)},
        {"OverTheRightEdge", QPolygonF(QRectF(80, 10, 40, 10)), 200, QRectF(80, 10, 20, 10)},
        {"CoversTheWindow", QPolygonF(QRectF(-1e6, -1e6, 2e6, 2e6)), 10000, QRectF(0, 0, 100, 100)},
        // The window less the corner beyond the hypotenuse x + y = 150.
        {"TriangleOverACorner", QPolygonF({{0, 0}, {150, 0}, {0, 150}}), 10000 - 50 * 50 / 2, QRectF(0, 0, 100, 100)},
        {"Outside", QPolygonF(QRectF(200, 200, 10, 10)), 0, QRectF()},
    }),
    caseName<PolygonCase>);

struct PolylineCase {
    std::string name;
    QPolygonF line;
    // In the order the line runs through them, as the test compares by index; no entries when
    // nothing is visible.
    std::vector<QPolygonF> pieces;
};

class ClipPolyline : public ::testing::TestWithParam<PolylineCase> {};

TEST_P(ClipPolyline, KeepsTheVisiblePieces)
{
    const std::vector<QPolygonF> got = clipPolyline(GetParam().line, QRectF(0, 0, 100, 100));
    // A fatal check, because the loop below indexes the expected pieces by the count it got.
    ASSERT_EQ(got.size(), GetParam().pieces.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), GetParam().pieces[i].size()) << "piece " << i;
        for (qsizetype k = 0; k < got[i].size(); ++k) {
            EXPECT_NEAR(got[i][k].x(), GetParam().pieces[i][k].x(), 1e-9) << "piece " << i << " point " << k;
            EXPECT_NEAR(got[i][k].y(), GetParam().pieces[i][k].y(), 1e-9) << "piece " << i << " point " << k;
        }
    }
}

// OutAndBackIn leaves at (50, 100) and returns at (60, 100). The two ends must stay apart: joined,
// they would draw a stroke along the window's edge that the figure does not have.
// DiagonalPastACorner passes x = 0 at y = 105, so it misses the window although their bounding
// boxes overlap. A single point has no segment to keep.
INSTANTIATE_TEST_SUITE_P(
    Figures, ClipPolyline,
    ::testing::ValuesIn(std::vector<PolylineCase>{
        {"Inside", QPolygonF({{10, 10}, {90, 10}, {90, 90}}), {QPolygonF({{10, 10}, {90, 10}, {90, 90}})}},
        {"AcrossTheWindow", QPolygonF({{-50, 50}, {150, 50}}), {QPolygonF({{0, 50}, {100, 50}})}},
        {"OutAndBackIn", QPolygonF({{50, 50}, {50, 150}, {60, 150}, {60, 50}}),
         {QPolygonF({{50, 50}, {50, 100}}), QPolygonF({{60, 100}, {60, 50}})}},
        {"AlongOutside", QPolygonF({{-10, -10}, {110, -10}}), {}},
        {"DiagonalPastACorner", QPolygonF({{-10, 95}, {20, 125}}), {}},
        {"SinglePoint", QPolygonF({{50, 50}}), {}},
    }),
    caseName<PolylineCase>);

TEST(Figures, PolygonsAndBeziersBecomeSubpaths)
{
    QPainterPath path;
    appendPolygon(path, QPolygonF({{0, 0}, {10, 0}, {10, 10}}), true);
    appendPolygon(path, QPolygonF(), true);  // nothing to add
    EXPECT_EQ(path.elementCount(), 4);       // move, two lines, the closing line
    EXPECT_EQ(path.currentPosition(), QPointF(0, 0));

    QPainterPath curves;
    // The list below holds just control and end points, so the first curve starts from this
    // position: (0, 0) by (1, 1) and (2, 2) to (3, 0). The second goes on from there to (6, 0).
    curves.moveTo(0, 0);
    // Two whole curves and a stray point, which GDI ignores.
    appendBeziers(curves, QPolygonF({{1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 1}, {6, 0}, {7, 7}}), 0);
    // The move is one element and a cubic takes three. The seventh point must leave neither an
    // element nor the current position behind.
    EXPECT_EQ(curves.elementCount(), 1 + 2 * 3);
    EXPECT_EQ(curves.currentPosition(), QPointF(6, 0));
}

// ----------------------------------------------------------------- regions

// Two overlapping squares, sampled in a only, in both, in b only, and in
// neither.
const QPointF kOnlyA(5, 5), kBoth(15, 15), kOnlyB(25, 25), kNeither(40, 5);

struct CombineCase {
    std::string name;
    // A plain int because the region table fills it with U_RGN values and the path table with U_CM
    // values, and because 9 has to fit as a mode that neither names.
    int mode;
    std::vector<bool> inside;  // kOnlyA, kBoth, kOnlyB, kNeither
};

class CombineRegions : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombineRegions, FollowGdisModes)
{
    const QRegion a(0, 0, 20, 20), b(10, 10, 20, 20);
    const QRegion out = combineRegions(a, b, GetParam().mode);
    // Must keep the order in which the tables list their expected answers.
    const QPointF samples[] = {kOnlyA, kBoth, kOnlyB, kNeither};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out.contains(samples[i].toPoint()), GetParam().inside[std::size_t(i)]) << "sample " << i;
}

// Diff is a less b, so it loses the overlap, and Copy drops a altogether. A mode that is not known
// leaves a as it was, overlap included.
INSTANTIATE_TEST_SUITE_P(Regions, CombineRegions,
                         ::testing::ValuesIn(std::vector<CombineCase>{
                             {"And", U_RGN_AND, {false, true, false, false}},
                             {"Or", U_RGN_OR, {true, true, true, false}},
                             {"Xor", U_RGN_XOR, {true, false, true, false}},
                             {"Diff", U_RGN_DIFF, {true, false, false, false}},
                             {"Copy", U_RGN_COPY, {false, true, true, false}},
                             {"UnknownKeepsTheFirst", 9, {true, true, false, false}},
                         }),
                         caseName<CombineCase>);

class CombinePaths : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombinePaths, FollowEmfPlusModes)
{
    QPainterPath a, b;
    a.addRect(0, 0, 20, 20);
    b.addRect(10, 10, 20, 20);
    const QPainterPath out = combinePaths(a, b, GetParam().mode);
    const QPointF samples[] = {kOnlyA, kBoth, kOnlyB, kNeither};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out.contains(samples[i]), GetParam().inside[std::size_t(i)]) << "sample " << i;
}

// The two differences are easily swapped: Exclude is a less b and keeps the sample at (5, 5),
// Complement is b less a and keeps the one at (25, 25). Replace ignores a.
INSTANTIATE_TEST_SUITE_P(Regions, CombinePaths,
                         ::testing::ValuesIn(std::vector<CombineCase>{
                             {"Replace", U_CM_Replace, {false, true, true, false}},
                             {"Intersect", U_CM_Intersect, {false, true, false, false}},
                             {"Union", U_CM_Union, {true, true, true, false}},
                             {"Xor", U_CM_XOR, {true, false, true, false}},
                             {"Exclude", U_CM_Exclude, {true, false, false, false}},
                             {"Complement", U_CM_Complement, {false, false, true, false}},
                         }),
                         caseName<CombineCase>);

struct RectRegionCase {
    std::string name;
    QRectF rect;
    QTransform t;
    QRect expectedBounds;  // null for an empty region
};

class RectRegion : public ::testing::TestWithParam<RectRegionCase> {};

TEST_P(RectRegion, CoversTheMappedPixels)
{
    const QRegion r = rectRegion(GetParam().rect, GetParam().t);
    if (GetParam().expectedBounds.isNull()) {
        EXPECT_TRUE(r.isEmpty());
        return;
    }
    EXPECT_EQ(r.boundingRect(), GetParam().expectedBounds);
    // Equal bounds alone would also fit a region with holes or notches; a single rectangle cannot
    // have them.
    EXPECT_EQ(r.rectCount(), 1);
}

// Corners are rounded, not sizes: 0.4 and 10.4 become 0 and 10, 0.6 and 10.6 become 1 and 11.
// Mirrored maps y to 50 - y, so 0 and 10 become 50 and 40, and the edges must be put back in order
// to give top 40 and height 10. Absurd reaches 1e10, more than an int coordinate can hold, and
// yields an empty region.
INSTANTIATE_TEST_SUITE_P(
    Regions, RectRegion,
    ::testing::ValuesIn(std::vector<RectRegionCase>{
        {"Scaled", QRectF(1, 2, 3, 4), QTransform::fromScale(10, 10), QRect(10, 20, 30, 40)},
        {"CornersRoundToTheNearestPixel", QRectF(0.4, 0.6, 10, 10), QTransform(), QRect(0, 1, 10, 10)},
        {"GivenRightToLeft", QRectF(QPointF(30, 30), QPointF(10, 10)), QTransform(), QRect(10, 10, 20, 20)},
        {"Mirrored", QRectF(0, 0, 10, 10), QTransform(1, 0, 0, -1, 0, 50), QRect(0, 40, 10, 10)},
        {"Absurd", QRectF(0, 0, 10, 10), QTransform::fromScale(1e9, 1e9), QRect()},
    }),
    caseName<RectRegionCase>);

TEST(Regions, RotatedRectangleBecomesADiamond)
{
    // The square is turned about its corner at the origin first and then moved, so that corner
    // becomes the diamond's top at (50, 50). The diagonal is 14.14, which puts the middle near
    // (50, 57.07) and the left tip near x = 42.93.
    const QRegion r = rectRegion(QRectF(0, 0, 10, 10), QTransform().translate(50, 50).rotate(45));
    EXPECT_TRUE(r.contains(QPoint(50, 57)));   // the middle
    // One row below the top the diamond is about two pixels wide, from 49 to 51, so a region that
    // was just the bounding box would fail here.
    EXPECT_FALSE(r.contains(QPoint(44, 51)));  // outside the left edge, inside the bounds
}

TEST(Regions, UnitingManyRectanglesMatchesOneByOne)
{
    std::vector<QRegion> parts;
    QRegion expected;
    // An odd count, so a union worked out in pairs has a part left over that must not get lost.
    for (int i = 0; i < 101; ++i) {
        // Neighbours share columns, being 5 wide at steps of 3, but differ by 7 or 43 in height,
        // so no two overlap and a missing part would change the region.
        const QRegion r(i * 3, (i * 7) % 50, 5, 5);
        parts.push_back(r);
        expected |= r;
    }
    EXPECT_EQ(uniteRegions(parts), expected);
    EXPECT_TRUE(uniteRegions({}).isEmpty());
}

TEST(Regions, RectanglesPastTheCapAreLeftOut)
{
    // Repeats count towards the cap although they add no area, so the list is full before the
    // distant rectangle comes.
    std::vector<QRectF> rects(kMaxRegionRects, QRectF(0, 0, 10, 10));
    rects.push_back(QRectF(500, 500, 10, 10));
    const QRegion r = rectsRegion(rects, QTransform::fromScale(2, 2));
    // Had the last rectangle been taken, the bounds would reach to 1020.
    EXPECT_EQ(r.boundingRect(), QRect(0, 0, 20, 20));
}

TEST(Regions, PathFillRuleDecidesOverlaps)
{
    QPainterPath twoSquares;
    twoSquares.addRect(0, 0, 20, 20);
    twoSquares.addRect(10, 10, 20, 20);
    const QRegion oddEven = pathRegion(twoSquares, Qt::OddEvenFill);
    const QRegion winding = pathRegion(twoSquares, Qt::WindingFill);
    EXPECT_TRUE(oddEven.contains(QPoint(5, 5)));
    // A ray from the overlap crosses two outlines, an even number, so it counts as outside. Both
    // squares are drawn in the same direction, so their windings add to 2 and the other rule keeps
    // the point.
    EXPECT_FALSE(oddEven.contains(QPoint(15, 15)));
    EXPECT_TRUE(winding.contains(QPoint(15, 15)));
    EXPECT_TRUE(winding.contains(QPoint(25, 25)));
    // Inside the common bounds but in neither square.
    EXPECT_FALSE(winding.contains(QPoint(25, 5)));

    // A width of 2e8 is well within what passes as a reachable rectangle above, yet a path this
    // wide gives an empty region: paths are held to a tighter limit.
    QPainterPath huge;
    huge.addRect(0, 0, 2e8, 10);
    EXPECT_TRUE(pathRegion(huge, Qt::WindingFill).isEmpty());
}

}  // namespace
