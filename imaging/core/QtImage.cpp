#include "imaging/core/QtImage.h"

namespace imaging {

namespace {

QImage::Format qtFormat(PixelFormat format, bool premultiplied)
{
    switch (format) {
    case PixelFormat::Gray8: return QImage::Format_Grayscale8;
    case PixelFormat::Rgb24: return QImage::Format_RGB888;
    case PixelFormat::Rgba32: break;
    }
    return premultiplied ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888;
}

}  // namespace

QImage imageView(const PixelBuffer& pixels, bool premultiplied)
{
    return QImage(pixels.data(), pixels.width(), pixels.height(), qsizetype(pixels.stride()),
                  qtFormat(pixels.format(), premultiplied));
}

}  // namespace imaging
