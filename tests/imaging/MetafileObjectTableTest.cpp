// The GDI object table on its own: EMF slots named by the record, WMF's
// lowest free slot, deletion, lookups of missing slots, palettes edited in
// place, stock objects; and what selecting from it does to a device
// context. Each case is a short script of table operations.

#include "imaging/CodecTable.h"
#include "imaging/metafile/DeviceContext.h"
#include "imaging/metafile/ObjectTable.h"

#include <uemf.h>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace imaging::metafile;

// A brush that differs from a default one only in its colour, so a test can tell which brush a
// slot holds by comparing colours alone.
GdiBrush brushOf(QColor c)
{
    GdiBrush b;
    b.color = c;
    return b;
}

GdiPen penOf(QColor c)
{
    GdiPen p;
    p.color = c;
    return p;
}

// ----------------------------------------------------------------- slots

struct SlotCase {
    // Becomes the last part of the test's name through the generator given to
    // INSTANTIATE_TEST_SUITE_P. GoogleTest wants these names unique within the suite and made of
    // letters, digits and underscores, so no spaces or dashes here.
    std::string name;
    std::function<void(ObjectTable&)> script;
    // Slot by slot what a brush lookup finds: its colour, or nothing.
    std::vector<std::pair<std::uint32_t, std::optional<QColor>>> brushes;
    // Slots in the table after the script, empty ones included: a single put into slot 4 makes it
    // 5, and removing an object does not lower it.
    std::size_t size;
};

class Slots : public ::testing::TestWithParam<SlotCase> {};

// Each case starts from a fresh table, so scripts cannot affect one another. A lookup with no
// expected colour must give a null pointer; one with a colour is asserted to be non-null first,
// because the next line dereferences it.
TEST_P(Slots, HoldWhatTheRecordsPutThere)
{
    ObjectTable table;
    GetParam().script(table);
    for (const auto& [index, colour] : GetParam().brushes) {
        const GdiBrush* b = table.brush(index);
        if (!colour) {
            EXPECT_EQ(b, nullptr) << "slot " << index;
            continue;
        }
        ASSERT_NE(b, nullptr) << "slot " << index;
        EXPECT_EQ(b->color, *colour) << "slot " << index;
    }
    EXPECT_EQ(table.size(), GetParam().size);
}

