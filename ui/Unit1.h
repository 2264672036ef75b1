#pragma once

// The main window: a button that converts a picked picture into the five
// output formats, two labels, and a preview of the source and the outputs.

#include "conversion/Convert.h"
#include "imaging/Cells.h"
#include "ui/CellToolTip.h"
#include "ui/FailureMessage.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <string>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QHelpEvent;
class QLabel;
class QMouseEvent;
class QPaintEvent;
class QPushButton;

namespace ui {

class OpenDialog;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the window from its layout form, then runs FormCreate.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Owned by the window (as children); made by the layout.
    QPushButton* Button1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    OpenDialog* OpenDialog1 = nullptr;

    void FormCreate(QObject* Sender);
    void FormPaint(QObject* Sender);
    void Button1Click(QObject* Sender);

    // A picture handed over from outside the dialog (a drop, the command
    // line): converted as a pick of `path` in the dialog would be, and the
    // next run of the dialog opens in its folder.
    void handOver(const QString& path);
    // The same, once the window has been painted for the first time, so it
    // shows while the first conversion runs.
    void handOverWhenShown(const QString& path);

    // What assistive technology reads of the preview: where each cell lies
    // (client pixels), what it shows and the text its tool tip shows.
    static std::size_t cellCount();
    static QRect cellArea(std::size_t cell);
    static QString cellName(std::size_t cell);
    QString cellToolTipText(std::size_t cell);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class TForm1Seam;

    void loadLayout();
    // The steps of a conversion once a file is chosen, from the dialog or
    // handed over; clicks and keys meanwhile are dropped.
    void convertChosenFile(const QString& path);
    void startHandOverAtFirstPaint();
    // Opens the file cell `cell` shows in the desktop's application for it.
    void openCellFile(std::size_t cell) const;
    // Decodes the pick once and saves the five formats; keeps the cells it
    // made from the pixels it decoded, for the paint.
    conversion::ConvertReport convertPickedFile();
    // The labels after a pick: the file's name part and the cells' order.
    void showPickedFile();
    void nameSourceLabelForAssistiveTechnology(const QString& name);
    // A modal warning naming what the run could not read or write; nothing
    // after a run that wrote all five files.
    void showFailures(const conversion::ConvertReport& report);
    // The file cell `cell` shows (0 the source, then the rows), as bytes.
    std::string cellFile(std::size_t cell) const;
    bool notWrittenInLatestRun(std::size_t cell) const;
    // Where and how cell `cell` is drawn on a surface of `ratio`.
    imaging::CellLook cellLook(std::size_t cell, qreal ratio) const;
    void showCellToolTip(const QHelpEvent& help);
    // Shows cell `cell`'s tip at `where`, with what has been measured of it.
    void showToolTipOf(std::size_t cell, const QPoint& where);
    // What the latest conversion's encoder said of cell `cell`'s file, while
    // `file` is the one it wrote; null otherwise.
    const imaging::WrittenWith* writtenWith(std::size_t cell, const std::string& file) const;

    // Paths as texts; see ui/PathText.h for how they map to file names.
    QString FImageFilePath;
    QString FLoadFilePath;
    QString FSaveFilePath;
    // The rows the latest conversion did not write: their cells stay empty,
    // whatever an earlier conversion left under those names.
    RowSet FFailedRows;
    // What each row's encoder said it wrote with in the latest conversion,
    // under the identity of the file it wrote: a tip tells it only while
    // that file is still the one in place.
    std::array<conversion::RowRecord, conversion::kOutputFormats.size()> FRecords{};
    // What each cell showed at the last paint, with the identity of the file
    // it was drawn from: a repaint draws a cell again only when its file has
    // changed since.
    imaging::CellCache FCells;
    // What the tips tell from the pixels, measured off the window thread;
    // the cell whose tip shows, and where, to show it again when it arrives.
    CellMeasurements FMeasures;
    std::optional<std::size_t> FTipCell;
    QPoint FTipAt;
    // The file named at start, until the first paint hands it over.
    QString FStartFile;
};

// The window's top-left corner for a window of `size` centred in `area`,
// never further up or left than the area's top-left corner.
QPoint centredPosition(const QRect& area, const QSize& size);

// Sets a label's text shown literally, and sizes the label to it.
void setLabelText(QLabel* label, const QString& text);

}  // namespace ui
