// Program entry: the imaging layer starts before any window exists and stops
// after the window is gone.

#include "imaging/Objects.h"
#include "imaging/core/Process.h"
#include "ui/HandOver.h"
#include "ui/Unit1.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    imaging::makeProcessWideChoices();
    imaging::ImagingSession imaging;
    {
        QApplication application(argc, argv);
        QGuiApplication::setDesktopFileName(QStringLiteral("picformats"));
        // Past Qt's own options, which the application object took out: a
        // picture named here is converted as soon as the window shows.
        const ui::StartArguments start = ui::startArguments(argc, argv);
        if (!start.usageError.isEmpty()) {
            std::fprintf(stderr, "%s\n", start.usageError.toLocal8Bit().constData());
            return 2;
        }
        // The one top-level window is the main window: it carries the
        // task-bar entry, and closing it ends the event loop.
        QApplication::setQuitOnLastWindowClosed(true);
        {
            ui::TForm1 Form1;
            Form1.show();
            if (!start.file.isEmpty())
                Form1.handOverWhenShown(start.file);
            QApplication::exec();
        }
        // A tool tip's measurement may still be decoding a large file. The
        // process ends now rather than wait for it, and without tearing down
        // what the measurement works with (the application's fonts, the
        // libraries' state): every save was flushed when it was made, and
        // nothing is left to write.
        if (ui::CellMeasurements::measuring() > 0) {
            std::fflush(nullptr);
            std::quick_exit(0);
        }
    }
    return 0;
}
