#include "ui/Unit1.h"

#include "conversion/Convert.h"
#include "conversion/FileNames.h"
#include "conversion/OutputFormats.h"
#include "imaging/Objects.h"
#include "ui/CellToolTip.h"
#include "ui/HandOver.h"
#include "ui/InputHold.h"
#include "ui/OpenDialog.h"
#include "ui/PathText.h"
#include "ui/ProgramFolders.h"
#include "ui/Translations.h"
#include "ui/WindowAccessibility.h"
#include "ui_Unit1.h"

#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QFont>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QVariant>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace ui {

namespace {

const QString kTitle = QStringLiteral(u"GDI+  各種画像形式に変換して保存");
const QString kFilter = QStringLiteral(
    u"画像ファイル|*.png;*.jpg;*.gif;*.bmp;*.tif;*.emf;*.wmf;*.ico|*.png|*.png|*.jpg|*.jpg|*.gif|*.gif|"
    u"*.bmp|*.bmp|*.tif|*.tif|*.emf|*.emf|*.wmf|*.wmf|*.ico|*.ico");
// Names the output cells from the left.
const QString kOrderText = QStringLiteral(u"左から  .bmp,  .jpg,  .gif,   .png,  .tif ");
// What a screen reader says of Label1 and of the cells.
const QString kSourceLabelName = QStringLiteral(u"変換元のファイル：%1");
const QString kNoSourceYet = QStringLiteral(u"まだ選んでいません");
const QString kSourceCellName = QStringLiteral(u"変換元の画像");
const QString kOutputCellName = QStringLiteral(u"%1 で保存した画像");

// A close box only: no minimise or maximise; the border stays resizable.
constexpr Qt::WindowFlags kBorderIcons =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;

constexpr int kCellSize = 110;
constexpr QPoint kSourceCell{10, 40};
constexpr int kRowTop = 160;
constexpr int kRowLeft = 10;
constexpr int kCellGap = 10;
// The source cell, then one per row of the output format table.
constexpr std::size_t kCellCount = 1 + conversion::kOutputFormats.size();

QRect cellRect(std::size_t cell)
{
    if (cell == 0)
        return {kSourceCell, QSize(kCellSize, kCellSize)};
    return {kRowLeft + int(cell - 1) * (kCellSize + kCellGap), kRowTop, kCellSize, kCellSize};
}

std::optional<std::size_t> cellAt(const QPoint& point)
{
    for (std::size_t cell = 0; cell < kCellCount; ++cell)
        if (cellRect(cell).contains(point))
            return cell;
    return std::nullopt;
}

// Texts with markup characters in file names show as they are.
QString plainToolTip(const QString& text)
{
    return QStringLiteral("<p style='white-space:pre'>") +
           text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) + QStringLiteral("</p>");
}

// The wait cursor over the window for one scope: the conversion runs on the
// window thread and the window answers nothing until it is done.
class WaitCursor {
public:
    explicit WaitCursor(QWidget* window) : window_(window) { window_->setCursor(Qt::WaitCursor); }
    ~WaitCursor() { window_->unsetCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    QWidget* window_;
};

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

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, kBorderIcons), FCells(kCellCount),
      FMeasures(this, [this](std::size_t cell) {
          if (FTipCell == cell && QToolTip::isVisible())
              showToolTipOf(cell, FTipAt);
      })
{
    // Before any of Qt's dialogs is made; the window's own texts are fixed.
    installToolkitTranslations(QLocale::system());
    installWindowAccessibility();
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
    nameSourceLabelForAssistiveTechnology(kNoSourceYet);
    setBackgroundRole(QPalette::Button);
    setWindowIcon(mainIcon());
    if (const QScreen* where = screen())
        move(centredPosition(where->availableGeometry(), frameGeometry().size()));

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
}

void TForm1::FormCreate(QObject*)
{
    setWindowTitle(kTitle);
    FLoadFilePath = pathText(folderBesideProgram(runningProgramFile(), "OriginalImages"));
    FSaveFilePath = pathText(folderBesideProgram(runningProgramFile(), "ChangedImages"));
}

