// What a playback does with work or time it cannot afford: a figure that
// costs more than is left ends the playback with what was drawn before it,
// and the picture says how far it got; the clock ends it too; a clip that
// costs more to follow than is left is simplified to its bounding box
// while the drawing goes on. Each case draws through the costly step and
// measures how much of the picture is covered; the same file with a cheap
// step shows the step followed exactly.

#include "imaging/core/ByteOrder.h"
#include "imaging/metafile/Budget.h"
#include "imaging/metafile/Costs.h"
#include "imaging/metafile/EmfPlayer.h"
#include "imaging/metafile/WmfPlayer.h"
#include "imaging/metafile/Metafile.h"
#include "imaging/CodecTable.h"
#include "tests/support/CostlyMetafiles.h"
#include "tests/support/MetafileFixtures.h"
#include "tests/support/MetafilePixels.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

constexpr int kSide = 1000;
constexpr U_COLORREF kGreenRef{0, 0xFF, 0, 0};
constexpr U_COLORREF kBlueRef{0, 0, 0xFF, 0};
// A crossing figure of this many points is far past the budget at this
// size; one of the small size is cheap.
constexpr int kCostlyPoints = 1'000;
constexpr int kCheapPoints = 9;

double coverage(const imaging::Picture& p)
{
    return double(inkCount(p, 0, 0, p.width(), p.height())) / (double(p.width()) * p.height());
}

// A green square, then a crossing polygon, then a blue square.
std::vector<std::uint8_t> figuresAround(int points)
{
    EmfBuilder b(kSide, kSide);
    b.fillRect(0, 0, 100, 100, kGreenRef);
    b.add(selectobject_set(U_NULL_PEN, b.handles()));
    const std::uint32_t brush = b.solidBrush(kGreenRef);
    b.select(brush);
    b.add(crossingFigureRecord(points, kSide / 2, true));
    b.fillRect(900, 900, 1000, 1000, kBlueRef);
    return b.finish();
}

TEST(Budget, AFigurePastItEndsThePlaybackWithWhatWasDrawn)
{
    const imaging::Picture costly = render(figuresAround(kCostlyPoints), kSide, kSide);
    EXPECT_TRUE(looksLike(costly, 50, 50, kGreen));
    EXPECT_EQ(inkCount(costly, 100, 100, 500, 500), 0);
    EXPECT_TRUE(looksLike(costly, 950, 950, kClear));

    const imaging::Picture cheap = render(figuresAround(kCheapPoints), kSide, kSide);
    EXPECT_GT(inkCount(cheap, 100, 100, 500, 500), 0);
    EXPECT_TRUE(looksLike(cheap, 950, 950, kBlue));
}

// Where in the file the first record of `type` starts, and where the
// record after it ends, as shares of the file's bytes.
std::pair<double, double> sharesAround(const std::vector<std::uint8_t>& emf, std::uint32_t type)
{
    std::size_t at = 0;
    while (at + 8 <= emf.size() && imaging::le32(emf.data() + at) != type)
        at += imaging::le32(emf.data() + at + 4);
    const std::size_t after = at + imaging::le32(emf.data() + at + 4);
    const std::size_t next = after + imaging::le32(emf.data() + after + 4);
    return {double(at) / double(emf.size()), double(next) / double(emf.size())};
}

TEST(Budget, APictureItEndsSaysItWasDrawnInPartAndHowFar)
{
    const std::vector<std::uint8_t> file = figuresAround(kCostlyPoints);
    const imaging::Completeness costly = render(file, kSide, kSide).completeness;
    EXPECT_EQ(costly.shortfall, imaging::Shortfall::OutOfTime);
    const auto [before, after] = sharesAround(file, U_EMR_POLYGON16);
    EXPECT_GE(costly.arrived, before);
    EXPECT_LE(costly.arrived, after);

    EXPECT_TRUE(render(figuresAround(kCheapPoints), kSide, kSide).completeness.complete());
}

TEST(Budget, EndsAtItsTimeLimitWhateverWorkIsLeft)
{
    using namespace std::chrono_literals;
    imaging::metafile::Budget budget(20ms);
    EXPECT_TRUE(budget.spend(1));
    EXPECT_TRUE(budget.inTime());
    EXPECT_FALSE(budget.outOfTime());
    std::this_thread::sleep_for(40ms);
    EXPECT_FALSE(budget.inTime());
    EXPECT_FALSE(budget.spend(1));
    EXPECT_TRUE(budget.outOfTime());
    EXPECT_TRUE(budget.exhausted());
    EXPECT_FALSE(budget.spend(0));
}

