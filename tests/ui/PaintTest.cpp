// The preview as the paint handler draws it, checked by pixels: six cells
// at their places, each stretched to fill 110 x 110 exactly, read from disk
// on every paint, and background wherever a file is missing or undecodable
// or the latest conversion did not write it.

#include "conversion/Convert.h"
#include "tests/support/Fixtures.h"
#include "tests/ui/WindowTesting.h"
#include "ui/PaintProbe.h"
#include "ui/PathText.h"

#include "imaging/Cells.h"

#include <QBuffer>
#include <QLabel>
#include <QPixmap>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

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
                         [](const auto& instance) { return std::string(instance.param.name); });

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

    ui::PaintProbe probe;
    ASSERT_TRUE(probe.canPaint());
    const conversion::ConvertReport report =
        probe.convert(testing_support::utf8(source), testing_support::utf8(changed()) + "/");
    EXPECT_EQ(report.written(), 5);
    double milliseconds = -1;
    const QImage probed = probe.paint(&milliseconds);
    ASSERT_EQ(probed.size(), QSize(609, 305));
    EXPECT_GE(milliseconds, 0) << "the probe did not report how long its paint took";

    TForm1Seam::convert(form_, qtext(source));
    EXPECT_EQ(probed.convertToFormat(QImage::Format_RGB32), testing_support::paintedWindow(form_));
}

// --- What a paint reads again ----------------------------------------------

// The window as the screen shows it, at its own device pixel ratio.
QImage onScreen(TForm1& form) { return form.grab().toImage(); }

// A 24-bit BMP by Qt's writer: same size on disk for any colour of one size.
std::vector<std::uint8_t> bmpBytes(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    EXPECT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "BMP"));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The pixels each cell keeps, by Qt's key for them: a cell drawn again from
// its file holds pixels of a new key; 0 for a cell that keeps nothing.
std::vector<qint64> keptPixels(const TForm1& form)
{
    std::vector<qint64> keys;
    for (std::size_t cell = 0; cell < kCells.size(); ++cell) {
        const imaging::CellImage* kept = TForm1Seam::keptCell(form, cell);
        keys.push_back(kept ? kept->pixels().cacheKey() : 0);
    }
    return keys;
}

// Indexes where two lists of kept pixels differ.
std::vector<std::size_t> differing(const std::vector<qint64>& before, const std::vector<qint64>& after)
{
    std::vector<std::size_t> cells;
    for (std::size_t cell = 0; cell < before.size(); ++cell)
        if (before[cell] != after[cell])
            cells.push_back(cell);
    return cells;
}

TEST_F(Preview, ARepaintOfUnchangedFilesReadsNoneOfThem)
{
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, QColor(10, 90, 200));
    EXPECT_EQ(TForm1Seam::convert(form_, qtext(source)).written(), 5);

    // The conversion made every cell: the source's and those of the files
    // that hold its pixels exactly (BMP, PNG, TIFF) from the pixels it
    // decoded, the GIF's from the indices its encoder wrote, the JPEG's from
    // its file read band by band.
    const std::vector<qint64> converted = keptPixels(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        EXPECT_NE(converted[cell], 0) << kCellNames[cell];
    EXPECT_EQ(converted[0], converted[1]) << "one reduction of the same pixels";
    const QImage first = onScreen(form_);
    const std::vector<qint64> firstKept = keptPixels(form_);
    EXPECT_EQ(differing(converted, firstKept), std::vector<std::size_t>{}) << "the first paint reads nothing";
    const QImage second = onScreen(form_);
    EXPECT_EQ(differing(firstKept, keptPixels(form_)), std::vector<std::size_t>{}) << "a repaint reads nothing";
    EXPECT_EQ(first, second);
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < kCells.size(); ++cell)
        expectFilled(painted, cell, QColor(10, 90, 200));
}

struct FileChange {
    const char* name;
    std::function<void(const fs::path&, const std::vector<std::uint8_t>&)> change;
    bool newPicture;  // whether the change puts the other colour into the file
};

std::ostream& operator<<(std::ostream& os, const FileChange& c) { return os << c.name; }

const FileChange kFileChanges[] = {
    {"ReplacedBySameSizeWithTheSameModificationTime", testing_support::replaceKeepingModificationTime, true},
    {"RewrittenInPlaceWithTheModificationTimeRestored", testing_support::rewriteKeepingModificationTime, true},
    {"Touched", [](const fs::path& f, const std::vector<std::uint8_t>&) { testing_support::touch(f); }, false},
};