void TForm1::Button1Click(QObject*)
{
    if (OpenDialog1->initialDir().isEmpty())
        OpenDialog1->setInitialDir(pathText(conversion::folderWithoutDelimiter(pathBytes(FLoadFilePath))));
    OpenDialog1->setFilter(kFilter);
    if (!OpenDialog1->execute())
        return;
    convertChosenFile(OpenDialog1->fileName());
}

void TForm1::convertChosenFile(const QString& path)
{
    conversion::ConvertReport report;
    {
        InputHold hold(this);
        const WaitCursor busy(this);
        // Now, not after the conversion: the closed dialog would stay on
        // the screen until then. Drawn as it was, since nothing of this
        // run is written yet.
        repaint();
        FImageFilePath = path;
        report = convertPickedFile();
        showPickedFile();
        hold.dropWhatArrived();
    }
    update();
    showFailures(report);
}

void TForm1::handOver(const QString& path)
{
    OpenDialog1->setFileName(path);
    convertChosenFile(path);
}

void TForm1::handOverWhenShown(const QString& path)
{
    FStartFile = path;
    update();
}

void TForm1::startHandOverAtFirstPaint()
{
    if (FStartFile.isEmpty())
        return;
    // Queued, so this paint reaches the screen before the conversion starts.
    QTimer::singleShot(0, this, [this, path = std::exchange(FStartFile, QString())] { handOver(path); });
}

conversion::ConvertReport TForm1::convertPickedFile()
{
    conversion::CellLooks looks;
    looks.source = cellLook(0, devicePixelRatioF());
    for (std::size_t row = 0; row < looks.rows.size(); ++row)
        looks.rows[row] = cellLook(row + 1, devicePixelRatioF());
    conversion::ConvertReport report =
        conversion::convertPicture(pathBytes(FImageFilePath), pathBytes(FSaveFilePath), &looks);
    FFailedRows = rowsNotWritten(report);
    FRecords = report.rowRecords;
    FCells.keep(0, std::move(report.sourceCell));
    for (std::size_t row = 0; row < report.rowCells.size(); ++row)
        if (report.rowCells[row].read())
            FCells.keep(row + 1, std::move(report.rowCells[row]));
    return report;
}

void TForm1::showPickedFile()
{
    const QString name = shownText(pathText(conversion::namePart(pathBytes(FImageFilePath))));
    setLabelText(Label1, name);
    setLabelText(Label2, kOrderText);
    nameSourceLabelForAssistiveTechnology(name);
}

// The label's own text says only "Label1" until the first pick, and then a
// bare file name.
void TForm1::nameSourceLabelForAssistiveTechnology(const QString& name)
{
    Label1->setAccessibleName(kSourceLabelName.arg(name));
}

