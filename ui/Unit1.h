#pragma once

// The main window: a button that converts a picked picture into the five
// output formats, two labels, and a preview of the source and the outputs.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <string>

class QLabel;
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class TForm1Seam;

    void loadLayout();
    // The labels after a pick: the file's name part and the cells' order.
    void showPickedFile();
    void drawCell(const std::string& file, int left, int top);

    QString FImageFilePath;
    QString FLoadFilePath;
    QString FSaveFilePath;
};

// The window's top-left corner for a window of `size` centred in `area`,
// never further up or left than the area's top-left corner.
QPoint centredPosition(const QRect& area, const QSize& size);

// Sets a label's text shown literally, and sizes the label to it.
void setLabelText(QLabel* label, const QString& text);

}  // namespace ui