const std::vector<SlotCase> kSlotCases = {
    {"EmfRecordNamesTheSlot",
     [](ObjectTable& t) {
         t.reserve(2);
         // The index lies beyond the two reserved slots, so the table grows to 5 and slots 0 to 3
         // stay empty.
         t.put(4, brushOf(Qt::red));
     },
     {{0, std::nullopt}, {3, std::nullopt}, {4, QColor(Qt::red)}, {5, std::nullopt}},
     5},
    {"EmfPutReplacesTheSlot",
     [](ObjectTable& t) {
         t.put(1, brushOf(Qt::red));
         t.put(1, brushOf(Qt::green));
     },
     {{1, QColor(Qt::green)}},
     2},
    {"EmfSlotPastTheCapIsRefused",
     [](ObjectTable& t) {
         t.reserve(3);
         // Slots count from 0, so kMaxObjects is the first index past the highest one allowed. The
         // put must neither store the brush nor grow the table, which stays at 3.
         t.put(std::uint32_t(kMaxObjects), brushOf(Qt::red));
     },
     {{std::uint32_t(kMaxObjects), std::nullopt}},
     3},
    {"WmfTakesTheLowestFreeSlot",
     [](ObjectTable& t) {
         t.reserve(3);
         t.putInFreeSlot(brushOf(Qt::red));
         t.putInFreeSlot(brushOf(Qt::green));
         t.putInFreeSlot(brushOf(Qt::blue));
     },
     {{0, QColor(Qt::red)}, {1, QColor(Qt::green)}, {2, QColor(Qt::blue)}},
     3},
    {"WmfReusesADeletedSlot",
     [](ObjectTable& t) {
         t.reserve(3);
         t.putInFreeSlot(brushOf(Qt::red));
         t.putInFreeSlot(brushOf(Qt::green));
         t.putInFreeSlot(brushOf(Qt::blue));
         t.remove(1);
         // Slot 1 is the only free one at this point, so the white brush lands there instead of
         // making a fourth slot.
         t.putInFreeSlot(brushOf(Qt::white));
     },
     {{0, QColor(Qt::red)}, {1, QColor(Qt::white)}, {2, QColor(Qt::blue)}},
     3},
    {"WmfGrowsPastAHeaderThatUndercounts",
     [](ObjectTable& t) {
         t.reserve(1);
         t.putInFreeSlot(brushOf(Qt::red));
         // The one reserved slot is already taken, so the table has to grow to 2 instead of
         // dropping the brush.
         t.putInFreeSlot(brushOf(Qt::green));
     },
     {{0, QColor(Qt::red)}, {1, QColor(Qt::green)}},
     2},
    {"DeletedSlotIsEmpty",
     [](ObjectTable& t) {
         t.put(0, brushOf(Qt::red));
         t.remove(0);
     },
     {{0, std::nullopt}},
     1},
    {"DeletingPastTheTableChangesNothing",
     [](ObjectTable& t) {
         t.put(0, brushOf(Qt::red));
         t.remove(7);
     },
     {{0, QColor(Qt::red)}, {7, std::nullopt}},
     1},
    {"ReserveIsCapped", [](ObjectTable& t) { t.reserve(std::size_t(1) << 40); }, {}, kMaxObjects},
    {"WmfTakesASlotAnEmfRecordSkipped",
     [](ObjectTable& t) {
         t.put(2, brushOf(Qt::red));
         // The put into slot 2 left 0 and 1 free. Green takes 0 and blue takes 1; white then finds
         // no gap below the red brush and is appended as slot 3.
         t.putInFreeSlot(brushOf(Qt::green));
         t.putInFreeSlot(brushOf(Qt::blue));
         t.putInFreeSlot(brushOf(Qt::white));
     },
     {{0, QColor(Qt::green)}, {1, QColor(Qt::blue)}, {2, QColor(Qt::red)}, {3, QColor(Qt::white)}},
     4},
    {"WmfFullTableRefusesMore",
     [](ObjectTable& t) {
         t.reserve(kMaxObjects);
         for (std::size_t i = 0; i < kMaxObjects; ++i)
             t.putInFreeSlot(brushOf(Qt::red));
         // Freeing the very last slot of a full table leaves exactly one place: green takes it,
         // and blue must be dropped without overwriting anything or growing the table.
         t.remove(std::uint32_t(kMaxObjects - 1));
         t.putInFreeSlot(brushOf(Qt::green));
         t.putInFreeSlot(brushOf(Qt::blue));
     },
     {{0, QColor(Qt::red)}, {std::uint32_t(kMaxObjects - 1), QColor(Qt::green)}},
     kMaxObjects},
};

INSTANTIATE_TEST_SUITE_P(ObjectTable, Slots, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<SlotCase>& instance) { return instance.param.name; });

