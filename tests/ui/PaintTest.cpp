// The preview as the paint handler draws it, checked by pixels: six cells
// at their places, each stretched to fill 110 x 110 exactly, read from disk
// on every paint, and background wherever a file is missing or undecodable
// or the latest conversion did not write it.

#include "conversion/Convert.h"
#include "tests/support/Fixtures.h"
#include "tests/ui/WindowTesting.h"
#include "ui/PaintProbe.h"
#include "ui/PathText.h"

#include <QLabel>
#include <QPixmap>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using testing_support::allPixels;
using testing_support::kCellNames;
using testing_support::kCells;
using testing_support::kJpegCell;
using testing_support::qtext;
using testing_support::ringAround;
using testing_support::TempDir;
using ui::TForm1;
using ui::TForm1Seam;

// JPEG's chroma subsampling blurs a flat colour by a few levels at most.
constexpr int kJpegTolerance = 6;

int toleranceFor(std::size_t cell) { return cell == std::size_t(kJpegCell) ? kJpegTolerance : 0; }

class Preview : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(changed());
        TForm1Seam::setSaveFilePath(form_, qtext(changed()) + "/");
    }

    fs::path changed() const { return folder_ / "ChangedImages"; }

    // As a pick of `source` leaves things: its outputs written, the path
    // and the rows not written set.
    void convert(const fs::path& source)
    {
        const conversion::ConvertReport report =
            conversion::convertPicture(testing_support::utf8(source), testing_support::utf8(changed()) + "/");
        TForm1Seam::tookRun(form_, qtext(source), report);
    }

    void expectFilled(const QImage& painted, std::size_t cell, QColor colour)
    {
        EXPECT_TRUE(allPixels(painted, kCells[cell], colour, toleranceFor(cell))) << kCellNames[cell];
        EXPECT_TRUE(ringAround(painted, kCells[cell], background())) << kCellNames[cell];
    }

    void expectEmpty(const QImage& painted, std::size_t cell)
    {
        EXPECT_TRUE(allPixels(painted, kCells[cell].adjusted(-1, -1, 1, 1), background())) << kCellNames[cell];
    }

    QColor background() const { return testing_support::background(form_); }

    TempDir folder_;
    TForm1 form_;
};

TEST_F(Preview, DrawsNothingBeforeTheFirstPick)
{
    // Files an unset path would name if the handler did not stop first.
    for (const char* extension : testing_support::kOutputExtensions)
        testing_support::writeSolid(changed() / extension, {4, 4}, Qt::red);
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        expectEmpty(painted, cell);
}

struct SourceShape {
    const char* name;
    QSize size;
    QColor colour;
};

std::ostream& operator<<(std::ostream& os, const SourceShape& s) { return os << s.name; }

class SolidSource : public Preview, public ::testing::WithParamInterface<SourceShape> {};

TEST_P(SolidSource, FillsEveryCellExactlyStretched)
{
    const fs::path source = folder_ / "picked" / "solid.png";
    fs::create_directory(source.parent_path());
    testing_support::writeSolid(source, GetParam().size, GetParam().colour);
    convert(source);
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        expectFilled(painted, cell, GetParam().colour);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SolidSource,
                         ::testing::Values(SourceShape{"small_enlarged", {7, 5}, QColor(220, 30, 40)},
                                           SourceShape{"wide", {600, 24}, QColor(30, 60, 200)},
                                           SourceShape{"tall", {24, 600}, QColor(20, 160, 60)},
                                           SourceShape{"one_pixel", {1, 1}, QColor(250, 200, 0)},
                                           SourceShape{"large", {1500, 1000}, QColor(120, 0, 160)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Preview, StretchesWithoutKeepingTheAspectRatio)
{
    // Left half red, right half blue, in a wide picture: the boundary must
    // land in the middle of the square cell.
    QImage halves(400, 50, QImage::Format_RGB32);
    halves.fill(Qt::blue);
    QPainter(&halves).fillRect(0, 0, 200, 50, Qt::red);
    const fs::path source = folder_ / "halves.png";
    testing_support::writeQtImage(source, halves);
    convert(source);
    const QImage painted = testing_support::paintedWindow(form_);
    const QRect cell = kCells[0];
    EXPECT_TRUE(allPixels(painted, QRect(cell.left(), cell.top(), 54, 110), Qt::red));
    EXPECT_TRUE(allPixels(painted, QRect(cell.left() + 56, cell.top(), 54, 110), Qt::blue));
}

TEST_F(Preview, LeavesAMissingOutputsCellEmptyAndDrawsTheRest)
{
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, QColor(200, 100, 0));
    convert(source);
    fs::remove(changed() / "cat.gif");
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell) {
        if (cell == 3)
            expectEmpty(painted, cell);
        else
            expectFilled(painted, cell, QColor(200, 100, 0));
    }
}

TEST_F(Preview, ReadsTheFilesAgainOnEveryPaint)
{
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, QColor(0, 150, 150));
    convert(source);
    expectFilled(testing_support::paintedWindow(form_), 4, QColor(0, 150, 150));

    fs::remove(changed() / "cat.png");
    const QImage afterRemoval = testing_support::paintedWindow(form_);
    expectEmpty(afterRemoval, 4);
    expectFilled(afterRemoval, 0, QColor(0, 150, 150));

    testing_support::writeSolid(changed() / "cat.tif.png", {3, 3}, Qt::black);
    fs::rename(changed() / "cat.tif.png", changed() / "cat.tif");  // replaced by another picture
    expectFilled(testing_support::paintedWindow(form_), 5, Qt::black);
}

