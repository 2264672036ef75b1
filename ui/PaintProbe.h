#pragma once

#include "conversion/Convert.h"

#include <QImage>

#include <memory>
#include <string>

namespace ui {

class TForm1;

// The main window offscreen, for the bench and the tests: it converts as its
// convert command does and paints its client area as an expose would.
class PaintProbe {
public:
    // Without a QApplication there is no window: the probe only converts.
    PaintProbe();
    ~PaintProbe();
    PaintProbe(const PaintProbe&) = delete;
    PaintProbe& operator=(const PaintProbe&) = delete;

    bool canPaint() const { return form_ != nullptr; }
    // The convert command once the dialog has returned `imagePath`, saving
    // into `saveFolder` (with trailing delimiter), less the message and the
    // repaint request.
    conversion::ConvertReport convert(const std::string& imagePath, const std::string& saveFolder);
    // The client area as one paint of the window draws it now (device pixel
    // ratio 1); `paintMilliseconds` receives the time of that paint alone. A
    // null image means the window cannot paint.
    QImage paint(double* paintMilliseconds);

private:
    std::unique_ptr<TForm1> form_;
};

}  // namespace ui
