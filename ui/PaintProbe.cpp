#include "ui/PaintProbe.h"

#include "ui/PathText.h"
#include "ui/TForm1Seam.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QElapsedTimer>

namespace ui {

PaintProbe::PaintProbe()
{
    // Widgets need a QApplication; without one there is no window.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        form_ = std::make_unique<TForm1>();
        form_->ensurePolished();
    }
}

PaintProbe::~PaintProbe() = default;

conversion::ConvertReport PaintProbe::convert(const std::string& imagePath, const std::string& saveFolder)
{
    if (!form_)
        return conversion::convertPicture(imagePath, saveFolder);
    TForm1Seam::setSaveFilePath(*form_, pathText(saveFolder));
    return TForm1Seam::convert(*form_, pathText(imagePath));
}

QImage PaintProbe::paint(double* paintMilliseconds)
{
    if (paintMilliseconds)
        *paintMilliseconds = 0;
    if (!form_)
        return {};
    QImage image(form_->size(), QImage::Format_RGB32);
    image.setDevicePixelRatio(1);
    QElapsedTimer timer;
    timer.start();
    // The window's own paint: background, controls and the handler's six
    // cells.
    form_->render(&image);
    if (paintMilliseconds)
        *paintMilliseconds = double(timer.nsecsElapsed()) / 1e6;
    return image;
}

}  // namespace ui
