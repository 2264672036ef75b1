#pragma once

// A file-open dialog component: it keeps what a user relies on between runs
// (filter entry, starting folder, last chosen file) and shows Qt's own file
// dialog for each run.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace ui {

// One entry of a filter text: what the list shows and the patterns it means.
struct FilterEntry {
    QString description;
    QStringList patterns;  // "*.png", "*.jpg", ...

    friend bool operator==(const FilterEntry&, const FilterEntry&) = default;
};

// "description|pattern;pattern|description|pattern..." as pairs, in order. A
// trailing description without patterns is dropped.
QList<FilterEntry> parseFilter(const QString& filter);

class OpenDialog : public QObject {
    Q_OBJECT

public:
    explicit OpenDialog(QWidget* owner);

    const QString& filter() const { return filter_; }
    void setFilter(const QString& filter) { filter_ = filter; }
    // 1-based, as the filter text counts its entries.
    int filterIndex() const { return filterIndex_; }
    void setFilterIndex(int index) { filterIndex_ = index; }
    const QString& initialDir() const { return initialDir_; }
    void setInitialDir(const QString& folder) { initialDir_ = folder; }
    // The chosen file's full path after a choice; offered again next run.
    const QString& fileName() const { return fileName_; }
    void setFileName(const QString& path) { fileName_ = path; }

    // Shows the dialog modally over the owner. True when the user chose a
    // file (which need not exist); false when cancelled, leaving every
    // setting as it was.
    bool execute();

    // The folder a run opens in: the last chosen file's folder while it
    // exists, else the starting folder, else the program's folder, else home.
    QString openingFolder() const;

private:
    void prepare(QFileDialog& dialog, const QList<FilterEntry>& entries) const;
    void takeChoice(const QFileDialog& dialog, const QList<FilterEntry>& entries);

    QWidget* owner_;
    QString filter_;
    int filterIndex_ = 1;
    QString initialDir_;
    QString fileName_;
};

}  // namespace ui
