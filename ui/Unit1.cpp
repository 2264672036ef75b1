#include "ui/Unit1.h"

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "conversion/OutputFormats.h"
#include "imaging/Objects.h"
#include "ui/OpenDialog.h"
#include "ui/ProgramFolders.h"
#include "ui_Unit1.h"

#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVariant>

#include <algorithm>
#include <array>
#include <filesystem>

namespace ui {

namespace {

const QString kTitle = QStringLiteral(u"GDI+  各種画像形式に変換して保存");
const QString kFilter = QStringLiteral(
    u"画像ファイル|*.png;*.jpg;*.gif;*.bmp;*.tif;*.emf;*.wmf;*.ico|*.png|*.png|*.jpg|*.jpg|*.gif|*.gif|"
    u"*.bmp|*.bmp|*.tif|*.tif|*.emf|*.emf|*.wmf|*.wmf|*.ico|*.ico");
// Names the output cells from the left.
const QString kOrderText = QStringLiteral(u"左から  .bmp,  .jpg,  .gif,   .png,  .tif ");

// A close box only: no minimise or maximise; the border stays resizable.
constexpr Qt::WindowFlags kBorderIcons =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;

constexpr int kCellSize = 110;
constexpr QPoint kSourceCell{10, 40};
constexpr int kRowTop = 160;
constexpr int kRowLeft = 10;
constexpr int kCellGap = 10;

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::filesystem::path nativePath(const std::string& utf8Text)
{
    return std::filesystem::path(std::u8string(utf8Text.begin(), utf8Text.end()));
}

// The layout form names a font's family and its pixel height; a family this
// system lacks falls back to its sans-serif font, and glyphs the face lacks
// (the Japanese texts) come from a font that has them.
void applyLayoutFont(QWidget* widget)
{
    const QVariant pixelHeight = widget->property("fontPixelHeight");
    if (!pixelHeight.isValid())
        return;
    QFont font = widget->font();
    font.setPixelSize(pixelHeight.toInt());
    font.setStyleHint(QFont::SansSerif);
    widget->setFont(font);
}

QIcon mainIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/MAINICON/%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace

QPoint centredPosition(const QRect& area, const QSize& size)
{
    return {std::max(area.left(), area.left() + (area.width() - size.width()) / 2),
            std::max(area.top(), area.top() + (area.height() - size.height()) / 2)};
}

void setLabelText(QLabel* label, const QString& text)
{
    // Plain text: a file name is never markup, and a label without a buddy
    // takes no "&" as a mnemonic, so "a&b.png" shows as it is.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->adjustSize();
}

TForm1::TForm1(QWidget* parent) : QWidget(parent, kBorderIcons)
{
    loadLayout();
    FormCreate(this);
}

TForm1::~TForm1() = default;

void TForm1::loadLayout()
{
    Ui::TForm1 layout;
    layout.setupUi(this);
    Button1 = layout.Button1;
    Label1 = layout.Label1;
    Label2 = layout.Label2;
    OpenDialog1 = new OpenDialog(this);

    for (QWidget* widget : {static_cast<QWidget*>(this), static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2)})
        applyLayoutFont(widget);
    setLabelText(Label1, Label1->text());
    setLabelText(Label2, Label2->text());
    setBackgroundRole(QPalette::Button);
    setWindowIcon(mainIcon());
    if (const QScreen* where = screen())
        move(centredPosition(where->availableGeometry(), frameGeometry().size()));

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
}

void TForm1::FormCreate(QObject*)
{
    setWindowTitle(kTitle);
    FLoadFilePath = fromUtf8(folderBesideProgram(runningProgramFile(), "OriginalImages"));
    FSaveFilePath = fromUtf8(folderBesideProgram(runningProgramFile(), "ChangedImages"));
}

void TForm1::Button1Click(QObject*)
{
    if (OpenDialog1->initialDir().isEmpty())
        OpenDialog1->setInitialDir(fromUtf8(conversion::folderWithoutDelimiter(utf8(FLoadFilePath))));
    OpenDialog1->setFilter(kFilter);
    if (!OpenDialog1->execute())
        return;
    FImageFilePath = OpenDialog1->fileName();

    // Decodes once, saves the five formats in table order, releases the
    // picture; failures only show as missing files.
    conversion::convertPicture(utf8(FImageFilePath), utf8(FSaveFilePath));

    showPickedFile();
    update();
}

void TForm1::showPickedFile()
{
    setLabelText(Label1, fromUtf8(conversion::namePart(utf8(FImageFilePath))));
    setLabelText(Label2, kOrderText);
}

void TForm1::paintEvent(QPaintEvent*) { FormPaint(this); }

void TForm1::FormPaint(QObject*)
{
    if (FImageFilePath.isEmpty())
        return;
    const std::string source = utf8(FImageFilePath);
    const std::string base = utf8(FSaveFilePath) + conversion::namePart(source);
    drawCell(source, kSourceCell.x(), kSourceCell.y());
    int left = kRowLeft;
    for (const conversion::OutputFormat& row : conversion::kOutputFormats) {
        drawCell(conversion::extensionReplaced(base, row.extension), left, kRowTop);
        left += kCellSize + kCellGap;
    }
}

void TForm1::drawCell(const std::string& file, int left, int top)
{
    // Read from disk on every paint: a file replaced or removed since the
    // last paint shows as it is now. A file that does not decode leaves the
    // background.
    imaging::Image image(nativePath(file));
    imaging::Graphics graphics(this);
    graphics.drawImage(image, left, top, kCellSize, kCellSize);
    // The picture goes before the surface it was drawn on.
    image = imaging::Image();
}

}  // namespace ui