class ChangedBetweenPaints : public Preview, public ::testing::WithParamInterface<FileChange> {};

// Another program changes the BMP output between two paints in ways a
// cache that compared less than the file's whole identity would miss.
TEST_P(ChangedBetweenPaints, IsReadAgainAndShownAsItIsNow)
{
    const QColor first(200, 40, 40);
    const QColor other(40, 200, 40);
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, first);
    TForm1Seam::convert(form_, qtext(source));
    const fs::path bmp = changed() / "cat.bmp";
    testing_support::writeFile(bmp, bmpBytes({30, 20}, first));
    expectFilled(testing_support::paintedWindow(form_), 1, first);

    const std::vector<std::uint8_t> replacement = bmpBytes({30, 20}, other);
    ASSERT_EQ(replacement.size(), fs::file_size(bmp));
    GetParam().change(bmp, replacement);
    const std::vector<qint64> before = keptPixels(form_);
    const QImage painted = testing_support::paintedWindow(form_);

    EXPECT_EQ(differing(before, keptPixels(form_)), std::vector<std::size_t>{1})
        << "the changed file, and only it, read again";
    expectFilled(painted, 1, GetParam().newPicture ? other : first);
    for (std::size_t cell : {0u, 2u, 3u, 4u, 5u})
        expectFilled(painted, cell, first);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedBetweenPaints, ::testing::ValuesIn(kFileChanges),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(Preview, AKeptCellIsNotDrawnOnceTheLatestRunFailedItsRow)
{
    const fs::path source = folder_ / "cat.png";
    testing_support::writeSolid(source, {30, 20}, QColor(250, 130, 0));
    conversion::ConvertReport report = TForm1Seam::convert(form_, qtext(source));
    expectFilled(testing_support::paintedWindow(form_), 3, QColor(250, 130, 0));

    // A later run of the same pick that could not replace the GIF: the file
    // from the earlier run is still there, unchanged, and still kept.
    report.rows[2].status = imaging::Status::AccessDenied;
    TForm1Seam::tookRun(form_, qtext(source), report);
    const QImage painted = testing_support::paintedWindow(form_);
    expectEmpty(painted, 3);
    for (std::size_t cell : {0u, 1u, 2u, 4u, 5u})
        expectFilled(painted, cell, QColor(250, 130, 0));
}

// Draws a picture straight onto a window dressed as the main window (its
// font, palette and size): as the window's paint drew its cells before it
// kept them.
class DirectPainter : public QWidget {
public:
    DirectPainter(const TForm1& form, fs::path file) : file_(std::move(file))
    {
        setFont(form.font());
        setPalette(form.palette());
        setBackgroundRole(form.backgroundRole());
        resize(form.size());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QRect cell = kCells[0];
        imaging::Image image(file_);
        imaging::Graphics graphics(this);
        graphics.drawImage(image, cell.left(), cell.top(), cell.width(), cell.height());
    }

private:
    fs::path file_;
};

// A metafile's cell is its drawing made ahead on an image: the same pixels,
// at the window's device pixel ratio and at 1, as drawing it onto the window
// itself, whose font a painter would lend to text that leaves a property
// unset. The program's own samples, and every metafile of the corpus where
// present.
TEST_F(Preview, DrawsAMetafileAsDrawingItStraightOntoTheWindowWould)
{
    std::vector<fs::path> files = {fs::path(PICFORMATS_BIN_DIR) / "OriginalImages" / "sample-emf.emf",
                                   fs::path(PICFORMATS_BIN_DIR) / "OriginalImages" / "sample-wmf.wmf"};
    for (const char* kind : {"emf", "wmf"})
        for (const fs::path& file : testing_support::corpusFiles(kind))
            files.push_back(file);
    const QRect cell = kCells[0];
    for (const fs::path& file : files) {
        // Nothing of this pick was written: only the source cell is drawn.
        TForm1Seam::tookRun(form_, qtext(file), conversion::ConvertReport());
        DirectPainter direct(form_, file);
        EXPECT_EQ(testing_support::paintedWindow(form_).copy(cell), testing_support::paintedWindow(direct).copy(cell))
            << file.filename().string();
        const QImage onWindow = onScreen(form_);
        const QRect devicePixels(cell.topLeft() * onWindow.devicePixelRatio(), cell.size() * onWindow.devicePixelRatio());
        EXPECT_EQ(onWindow.copy(devicePixels), direct.grab().toImage().copy(devicePixels))
            << file.filename().string() << " at the window's ratio";
    }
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
