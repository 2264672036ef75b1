#include "ui/PaintProbe.h"

#include "ui/PathText.h"
#include "ui/TForm1Seam.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QElapsedTimer>

namespace ui {

QImage paintClientArea(const std::string& imagePath, const std::string& saveFolder, double* paintMilliseconds)
{
    if (paintMilliseconds)
        *paintMilliseconds = 0;
    // Widgets need a QApplication; without one there is no window to paint.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return {};

    TForm1 form;
    TForm1Seam::setSaveFilePath(form, pathText(saveFolder));
    TForm1Seam::showPicked(form, pathText(imagePath));
    form.ensurePolished();

    QImage image(form.size(), QImage::Format_RGB32);
    image.setDevicePixelRatio(1);
    QElapsedTimer timer;
    timer.start();
    // The window's own paint: background, controls and the handler's six
    // cells, as an expose after the conversion would draw them.
    form.render(&image);
    if (paintMilliseconds)
        *paintMilliseconds = double(timer.nsecsElapsed()) / 1e6;
    return image;
}

}  // namespace ui