void TForm1::showFailures(const conversion::ConvertReport& report)
{
    const QString message = failureMessage(FImageFilePath, FSaveFilePath, report);
    if (message.isEmpty())
        return;
    QMessageBox box(QMessageBox::Warning, failureTitle(), message, QMessageBox::Ok, this);
    // A file name is never markup; the text can be selected and copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

bool TForm1::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        showCellToolTip(*static_cast<QHelpEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

void TForm1::paintEvent(QPaintEvent*)
{
    FormPaint(this);
    startHandOverAtFirstPaint();
}

void TForm1::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    if (const std::optional<std::size_t> cell = cellAt(event->position().toPoint()))
        openCellFile(*cell);
}

void TForm1::openCellFile(std::size_t cell) const
{
    // An empty cell opens nothing: before the first pick, a row this run
    // did not write (an older file of its name is not this run's result),
    // a file that is gone.
    if (FImageFilePath.isEmpty() || notWrittenInLatestRun(cell))
        return;
    const std::string file = cellFile(cell);
    imaging::FileIdentity identity;
    if (imaging::fileIdentity(nativePath(file), identity) != imaging::Status::Ok)
        return;
    QDesktopServices::openUrl(fileUrl(file));
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) { answerDrag(*event); }

void TForm1::dragMoveEvent(QDragMoveEvent* event) { answerDrag(*event); }

void TForm1::dropEvent(QDropEvent* event)
{
    const std::optional<QString> file = answerDrag(*event);
    if (!file)
        return;
    // Once the drop has returned: its source waits for the answer, and a
    // file manager would hang for the length of the conversion.
    QTimer::singleShot(0, this, [this, path = *file] { handOver(path); });
}

void TForm1::FormPaint(QObject*)
{
    if (FImageFilePath.isEmpty())
        return;
    imaging::Graphics graphics(this);
    const qreal ratio = graphics.devicePixelRatio();
    // A stat per cell tells whether its file is still the one its kept
    // pixels were drawn from; the cells whose files are new are drawn
    // again, side by side, before any is painted.
    std::array<const imaging::CellImage*, kCellCount> shown{};
    std::vector<imaging::CellJob> jobs;
    for (std::size_t cell = 0; cell < kCellCount; ++cell) {
        const std::filesystem::path file = nativePath(cellFile(cell));
        imaging::FileIdentity now;
        if (notWrittenInLatestRun(cell) || imaging::fileIdentity(file, now) != imaging::Status::Ok) {
            // Nothing to show: the background stays.
            FCells.forget(cell);
            continue;
        }
        const imaging::CellLook look = cellLook(cell, ratio);
        shown[cell] = FCells.find(cell, now, look);
        if (!shown[cell])
            jobs.push_back({cell, file, look, {}});
    }
    imaging::renderCells(jobs);
    for (imaging::CellJob& job : jobs)
        shown[job.cell] = FCells.keep(job.cell, std::move(job.result));
    for (const imaging::CellImage* cell : shown)
        if (cell)
            imaging::drawCell(graphics, *cell);
}

std::string TForm1::cellFile(std::size_t cell) const
{
    const std::string source = pathBytes(FImageFilePath);
    if (cell == 0)
        return source;
    return conversion::outputPath(pathBytes(FSaveFilePath), source, conversion::kOutputFormats[cell - 1]);
}

bool TForm1::notWrittenInLatestRun(std::size_t cell) const { return cell > 0 && FFailedRows[cell - 1]; }

imaging::CellLook TForm1::cellLook(std::size_t cell, qreal ratio) const
{
    return {cellRect(cell), ratio, palette().color(backgroundRole()).rgb()};
}

void TForm1::showCellToolTip(const QHelpEvent& help)
{
    const std::optional<std::size_t> cell = cellAt(help.pos());
    if (FImageFilePath.isEmpty() || !cell) {
        FTipCell.reset();
        QToolTip::hideText();
        return;
    }
    FTipCell = cell;
    FTipAt = help.globalPos();
    showToolTipOf(*cell, help.globalPos());
}

void TForm1::showToolTipOf(std::size_t cell, const QPoint& where)
{
    QToolTip::showText(where, plainToolTip(cellToolTipText(cell)), this, cellRect(cell));
}

QString TForm1::cellToolTipText(std::size_t cell)
{
    if (FImageFilePath.isEmpty())
        return {};
    const std::string source = cell == 0 ? std::string() : pathBytes(FImageFilePath);
    const std::string file = cellFile(cell);
    const bool notWritten = notWrittenInLatestRun(cell);
    const QStringList* measured = notWritten ? nullptr : FMeasures.find(cell, file, source);
    return cellToolTip(file, source, notWritten, measured, writtenWith(cell, file));
}

const imaging::WrittenWith* TForm1::writtenWith(std::size_t cell, const std::string& file) const
{
    if (cell == 0 || notWrittenInLatestRun(cell))
        return nullptr;
    const conversion::RowRecord& record = FRecords[cell - 1];
    imaging::FileIdentity now;
    if (record.identity.inode == 0 || imaging::fileIdentity(nativePath(file), now) != imaging::Status::Ok ||
        now != record.identity)
        return nullptr;
    return &record.writtenWith;
}

std::size_t TForm1::cellCount() { return kCellCount; }

QRect TForm1::cellArea(std::size_t cell) { return cellRect(cell); }

QString TForm1::cellName(std::size_t cell)
{
    if (cell == 0)
        return kSourceCellName;
    const std::string_view extension = conversion::kOutputFormats[cell - 1].extension;
    return kOutputCellName.arg(QString::fromLatin1(extension.substr(1)).toUpper());
}

}  // namespace ui
