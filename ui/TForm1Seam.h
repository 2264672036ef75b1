#pragma once

// Reaches the window's private fields, for the in-process tests and the
// offscreen paint probe: they put the window in the state a conversion
// leaves without a dialog or a program file beside a ChangedImages folder.

#include "ui/Unit1.h"

namespace ui {

class TForm1Seam {
public:
    static const QString& imageFilePath(const TForm1& form) { return form.FImageFilePath; }
    static const QString& loadFilePath(const TForm1& form) { return form.FLoadFilePath; }
    static const QString& saveFilePath(const TForm1& form) { return form.FSaveFilePath; }

    // As a conversion of `path` that returned `report` leaves the window,
    // less the dialog, the labels, the message and the repaint request.
    static void tookRun(TForm1& form, const QString& path, const conversion::ConvertReport& report)
    {
        form.FImageFilePath = path;
        form.FFailedRows = rowsNotWritten(report);
        form.FRecords = report.rowRecords;
    }
    // As the convert command runs once the dialog has returned `path`, less
    // the message and the repaint request.
    static conversion::ConvertReport convert(TForm1& form, const QString& path)
    {
        form.FImageFilePath = path;
        conversion::ConvertReport report = form.convertPickedFile();
        form.showPickedFile();
        return report;
    }
    // As a pick of `path` leaves the window, less the conversion and the
    // repaint request.
    static void showPicked(TForm1& form, const QString& path)
    {
        form.FImageFilePath = path;
        form.showPickedFile();
    }
    // What cell `cell` keeps from the latest paint or conversion.
    static const imaging::CellImage* keptCell(const TForm1& form, std::size_t cell) { return form.FCells.kept(cell); }
    static void setLoadFilePath(TForm1& form, const QString& folder) { form.FLoadFilePath = folder; }
    static void setSaveFilePath(TForm1& form, const QString& folder) { form.FSaveFilePath = folder; }
};

}  // namespace ui
