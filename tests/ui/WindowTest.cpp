// The main window as it opens: layout, texts, fonts, colour, title bar,
// icon, placement, and the two folders it works out at creation.

#include "tests/ui/WindowTesting.h"
#include "ui/OpenDialog.h"
#include "ui/ProgramFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <ostream>

namespace {

using testing_support::kCells;
using ui::TForm1;
using ui::TForm1Seam;

const QString kTitle = QStringLiteral(u"GDI+  各種画像形式に変換して保存");
const QString kOrderText = QStringLiteral(u"左から  .bmp,  .jpg,  .gif,   .png,  .tif ");

class Window : public ::testing::Test {
protected:
    TForm1 form_;
};

TEST_F(Window, HasTheClientAreaAndControlsAtTheirPixelPlaces)
{
    EXPECT_EQ(form_.size(), QSize(609, 305));
    EXPECT_EQ(form_.Button1->geometry(), QRect(8, 4, 75, 25));
    EXPECT_EQ(form_.Label1->pos(), QPoint(100, 9));
    EXPECT_EQ(form_.Label2->pos(), QPoint(16, 274));
    for (QWidget* control : {static_cast<QWidget*>(form_.Button1), static_cast<QWidget*>(form_.Label1),
                             static_cast<QWidget*>(form_.Label2)})
        EXPECT_EQ(control->parentWidget(), &form_) << control->objectName().toStdString();
    EXPECT_EQ(form_.OpenDialog1->parent(), &form_);
}

TEST_F(Window, ShowsItsTitleAndTheDesignCaptionsUntilThePick)
{
    EXPECT_EQ(form_.windowTitle(), kTitle);
    EXPECT_EQ(form_.Button1->text(), "Button1");
    EXPECT_EQ(form_.Label1->text(), "Label1");
    EXPECT_EQ(form_.Label2->text(), "Label2");
    EXPECT_TRUE(TForm1Seam::imageFilePath(form_).isEmpty());
}

TEST_F(Window, LabelsAreSizedToTheirTexts)
{
    for (const QString& text : {QStringLiteral("Label1"), kOrderText, QStringLiteral(u"Tom & Jerry.png")}) {
        for (QLabel* label : {form_.Label1, form_.Label2}) {
            ui::setLabelText(label, text);
            // The text's own extent, give or take the pixel Qt's rounding adds.
            const QFontMetrics metrics(label->font());
            EXPECT_NEAR(label->width(), metrics.horizontalAdvance(text), 1) << text.toStdString();
            EXPECT_NEAR(label->height(), metrics.height(), 1) << text.toStdString();
            EXPECT_EQ(label->size(), label->sizeHint()) << text.toStdString();
        }
    }
}

TEST_F(Window, UsesTahomaByPixelHeightElseTheSystemSans)
{
    struct Expect {
        const QWidget* widget;
        int pixelHeight;
    };
    for (const Expect& e : {Expect{&form_, 11}, Expect{form_.Button1, 11}, Expect{form_.Label1, 13},
                            Expect{form_.Label2, 13}}) {
        const QFont font = e.widget->font();
        const std::string name = e.widget->objectName().toStdString();
        EXPECT_EQ(font.families().value(0), "Tahoma") << name;
        EXPECT_EQ(font.pixelSize(), e.pixelHeight) << name;
        EXPECT_EQ(QFontInfo(font).pixelSize(), e.pixelHeight) << name;
        EXPECT_FALSE(font.bold() || font.italic() || font.underline() || font.strikeOut()) << name;
    }
    if (!QFontDatabase::hasFamily("Tahoma")) {
        QFont sans;
        sans.setStyleHint(QFont::SansSerif);
        sans.setFamilies({"sans-serif"});
        EXPECT_EQ(QFontInfo(form_.font()).family(), QFontInfo(sans).family());
    }
}

// Every character of the window's Japanese texts gets a real glyph from
// some installed font (no empty boxes).
TEST_F(Window, RendersTheJapaneseTexts)
{
    for (const QString& text : {kTitle, kOrderText}) {
        QTextLayout layout(text, form_.Label2->font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        qsizetype glyphs = 0;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            for (quint32 index : run.glyphIndexes())
                EXPECT_NE(index, 0u) << "a missing glyph in " << text.toStdString() << " from "
                                     << run.rawFont().familyName().toStdString();
            glyphs += run.glyphIndexes().size();
        }
        EXPECT_EQ(glyphs, text.size()) << text.toStdString();
    }
}

TEST_F(Window, IsPaintedInTheButtonFaceColour)
{
    const QImage painted = testing_support::paintedWindow(form_);
    EXPECT_TRUE(testing_support::allPixels(painted, QRect(200, 60, 300, 80), form_.palette().color(QPalette::Button)));
    EXPECT_EQ(form_.backgroundRole(), QPalette::Button);
}

TEST_F(Window, HasACloseBoxOnlyAndAResizableBorder)
{
    const Qt::WindowFlags flags = form_.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Window));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    EXPECT_LT(form_.minimumSize().width(), 609);
    EXPECT_GT(form_.maximumSize().width(), 609);
}

