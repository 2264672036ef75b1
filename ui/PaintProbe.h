#pragma once

#include <QImage>

#include <string>

namespace ui {

// The main window's client area painted offscreen exactly as its paint
// handler paints it after a conversion of `imagePath` whose outputs lie in
// `saveFolder` (with trailing delimiter). `paintMilliseconds` receives the
// time of the paint alone. A null image means the window cannot paint yet.
QImage paintClientArea(const std::string& imagePath, const std::string& saveFolder, double* paintMilliseconds);

}  // namespace ui
