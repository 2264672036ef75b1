#pragma once

// Pixels as Qt sees them: what the painting code and the metafile player's
// bitmaps start from.

#include "imaging/core/Pixels.h"

#include <QImage>

namespace imaging {

// A QImage over the buffer's own rows, no copy, in the Qt format with the
// same bytes per pixel and channel order: valid while the buffer lives and
// unchanged. Alpha is read as straight unless `premultiplied` says the
// bytes already are.
QImage imageView(const PixelBuffer& pixels, bool premultiplied = false);

}  // namespace imaging