// The lowest free slot against a plain scan of flags, through a long run of
// takes and releases over a table larger than one summary word covers.
TEST(FreeSlots, LowestMatchesAPlainScan)
{
    constexpr std::size_t kSlots = 9'000;
    constexpr int kSteps = 60'000;
    FreeSlots empty;
    // Starts with half the slots so that the growth midway happens on a table already in use. The
    // flags in `free` mirror it, true meaning free.
    empty.grow(kSlots / 2);
    std::vector<bool> free(kSlots / 2, true);
    // A fixed seed, and plain remainders instead of a library distribution, give the same sequence
    // on every run, so a failing step number can be reproduced.
    std::mt19937 random(7);
    auto plainLowest = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < free.size(); ++i)
            if (free[i])
                return i;
        return std::nullopt;
    };
    for (int step = 0; step < kSteps; ++step) {
        // At step 30,000 the table goes from 4,500 to 9,000 slots. Growing must keep the state of
        // the old slots and add the new ones as free, as the resize with true does for the flags.
        if (step == kSteps / 2) {
            empty.grow(kSlots);
            free.resize(kSlots, true);
        }
        // Drawn on every step, even when the lowest slot is taken instead, because isFree is
        // checked on it below. Slots are often marked used or free when they already are, so
        // repeating a mark must be harmless.
        const std::size_t slot = random() % free.size();
        switch (random() % 3) {
        case 0:
            if (const std::optional<std::size_t> lowest = empty.lowest()) {
                empty.markUsed(*lowest);
                free[*lowest] = false;
            }
            break;
        case 1:
            empty.markUsed(slot);
            free[slot] = false;
            break;
        default:
            empty.markFree(slot);
            free[slot] = true;
            break;
        }
        // Asserted, not just expected: once the two disagree they may stay out of step, and every
        // later step would only repeat the failure.
        ASSERT_EQ(empty.lowest(), plainLowest()) << "step " << step;
        ASSERT_EQ(empty.isFree(slot), bool(free[slot])) << "step " << step;
    }
}