TEST_F(Preview, AnUndecodableSourceLeavesEveryCellEmptyThoughEarlierOutputsExist)
{
    const fs::path earlier = folder_ / "first" / "cat.png";
    fs::create_directory(earlier.parent_path());
    testing_support::writeSolid(earlier, {10, 10}, QColor(90, 90, 250));
    convert(earlier);

    const fs::path broken = folder_ / "second" / "cat.png";
    fs::create_directory(broken.parent_path());
    testing_support::writeFile(broken, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    convert(broken);
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        expectEmpty(painted, cell);
    for (const char* extension : testing_support::kOutputExtensions)
        EXPECT_TRUE(fs::exists(changed() / (std::string("cat") + extension))) << "the earlier " << extension;
}

// What the window holds for a path whose bytes are not UTF-8 names the same
// file again, for the conversion and for every paint.
TEST_F(Preview, DrawsASourceWhoseNameIsNotUtf8AndItsOutputs)
{
    const fs::path source = folder_ / "\xFFpicture.png";
    const QColor colour(240, 120, 10);
    testing_support::writeSolid(source, {9, 9}, colour);
    const QString path = ui::pathText(source.native());
    TForm1Seam::showPicked(form_, path);
    const conversion::ConvertReport report =
        conversion::convertPicture(ui::pathBytes(path), testing_support::utf8(changed()) + "/");
    TForm1Seam::tookRun(form_, path, report);
    EXPECT_EQ(report.written(), 5);
    EXPECT_TRUE(fs::exists(changed() / "\xFFpicture.bmp"));
    EXPECT_EQ(form_.Label1->text(), QStringLiteral(u"\uFFFDpicture.png"));
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        expectFilled(painted, cell, colour);
}

TEST_F(Preview, DrawsASourcePickedFromChangedImagesTwice)
{
    const fs::path source = changed() / "self.png";
    testing_support::writeSolid(source, {12, 40}, QColor(250, 0, 250));
    convert(source);
    const QImage painted = testing_support::paintedWindow(form_);
    expectFilled(painted, 0, QColor(250, 0, 250));
    expectFilled(painted, 4, QColor(250, 0, 250));
}

TEST_F(Preview, KeepsTheCellsInPlaceWhenTheWindowIsResized)
{
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, QColor(0, 0, 0));
    convert(source);
    for (QSize size : {QSize(900, 600), QSize(400, 200)}) {
        form_.resize(size);
        const QImage painted = testing_support::paintedWindow(form_);
        ASSERT_EQ(painted.size(), size);
        for (std::size_t cell = 0; cell < kCells.size(); ++cell) {
            const QRect visible = kCells[cell] & QRect(QPoint(0, 0), size);
            if (visible.isEmpty())
                continue;
            EXPECT_TRUE(allPixels(painted, visible, Qt::black, toleranceFor(cell))) << kCellNames[cell] << " at " << size.width();
        }
        if (size.width() > 700) {
            EXPECT_TRUE(allPixels(painted, QRect(610, 0, 290, 600), background()));
        }
    }
}

TEST_F(Preview, TheOffscreenProbePaintsWhatTheWindowPaints)
{
    const fs::path source = folder_ / "probe.png";
    QImage picture(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            picture.setPixel(x, y, qRgb(x * 4, y * 5, 128));
    testing_support::writeQtImage(source, picture);
    convert(source);
    TForm1Seam::showPicked(form_, qtext(source));

    double milliseconds = -1;
    const QImage probed = ui::paintClientArea(testing_support::utf8(source),
                                              testing_support::utf8(changed()) + "/", &milliseconds);
    ASSERT_EQ(probed.size(), QSize(609, 305));
    EXPECT_GT(milliseconds, 0);
    const QImage window = testing_support::paintedWindow(form_);
    EXPECT_EQ(probed.convertToFormat(QImage::Format_RGB32), window);
}

// Runs only where the screen has more device pixels than logical ones (the
// suite runs once more with QT_SCALE_FACTOR=2): a picture with one-pixel
// stripes at the cell's device size must come out as stripes, not grey.
TEST_F(Preview, DrawsSharpAtAHighDevicePixelRatio)
{
    const qreal ratio = form_.devicePixelRatioF();
    if (ratio < 2)
        GTEST_SKIP() << "device pixel ratio " << ratio;
    const int side = int(110 * ratio);
    QImage stripes(side, side, QImage::Format_RGB32);
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const fs::path source = folder_ / "stripes.png";
    testing_support::writeQtImage(source, stripes);
    convert(source);

    const QImage painted = form_.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(painted.width(), int(609 * ratio));
    for (std::size_t cell : {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(5)}) {
        const QRect device(QPoint(int(kCells[cell].left() * ratio), int(kCells[cell].top() * ratio)),
                           QSize(side, side));
        for (int x = 0; x < side; ++x) {
            const QColor expected = x % 2 ? Qt::white : Qt::black;
            ASSERT_TRUE(allPixels(painted, QRect(device.left() + x, device.top(), 1, side), expected))
                << kCellNames[cell] << " column " << x;
        }
    }
}

}  // namespace
