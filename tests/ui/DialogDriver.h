#pragma once

// Acts on a modal file dialog from inside the modal loop of the code under
// test: it waits for the dialog to open, runs the given steps on it (as a
// user would: type, choose, press Enter or cancel) and makes sure the
// dialog closes again, so a test can never hang in exec(). Message boxes
// are caught the same way: recorded as they show, then closed with OK.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace testing_support {

class DialogDriver {
public:
    using Steps = std::function<void(QFileDialog&)>;

    explicit DialogDriver(Steps steps) : steps_(std::move(steps))
    {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { tryAct(); });
        poll_.start();
    }

    // True once the dialog was seen and the steps ran.
    bool acted() const { return acted_; }
    // True when the steps left the dialog open and it had to be cancelled.
    bool leftOpen() const { return leftOpen_; }

private:
    void tryAct()
    {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll_.stop();
        acted_ = true;
        QPointer<QFileDialog> guard(dialog);
        steps_(*dialog);
        if (guard && guard->isVisible()) {
            leftOpen_ = true;
            static_cast<QDialog*>(guard.data())->reject();
        }
    }

    Steps steps_;
    QTimer poll_;
    bool acted_ = false;
    bool leftOpen_ = false;
};

// What a message box showed while it was open.
struct CaughtMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = 0;
    bool hasOkButton = false;
    QWidget* parent = nullptr;
    bool modal = false;
    Qt::TextFormat textFormat = Qt::AutoText;
    // The cursor shape over the box's parent while the box is up.
    bool parentShowsWaitCursor = false;
};

class MessageBoxCatcher {
public:
    MessageBoxCatcher()
    {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { tryCatch(); });
        poll_.start();
    }

    const std::vector<CaughtMessage>& caught() const { return caught_; }

private:
    void tryCatch()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        CaughtMessage message;
        message.title = box->windowTitle();
        message.text = box->text();
        message.icon = box->icon();
        message.buttonCount = int(box->buttons().size());
        message.hasOkButton = box->button(QMessageBox::Ok) != nullptr;
        message.parent = box->parentWidget();
        message.modal = box->isModal();
        message.textFormat = box->textFormat();
        message.parentShowsWaitCursor = message.parent && message.parent->testAttribute(Qt::WA_SetCursor) &&
                                        message.parent->cursor().shape() == Qt::WaitCursor;
        caught_.push_back(message);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer poll_;
    std::vector<CaughtMessage> caught_;
};

inline QLineEdit* fileNameBox(QFileDialog& dialog) { return dialog.findChild<QLineEdit*>("fileNameEdit"); }
inline QComboBox* filterList(QFileDialog& dialog) { return dialog.findChild<QComboBox*>("fileTypeCombo"); }
inline QListView* fileList(QFileDialog& dialog) { return dialog.findChild<QListView*>("listView"); }

// Presses Enter in the file name box.
inline void pressEnter(QFileDialog& dialog) { QTest::keyClick(fileNameBox(dialog), Qt::Key_Return); }

// Puts `text` into the file name box as a paste would, replacing what it
// held, and presses Enter. (On the offscreen platform the box's completion
// list gets no keyboard of its own, so typing a path key by key lets it
// rewrite the text; the real-window test types under X.)
inline void enterName(QFileDialog& dialog, const QString& text)
{
    QLineEdit* box = fileNameBox(dialog);
    box->setFocus();
    box->setText(text);
    pressEnter(dialog);
}

inline void cancel(QFileDialog& dialog) { static_cast<QDialog&>(dialog).reject(); }

// Chooses filter entry `index` (0-based) with the keyboard, as a user does.
inline void chooseFilterEntry(QFileDialog& dialog, int index)
{
    QComboBox* list = filterList(dialog);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Home);
    for (int i = 0; i < index; ++i)
        QTest::keyClick(list, Qt::Key_Down);
}

// The names the file list shows once the folder has been read (the dialog
// reads folders in the background), sorted.
inline QStringList shownNames(QFileDialog& dialog, int expectAtLeast)
{
    QListView* view = fileList(dialog);
    auto names = [view] {
        QStringList shown;
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            if (!view->isRowHidden(row))
                shown.append(view->model()->index(row, 0, root).data().toString());
        shown.sort();
        return shown;
    };
    // Too few names after the wait are the caller's to report: it compares
    // the names it gets with the ones it expects.
    static_cast<void>(QTest::qWaitFor([&] { return names().size() >= expectAtLeast; }, 3000));
    // Files may keep arriving for a moment after the first ones show.
    QTest::qWait(200);
    return names();
}

}  // namespace testing_support