TEST(FreeSlots, EdgesOfTheTable)
{
    FreeSlots empty;
    EXPECT_EQ(empty.lowest(), std::nullopt);
    empty.grow(kMaxObjects);
    // The bound i + 1 leaves the last slot free, so the search has to reach the very end of the
    // table to find it.
    for (std::size_t i = 0; i + 1 < kMaxObjects; ++i)
        empty.markUsed(i);
    EXPECT_EQ(empty.lowest(), kMaxObjects - 1);
    empty.markUsed(kMaxObjects - 1);
    EXPECT_EQ(empty.lowest(), std::nullopt);
    // Slots past the table are neither taken nor given back.
    empty.markFree(kMaxObjects);
    EXPECT_FALSE(empty.isFree(kMaxObjects));
    EXPECT_EQ(empty.lowest(), std::nullopt);
    empty.markFree(4'096);
    EXPECT_EQ(empty.lowest(), 4'096u);
}

TEST(ObjectTable, LookupsFindOnlyTheirKind)
{
    ObjectTable t;
    t.put(0, penOf(Qt::red));
    t.put(1, GdiRegion{{QRectF(0, 0, 5, 5)}, true});
    ASSERT_NE(t.find(0), nullptr);
    EXPECT_TRUE(std::holds_alternative<GdiPen>(*t.find(0)));
    // Slot 0 is filled, but with a pen: a lookup for another kind gives null just as a missing
    // slot does.
    EXPECT_EQ(t.brush(0), nullptr);
    EXPECT_EQ(t.region(0), nullptr);
    ASSERT_NE(t.region(1), nullptr);
    EXPECT_TRUE(t.region(1)->logical);
    EXPECT_EQ(t.find(2), nullptr);
}

TEST(ObjectTable, PalettesAreEditedInPlace)
{
    ObjectTable t;
    t.put(0, GdiPalette{{Qt::red, Qt::red, Qt::red, Qt::red}});
    t.put(1, brushOf(Qt::red));

    // Entries past the palette's end are dropped.
    t.setPaletteEntries(0, 2, {Qt::green, Qt::blue, Qt::white});
    t.setPaletteEntries(0, 9, {Qt::white});  // starts past the end
    t.setPaletteEntries(1, 0, {Qt::white});  // not a palette
    t.setPaletteEntries(5, 0, {Qt::white});  // no such slot
    // The same pointer is read again after both resizes below, so a resize has to leave the
    // palette object where it is in the table.
    const auto* p = std::get_if<GdiPalette>(t.find(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->entries, (std::vector<QColor>{Qt::red, Qt::red, Qt::green, Qt::blue}));
    EXPECT_EQ(t.brush(1)->color, QColor(Qt::red));

    t.resizePalette(0, 6);
    // Growing from 4 to 6 entries fills the end with black. The huge request after it is cut down
    // to kMaxPaletteEntries.
    EXPECT_EQ(p->entries.size(), 6u);
    EXPECT_EQ(p->entries[5], QColor(Qt::black));
    t.resizePalette(0, 1u << 30);
    EXPECT_EQ(p->entries.size(), kMaxPaletteEntries);
}

// ----------------------------------------------------------------- stock objects

struct StockCase {
    std::string name;
    std::uint32_t index;
    std::function<void(const GdiObject&)> check;
};

class Stock : public ::testing::TestWithParam<StockCase> {};

TEST_P(Stock, IndexNamesTheObject) { GetParam().check(ObjectTable::stock(GetParam().index)); }

// Reads the object as a T. On a mismatch it records a failure and returns a default T, so the
// caller's field checks can go on without dereferencing null; that default is static because a
// reference to it is returned. ASSERT_NE would not compile here, as it needs a function returning
// void.
template <typename T>
const T& as(const GdiObject& o)
{
    static const T none{};
    const T* t = std::get_if<T>(&o);
    EXPECT_NE(t, nullptr);
    return t ? *t : none;
}

// Two cases are less plain: index 4 without the U_STOCK_OBJECT bit must still give the black
// brush, and 9 with the bit names no object, so the result holds std::monostate.
const std::vector<StockCase> kStockCases = {
    {"WhiteBrush", U_WHITE_BRUSH,
     [](const GdiObject& o) {
         EXPECT_EQ(as<GdiBrush>(o).style, U_BS_SOLID);
         EXPECT_EQ(as<GdiBrush>(o).color, QColor(Qt::white));
     }},
    {"LightGreyBrush", U_LTGRAY_BRUSH,
     [](const GdiObject& o) { EXPECT_EQ(as<GdiBrush>(o).color, QColor(0xC0, 0xC0, 0xC0)); }},
    {"DarkGreyBrush", U_DKGRAY_BRUSH,
     [](const GdiObject& o) { EXPECT_EQ(as<GdiBrush>(o).color, QColor(0x40, 0x40, 0x40)); }},
    {"NullBrush", U_NULL_BRUSH, [](const GdiObject& o) { EXPECT_EQ(as<GdiBrush>(o).style, U_BS_NULL); }},
    {"DcBrushIsWhite", U_STOCK_OBJECT | 18,
     [](const GdiObject& o) { EXPECT_EQ(as<GdiBrush>(o).color, QColor(Qt::white)); }},
    {"IndexWithoutTheStockBit", 4, [](const GdiObject& o) { EXPECT_EQ(as<GdiBrush>(o).color, QColor(Qt::black)); }},
    {"WhitePen", U_WHITE_PEN,
     [](const GdiObject& o) {
         EXPECT_EQ(as<GdiPen>(o).color, QColor(Qt::white));
         EXPECT_EQ(as<GdiPen>(o).style, U_PS_SOLID);
     }},
    {"NullPen", U_NULL_PEN, [](const GdiObject& o) { EXPECT_EQ(as<GdiPen>(o).style, U_PS_NULL); }},
    {"DcPenIsBlack", U_STOCK_OBJECT | 19,
     [](const GdiObject& o) { EXPECT_EQ(as<GdiPen>(o).color, QColor(Qt::black)); }},
    {"FixedFont", U_ANSI_FIXED_FONT,
     [](const GdiObject& o) {
         EXPECT_EQ(as<GdiFont>(o).face, QStringLiteral("Courier New"));
         EXPECT_EQ(as<GdiFont>(o).pitchAndFamily, U_FF_MODERN | U_FIXED_PITCH);
     }},
    {"GuiFont", U_DEFAULT_GUI_FONT,
     [](const GdiObject& o) { EXPECT_EQ(as<GdiFont>(o).face, QStringLiteral("Arial")); }},
    {"DefaultPaletteIsEmpty", U_DEFAULT_PALETTE,
     [](const GdiObject& o) { EXPECT_TRUE(as<GdiPalette>(o).entries.empty()); }},
    {"UnusedNumber", U_STOCK_OBJECT | 9,
     [](const GdiObject& o) { EXPECT_TRUE(std::holds_alternative<std::monostate>(o)); }},
};

INSTANTIATE_TEST_SUITE_P(ObjectTable, Stock, ::testing::ValuesIn(kStockCases),
                         [](const ::testing::TestParamInfo<StockCase>& instance) { return instance.param.name; });

// A pen's index stands for any that names no brush: stockBrush still returns a usable brush, solid
// white, where stock would return the pen.
TEST(ObjectTable, StockBrushForAnIndexNamingNoBrushIsWhite)
{
    EXPECT_EQ(ObjectTable::stockBrush(U_BLACK_PEN).color, QColor(Qt::white));
    EXPECT_EQ(ObjectTable::stockBrush(U_BLACK_PEN).style, U_BS_SOLID);
}

// ----------------------------------------------------------------- selection

class Selection : public ::testing::Test {
protected:
    Selection() : image_(20, 20, QImage::Format_ARGB32_Premultiplied), painter_(&image_)
    {
        dc_.emplace(painter_, QRectF(0, 0, 20, 20), QTransform(), QSizeF(4, 4), false, budget_, imaging::metafileDecoders());
    }
    // The order of these members matters. The painter is built on the image and must be destroyed
    // before it, and the device context, made from the painter and the budget, comes last so that
    // it is destroyed first.
    QImage image_;
    QPainter painter_;
    Budget budget_;
    std::optional<DeviceContext> dc_;
};

TEST_F(Selection, SelectingAnEmptyOrMissingSlotChangesNothing)
{
    dc_->objects().reserve(2);
    dc_->objects().put(0, penOf(Qt::red));
    // Makes the red pen current first, so the two selections that follow have something they could
    // wrongly replace.
    dc_->selectObject(0);
    dc_->selectObject(1);   // empty
    dc_->selectObject(40);  // past the table
    EXPECT_EQ(dc_->state().pen.color, QColor(Qt::red));
}

TEST_F(Selection, EachKindBecomesCurrent)
{
    dc_->objects().put(0, brushOf(Qt::green));
    GdiFont font;
    font.face = QStringLiteral("Times New Roman");
    dc_->objects().put(1, font);
    dc_->objects().put(2, GdiPalette{{Qt::blue}});
    dc_->objects().put(3, GdiRegion{{QRectF(0, 0, 5, 5)}, false});
    // Each kind sets its own part of the state, so all four selections still show at the end. The
    // region does so by becoming the clip.
    for (std::uint32_t i = 0; i < 4; ++i)
        dc_->selectObject(i);
    EXPECT_EQ(dc_->state().brush.color, QColor(Qt::green));
    EXPECT_EQ(dc_->state().font.face, QStringLiteral("Times New Roman"));
    EXPECT_EQ(dc_->state().palette, std::vector<QColor>{Qt::blue});
    EXPECT_TRUE(dc_->state().clipped);
    EXPECT_EQ(dc_->state().clip.boundingRect(), QRect(0, 0, 5, 5));
}

TEST_F(Selection, StockObjectsReplaceTheCurrentOnes)
{
    dc_->objects().put(0, GdiPalette{{Qt::blue}});
    // Fills the current palette first; otherwise the final check for an empty one would pass even
    // if selecting the stock palette did nothing.
    dc_->selectObject(0);
    dc_->selectStockObject(U_NULL_PEN);
    dc_->selectStockObject(U_BLACK_BRUSH);
    dc_->selectStockObject(U_DEFAULT_PALETTE);
    dc_->selectStockObject(U_STOCK_OBJECT | 9);  // names nothing
    EXPECT_EQ(dc_->state().pen.style, U_PS_NULL);
    EXPECT_EQ(dc_->state().brush.color, QColor(Qt::black));
    EXPECT_TRUE(dc_->state().palette.empty());
}

}  // namespace