TEST(Budget, APlaybackWithNoTimeDrawsNothingAndSaysSo)
{
    const std::vector<std::uint8_t> file = figuresAround(kCheapPoints);
    QImage canvas(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    imaging::metafile::Budget budget(std::chrono::milliseconds(0));
    {
        QPainter painter(&canvas);
        EXPECT_EQ(imaging::metafile::playEmf(imaging::Bytes(file.data(), file.size()), painter,
                                             QRectF(0, 0, kSide, kSide), budget, imaging::metafileDecoders()),
                  imaging::Status::Ok);
    }
    EXPECT_TRUE(budget.outOfTime());
    EXPECT_EQ(budget.completeness(), (imaging::Completeness{imaging::Shortfall::OutOfTime, 0.0}));
    EXPECT_EQ(canvas.pixelColor(50, 50).alpha(), 0);
}

// WMF: `count` characters drawn, each in a font of its own (created,
// selected and deleted) of a small height and of a weight between 351 and
// 449, of one face or each of a face of its own; or all in one font.
enum class Fonts { One, OneFaceOddWeights, OwnFaces };

std::vector<std::uint8_t> charactersInFonts(int count, Fonts fonts)
{
    WmfBuilder b(0, 0, kSide, kSide, 1440);
    auto create = [&](int i) {
        std::string face = fonts == Fonts::OwnFaces ? "Face " + std::to_string(i) : std::string("Arial");
        constexpr int kSmallest = 10, kHeights = 20, kLightest = 351, kWeights = 99;
        U_FONT* font = U_FONT_set(std::int16_t(-kSmallest - i % kHeights), 0, 0, 0,
                                  std::int16_t(kLightest + i % kWeights), 0, 0, 0, U_ANSI_CHARSET, U_OUT_DEFAULT_PRECIS,
                                  U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, face.data());
        b.add(U_WMRCREATEFONTINDIRECT_set(font));
        std::free(font);
        b.add(U_WMRSELECTOBJECT_set(0));
    };
    if (fonts == Fonts::One)
        create(0);
    for (int i = 0; i < count; ++i) {
        if (fonts != Fonts::One)
            create(i);
        b.add(U_WMRTEXTOUT_set(point16_set(10, 10), const_cast<char*>("M")));
        if (fonts != Fonts::One)
            b.add(U_WMRDELETEOBJECT_set(0));
    }
    return b.finish();
}

double workToPlay(const std::vector<std::uint8_t>& wmf)
{
    QImage canvas(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    imaging::metafile::Budget budget;
    QPainter painter(&canvas);
    imaging::metafile::playWmf(imaging::Bytes(wmf.data(), wmf.size()), painter, QRectF(0, 0, kSide, kSide), budget,
                               imaging::metafileDecoders());
    return double(budget.used());
}

TEST(Budget, FontsAreMatchedOnceForEachFaceAndWeight)
{
    constexpr int kCharacters = 200;
    const double match = double(imaging::metafile::fontMatchWork());
    const double oneFont = workToPlay(charactersInFonts(kCharacters, Fonts::One));
    // Heights, and weights within a hundred, make no other font to match.
    EXPECT_LT(workToPlay(charactersInFonts(kCharacters, Fonts::OneFaceOddWeights)) - oneFont, match);
    // Every face of its own is matched.
    EXPECT_GT(workToPlay(charactersInFonts(kCharacters, Fonts::OwnFaces)) - oneFont, (kCharacters - 1) * match);
}

// A path bracket holding a crossing polygon made the clip, then the frame
// filled through it.
std::vector<std::uint8_t> clipPathFill(int points)
{
    EmfBuilder b(kSide, kSide);
    b.add(U_EMRBEGINPATH_set());
    b.add(crossingFigureRecord(points, kSide, true));
    b.add(U_EMRENDPATH_set());
    b.add(U_EMRSELECTCLIPPATH_set(U_RGN_COPY));
    b.fillRect(0, 0, kSide, kSide, kGreenRef);
    return b.finish();
}

struct ClipCase {
    std::string name;
    std::function<std::vector<std::uint8_t>(int)> file;
    int cheapPoints;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class Clips : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clips, TooCostlyToFollowBecomeTheirBoundingBox)
{
    const double followed = coverage(render(GetParam().file(GetParam().cheapPoints), kSide, kSide));
    const double simplified = coverage(render(GetParam().file(kCostlyPoints), kSide, kSide));
    EXPECT_LT(followed, 0.75);
    EXPECT_GT(simplified, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Budget, Clips,
                         ::testing::ValuesIn(std::vector<ClipCase>{
                             {"GdiClipPath", clipPathFill, kCheapPoints},
                             {"EmfPlusClipCombination", plusCrossingClip, 8},
                             {"EmfPlusRegionTree", plusCrossingRegion, 8},
                         }),
                         [](const ::testing::TestParamInfo<ClipCase>& instance) { return instance.param.name; });

}  // namespace
