#include "ui/OpenDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

namespace ui {

namespace {

// Qt's file dialog reads a filter's patterns from "text (patterns)"; the
// description is shown alone because the dialog hides that part.
QString qtNameFilter(const FilterEntry& entry)
{
    return entry.description + QStringLiteral(" (") + entry.patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QStringList qtNameFilters(const QList<FilterEntry>& entries)
{
    QStringList filters;
    filters.reserve(entries.size());
    for (const FilterEntry& entry : entries)
        filters.append(qtNameFilter(entry));
    return filters;
}

// The dialog names its chosen filter either in full or, when it hides the
// patterns, by the text it shows (the description, trimmed).
qsizetype entryIndex(const QList<FilterEntry>& entries, const QString& chosen)
{
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (qtNameFilter(entries[i]) == chosen)
            return i;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].description.trimmed() == chosen.trimmed())
            return i;
    return -1;
}

bool isFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

}  // namespace

QList<FilterEntry> parseFilter(const QString& filter)
{
    QList<FilterEntry> entries;
    if (filter.isEmpty())
        return entries;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        FilterEntry entry;
        entry.description = parts[i];
        entry.patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        entries.append(entry);
    }
    return entries;
}

OpenDialog::OpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

QString OpenDialog::openingFolder() const
{
    // A chosen file elsewhere opens its own folder, as the platform's dialog
    // does when its file name carries a folder: the name offered again then
    // means the same file.
    if (!fileName_.isEmpty()) {
        const QFileInfo last(fileName_);
        if (last.isAbsolute() && isFolder(last.absolutePath()))
            return last.absolutePath();
    }
    for (const QString& folder : {initialDir_, QCoreApplication::applicationDirPath(), QDir::homePath()})
        if (isFolder(folder))
            return QFileInfo(folder).absoluteFilePath();
    return QDir::rootPath();
}

void OpenDialog::prepare(QFileDialog& dialog, const QList<FilterEntry>& entries) const
{
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name, existing or typed: the caller finds out whether it decodes.
    dialog.setFileMode(QFileDialog::AnyFile);
    // Camera files are called IMG_0001.JPG; "*.jpg" must find them.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    dialog.setSizeGripEnabled(true);

    if (!entries.isEmpty()) {
        const QStringList filters = qtNameFilters(entries);
        dialog.setNameFilters(filters);
        const int index = (filterIndex_ >= 1 && filterIndex_ <= filters.size()) ? filterIndex_ : 1;
        dialog.selectNameFilter(filters[index - 1]);
    }
    dialog.setDirectory(openingFolder());
    if (!fileName_.isEmpty())
        dialog.selectFile(QFileInfo(fileName_).fileName());
}

void OpenDialog::takeChoice(const QFileDialog& dialog, const QList<FilterEntry>& entries)
{
    const QStringList chosen = dialog.selectedFiles();
    if (!chosen.isEmpty())
        fileName_ = QFileInfo(chosen.first()).absoluteFilePath();
    const qsizetype entry = entryIndex(entries, dialog.selectedNameFilter());
    if (entry >= 0)
        filterIndex_ = int(entry) + 1;
}

bool OpenDialog::execute()
{
    const QList<FilterEntry> entries = parseFilter(filter_);
    QFileDialog dialog(owner_);
    prepare(dialog, entries);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    takeChoice(dialog, entries);
    return true;
}

}  // namespace ui