TEST_F(Window, KeepsControlsInPlaceWhenResized)
{
    form_.show();
    for (QSize size : {QSize(900, 520), QSize(300, 200)}) {
        form_.resize(size);
        EXPECT_EQ(form_.size(), size);
        EXPECT_EQ(form_.Button1->geometry(), QRect(8, 4, 75, 25));
        EXPECT_EQ(form_.Label1->pos(), QPoint(100, 9));
        EXPECT_EQ(form_.Label2->pos(), QPoint(16, 274));
    }
}

TEST_F(Window, CarriesTheProgramIconAtEverySize)
{
    const QIcon icon = form_.windowIcon();
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 24, 32, 48, 256}) {
        EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        EXPECT_EQ(image.size(), QSize(side, side));
        EXPECT_TRUE(image.hasAlphaChannel()) << side;
        // Transparent corners around an opaque picture.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << side;
        EXPECT_EQ(qAlpha(image.pixel(side / 2, side / 2)), 255) << side;
    }
}

TEST_F(Window, OpensCentredOnTheScreen)
{
    const QRect area = form_.screen()->availableGeometry();
    EXPECT_EQ(form_.pos(), QPoint(area.left() + (area.width() - 609) / 2, area.top() + (area.height() - 305) / 2));
}

struct Placement {
    const char* name;
    QRect area;
    QSize window;
    QPoint expected;
};

std::ostream& operator<<(std::ostream& os, const Placement& p) { return os << p.name; }

class Centring : public ::testing::TestWithParam<Placement> {};

TEST_P(Centring, CentresButNeverAboveOrLeftOfTheDesktopCorner)
{
    EXPECT_EQ(ui::centredPosition(GetParam().area, GetParam().window), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Centring,
    ::testing::Values(Placement{"full_hd", {0, 0, 1920, 1080}, {609, 305}, {655, 387}},
                      Placement{"odd_remainder", {0, 0, 800, 600}, {609, 305}, {95, 147}},
                      Placement{"offset_work_area", {100, 40, 800, 600}, {609, 305}, {195, 187}},
                      Placement{"screen_smaller_than_window", {0, 0, 500, 200}, {609, 305}, {0, 0}},
                      Placement{"too_narrow_only", {20, 30, 500, 800}, {609, 305}, {20, 277}}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(Window, FindsItsFoldersBesideTheRunningProgram)
{
    const QString programFolder = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
    EXPECT_EQ(TForm1Seam::loadFilePath(form_), programFolder + "/OriginalImages/");
    EXPECT_EQ(TForm1Seam::saveFilePath(form_), programFolder + "/ChangedImages/");
}

}  // namespace
