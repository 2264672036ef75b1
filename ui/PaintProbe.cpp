#include "ui/PaintProbe.h"

namespace ui {

QImage paintClientArea(const std::string&, const std::string&, double* paintMilliseconds)
{
    if (paintMilliseconds)
        *paintMilliseconds = 0;
    return {};
}

}  // namespace ui
